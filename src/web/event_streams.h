// EventStreams: the open event streams and the last log sequence number each
// has sent. Quitting marks the log's sequence number at that moment; each
// stream sends what was logged up to it and then ends, and the quit waits (for
// a bounded time) until every open stream has done so, so that the pages see
// the bridge stop before the program goes.
//
// At most MAX_STREAMS are open at once: each holds a thread and its buffers,
// and a crowd of clients that open streams and never read would otherwise
// take the machine's memory and the tally path's CPU. One more is refused at
// once; a run of refusals is logged when it begins and then at most once a
// minute while it lasts, never per refusal.
//
// Ownership: one per WebServer, shared by every stream's provider. Its mutex
// guards the table and the refusal count only and is taken with no other lock
// held; the caller logs what open() tells it, after the mutex is released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include "util/thread_annotations.h"

namespace lumivex {

class EventStreams {
public:
    static constexpr std::size_t MAX_STREAMS = 32;
    static constexpr std::chrono::seconds REFUSAL_LOG_PERIOD{60};

    struct Opened {
        std::optional<std::uint64_t> id; // empty: refused, the limit is reached
        std::string log_line;            // a line for the log ("warn"), or empty
    };

    // A new stream that has seen everything up to `seq`, unless MAX_STREAMS
    // are open.
    Opened open(std::uint64_t seq,
                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
        Lock lock(_mutex);
        Opened opened;
        if (_sent.size() < MAX_STREAMS) {
            _sent[++_last_id] = seq;
            opened.id = _last_id;
            _refusing = false; // a stream got in: the run of refusals is over
            return opened;
        }
        ++_unreported;
        if (!_refusing) {
            opened.log_line = "Event stream refused: limit of " + std::to_string(MAX_STREAMS) +
                              " streams reached";
        } else if (now - _last_refusal_line >= REFUSAL_LOG_PERIOD) {
            opened.log_line = "Event streams refused at the limit of " +
                              std::to_string(MAX_STREAMS) +
                              " streams: " + std::to_string(_unreported);
        } else {
            return opened;
        }
        _refusing = true;
        _unreported = 0;
        _last_refusal_line = now;
        return opened;
    }
    std::size_t open_count() const {
        Lock lock(_mutex);
        return _sent.size();
    }
    void sent(std::uint64_t id, std::uint64_t seq) {
        Lock lock(_mutex);
        if (auto it = _sent.find(id); it != _sent.end())
            it->second = seq;
    }
    void close(std::uint64_t id) {
        Lock lock(_mutex);
        _sent.erase(id);
    }

    // Quitting: streams send what was logged up to `seq`, then end.
    void quit_after(std::uint64_t seq) noexcept {
        _final_seq.store(seq);
        _quitting.store(true);
    }
    bool quitting() const noexcept { return _quitting.load(); }
    // Whether a stream that has sent `seq` is done: the program quits and it
    // has sent the last lines.
    bool done(std::uint64_t seq) const noexcept {
        return _quitting.load() && seq >= _final_seq.load();
    }
    // Whether every open stream has sent the last lines.
    bool all_done() const {
        Lock lock(_mutex);
        for (const auto& [id, seq] : _sent)
            if (!done(seq))
                return false;
        return true;
    }

private:
    mutable Mutex _mutex;
    // Stream id → last sequence number sent.
    std::map<std::uint64_t, std::uint64_t> _sent GUARDED_BY(_mutex);
    std::uint64_t _last_id GUARDED_BY(_mutex) = 0;
    bool _refusing GUARDED_BY(_mutex) = false;      // in a run of refusals
    std::size_t _unreported GUARDED_BY(_mutex) = 0; // refusals since the last line about them
    std::chrono::steady_clock::time_point _last_refusal_line GUARDED_BY(_mutex){};
    std::atomic<bool> _quitting{false};
    std::atomic<std::uint64_t> _final_seq{0};
};

} // namespace lumivex
