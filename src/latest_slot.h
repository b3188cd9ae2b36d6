// LatestSlot: a mailbox that holds one value. A newer value replaces one not
// yet taken, so a slow consumer always gets the newest and never a backlog.
// One consumer waits in take(); close() ends it for good.
//
// Lock order: its own mutex only; nothing is called while it is held.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace lumivex {

template <class T> class LatestSlot {
public:
    // Replaces any value not yet taken. Nothing happens once closed.
    void put(T value) {
        {
            std::lock_guard lock(_mutex);
            if (_closed)
                return;
            _value = std::move(value);
        }
        _changed.notify_all();
    }

    // Waits for a value; empty once the slot is closed (a pending value is dropped).
    std::optional<T> take() {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [&] { return _value.has_value() || _closed; });
        if (_closed)
            return std::nullopt;
        return std::exchange(_value, std::nullopt);
    }

    void close() noexcept {
        {
            std::lock_guard lock(_mutex);
            _closed = true;
            _value.reset();
        }
        _changed.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::optional<T> _value;
    bool _closed = false;
};

} // namespace lumivex
