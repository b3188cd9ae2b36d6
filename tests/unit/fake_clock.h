// A wall clock that tests move by hand.
#pragma once

#include <atomic>
#include <memory>

#include "app/status.h"

namespace lumivex::testing {

struct FakeClock {
    std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1000.0);
    WallClock fn() const {
        return [now = now] { return now->load(); };
    }
    void set(double t) { now->store(t); }
    void advance(double seconds) { now->store(now->load() + seconds); }
};

} // namespace lumivex::testing
