// Service: a part of a bridge run with threads of its own (a tally source, a
// tally output, the UDP command port). start() launches its threads and
// returns at once; stop() never waits, and a stop before the start's thread
// has begun is never lost. A stopped service is not started again: a
// restart builds a new one.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace lumivex {

class Service {
public:
    virtual ~Service() = default;
    virtual void start() = 0;
    virtual void stop() noexcept = 0;
    // Waits at most `wait` for the service to be set up; the log line of a
    // start that failed, or nothing. Services without a set-up to wait for
    // return nothing at once.
    virtual std::optional<std::string> start_failure(std::chrono::milliseconds wait) {
        (void)wait;
        return std::nullopt;
    }
};

} // namespace lumivex
