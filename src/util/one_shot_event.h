// A flag that is set once and can be waited for with a time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace lumivex {

class OneShotEvent {
public:
    void set() {
        {
            std::lock_guard lock(_mutex);
            _set = true;
        }
        _cv.notify_all();
    }

    bool is_set() const {
        std::lock_guard lock(_mutex);
        return _set;
    }

    // True when the event was set within the time-out.
    bool wait_for(std::chrono::duration<double> timeout) const {
        std::unique_lock lock(_mutex);
        return _cv.wait_for(lock, timeout, [this] { return _set; });
    }

private:
    mutable std::mutex _mutex;
    mutable std::condition_variable _cv;
    bool _set = false;
};

} // namespace lumivex
