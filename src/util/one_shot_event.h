// A flag that is set once and can be waited for with a time-out.
#pragma once

#include <chrono>
#include <condition_variable>

#include "util/thread_annotations.h"

namespace lumivex {

class OneShotEvent {
public:
    void set() EXCLUDES(_mutex) {
        {
            Lock lock(_mutex);
            _set = true;
        }
        _cv.notify_all();
    }

    bool is_set() const EXCLUDES(_mutex) {
        Lock lock(_mutex);
        return _set;
    }

    // True when the event was set within the time-out.
    bool wait_for(std::chrono::duration<double> timeout) const EXCLUDES(_mutex) {
        Lock lock(_mutex);
        return _cv.wait_for(_mutex, timeout, [this]() REQUIRES(_mutex) { return _set; });
    }

private:
    mutable Mutex _mutex;
    mutable std::condition_variable_any _cv;
    bool _set GUARDED_BY(_mutex) = false;
};

} // namespace lumivex
