#pragma once
// Lets a test wait for a condition on a simulated peer's received data: the
// peer calls bump() after each arrival, and wait_until tests the condition
// again after each one, until it holds or the deadline passes.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace lumivex::sim {

class Arrivals {
public:
    void bump() {
        {
            std::lock_guard lock(_mutex);
            ++_version;
        }
        _changed.notify_all();
    }

    // pred runs without this object's lock, so it may take the peer's own.
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lock(_mutex);
                seen = _version;
            }
            if (pred())
                return true;
            std::unique_lock lock(_mutex);
            if (!_changed.wait_until(lock, deadline, [&] { return _version != seen; })) {
                lock.unlock();
                return pred();
            }
        }
    }

private:
    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    std::uint64_t _version = 0;
};

} // namespace lumivex::sim
