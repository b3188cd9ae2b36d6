// LatestSlot: a mailbox that holds one value. A newer value replaces one not
// yet taken, so a slow consumer always gets the newest and never a backlog.
// Putting wakes nobody: whoever puts either takes the value on the spot
// (try_take) or calls wake() for the consumer that waits in wait(). close()
// ends the slot for good.
//
// Lock order: its own mutex only; nothing is called while it is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <optional>
#include <utility>

#include "util/thread_annotations.h"

namespace lumivex {

template <class T> class LatestSlot {
public:
    // Replaces any value not yet taken. Nothing happens once closed.
    void put(T value) EXCLUDES(_mutex) {
        Lock lock(_mutex);
        if (!_closed)
            _value = std::move(value);
    }

    // The value, if there is one; never waits.
    std::optional<T> try_take() EXCLUDES(_mutex) {
        Lock lock(_mutex);
        return std::exchange(_value, std::nullopt);
    }

    // Makes the waiter return, value or not.
    void wake() EXCLUDES(_mutex) {
        {
            Lock lock(_mutex);
            _woken = true;
        }
        _changed.notify_all();
    }

    // Waits until a value is there, a wake() came, or the slot is closed.
    // False once closed.
    bool wait() EXCLUDES(_mutex) {
        Lock lock(_mutex);
        _changed.wait(_mutex,
                      [&]() REQUIRES(_mutex) { return _value.has_value() || _woken || _closed; });
        _woken = false;
        return !_closed;
    }

    // As wait(), but returns true at `deadline` too.
    template <class Clock, class Duration>
    bool wait_until(const std::chrono::time_point<Clock, Duration>& deadline) EXCLUDES(_mutex) {
        Lock lock(_mutex);
        _changed.wait_until(_mutex, deadline, [&]() REQUIRES(_mutex) {
            return _value.has_value() || _woken || _closed;
        });
        _woken = false;
        return !_closed;
    }

    // Drops a pending value and makes every wait() return false from now on.
    void close() noexcept EXCLUDES(_mutex) {
        {
            Lock lock(_mutex);
            _closed = true;
            _value.reset();
        }
        _changed.notify_all();
    }

private:
    Mutex _mutex;
    std::condition_variable_any _changed;
    std::optional<T> _value GUARDED_BY(_mutex);
    bool _woken GUARDED_BY(_mutex) = false;
    bool _closed GUARDED_BY(_mutex) = false;
};

} // namespace lumivex
