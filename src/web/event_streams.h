// EventStreams: the open event streams and the last log sequence number each
// has sent. Quitting marks the log's sequence number at that moment; each
// stream sends what was logged up to it and then ends, and the quit waits (for
// a bounded time) until every open stream has done so, so that the pages see
// the bridge stop before the program goes.
//
// Ownership: one per WebServer, shared by every stream's provider. Its mutex
// guards the table only and is taken with no other lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

namespace lumivex {

class EventStreams {
public:
    // A new stream that has seen everything up to `seq`; returns its id.
    std::uint64_t open(std::uint64_t seq) {
        std::lock_guard lock(_mutex);
        _sent[++_last_id] = seq;
        return _last_id;
    }
    void sent(std::uint64_t id, std::uint64_t seq) {
        std::lock_guard lock(_mutex);
        if (auto it = _sent.find(id); it != _sent.end())
            it->second = seq;
    }
    void close(std::uint64_t id) {
        std::lock_guard lock(_mutex);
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
        std::lock_guard lock(_mutex);
        for (const auto& [id, seq] : _sent)
            if (!done(seq))
                return false;
        return true;
    }

private:
    mutable std::mutex _mutex;
    std::map<std::uint64_t, std::uint64_t> _sent; // stream id → last sequence number sent
    std::uint64_t _last_id = 0;
    std::atomic<bool> _quitting{false};
    std::atomic<std::uint64_t> _final_seq{0};
};

} // namespace lumivex
