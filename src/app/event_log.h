// EventLog: the process's one in-memory log. Services append, the web pages read
// a snapshot or block in wait() until something new arrives.
//
// Lock order: its mutex is the last lock of the system; nothing is called out
// while it is held.
#pragma once

#include "util/thread_annotations.h"
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace lumivex {

struct LogEntry {
    std::string time; // local "%H:%M:%S"
    std::string message;
    std::string level;
    // What kind of line it is, for readers that filter without reading the
    // text: "ping" for a unit's keep-alive, empty for every other line.
    std::string kind;
};

struct LogSnapshot {
    std::vector<LogEntry> entries; // oldest first
    std::uint64_t seq = 0;
};

class EventLog {
public:
    static constexpr std::size_t MAX_ENTRIES = 600;
    static constexpr std::size_t ALL = std::numeric_limits<std::size_t>::max();

    // `on_append` runs after each entry is added, with no lock held (the
    // status's revision: the pages' streams wake for the log and the status
    // alike).
    explicit EventLog(std::function<void()> on_append = {});

    void log(std::string message, std::string level = "info", std::string kind = {});

    // The retained entries (at most the newest `limit` of them) and the sequence number.
    LogSnapshot snapshot(std::size_t limit = ALL) const;

    // Blocks while the sequence number still equals `seq`, at most `timeout`.
    LogSnapshot wait(std::uint64_t seq,
                     std::chrono::duration<double> timeout = std::chrono::seconds(10),
                     std::size_t limit = ALL) const;

private:
    LogSnapshot copy_locked(std::size_t limit) const REQUIRES(_mutex);

    mutable Mutex _mutex;
    mutable std::condition_variable_any _changed;
    std::deque<LogEntry> _entries GUARDED_BY(_mutex);
    std::uint64_t _seq GUARDED_BY(_mutex) = 0;
    const std::function<void()> _on_append;
};

// Local wall-clock time of day as "%H:%M:%S".
std::string local_time_of_day();

} // namespace lumivex
