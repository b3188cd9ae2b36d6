/*
 * Keeps the newest MAX_ENTRIES log lines in a deque with a sequence number raised for every line.
 * Readers copy the tail under the mutex, or block on the condition variable until the number
 * moves.
 */
#include "app/event_log.h"

#include <ctime>

#include "platform/os.h"

namespace lumivex {

std::string local_time_of_day() {
    std::time_t now = std::time(nullptr);
    std::tm local = os::local_time(now);
    // Sixteen bytes hold "HH:MM:SS" and its terminator.
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%H:%M:%S", &local);
    return buffer;
}

EventLog::EventLog(std::function<void()> on_append) : _on_append(std::move(on_append)) {}

void EventLog::log(std::string message, std::string level, std::string kind) {
    // The time stamp is taken before the lock, and the notify and callback run after it is
    // released, so nothing is called under the mutex.
    LogEntry entry{local_time_of_day(), std::move(message), std::move(level), std::move(kind)};
    {
        Lock lock(_mutex);
        _entries.push_back(std::move(entry));
        // The 601st line drops the oldest; _seq still rises for every line, so waiters see each
        // new one even once the deque is full.
        if (_entries.size() > MAX_ENTRIES)
            _entries.pop_front();
        ++_seq;
    }
    _changed.notify_all();
    if (_on_append)
        _on_append();
}

LogSnapshot EventLog::copy_locked(std::size_t limit) const {
    LogSnapshot result;
    // With 600 entries and limit 50, entries 550 to 599 are copied, oldest first.
    std::size_t count = std::min(limit, _entries.size());
    result.entries.assign(_entries.end() - static_cast<std::ptrdiff_t>(count), _entries.end());
    result.seq = _seq;
    return result;
}

LogSnapshot EventLog::snapshot(std::size_t limit) const {
    Lock lock(_mutex);
    return copy_locked(limit);
}

LogSnapshot EventLog::wait(std::uint64_t seq, std::chrono::duration<double> timeout,
                           std::size_t limit) const {
    Lock lock(_mutex);
    // The predicate absorbs spurious wakeups; on timeout the copy is returned with the unchanged
    // sequence number.
    _changed.wait_for(_mutex, timeout, [&]() REQUIRES(_mutex) { return _seq != seq; });
    return copy_locked(limit);
}

} // namespace lumivex
