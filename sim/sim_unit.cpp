/*
 * Connects to a TCP server as a text-protocol client and splits what arrives. A reader thread
 * appends bytes to _buffer, and _consume_locked cuts off ACK replies and complete dumps that end
 * at the end marker, keeping counts, the last dump and, optionally, every dump. Callbacks get
 * items collected under _mutex and run after it is released, and waiters are woken after each
 * read. stop_reading pauses the reader without closing; a zero-byte read or a receive error marks
 * the connection closed and ends the thread.
 */
#include "sim_unit.h"

namespace lumivex::sim {

namespace {

constexpr std::string_view DUMP_END = "END PRELUDE:\n";
constexpr std::string_view ACK = "ACK:\n\n";

// Matches line_start only at the start of a line and parses the rest of that line with stoll,
// which stops at the first non-digit: "Video inputs: 12\n" gives 12. The first line-start match
// decides the result; -1 means no match or no number there.
std::int64_t number_after(std::string_view text, std::string_view line_start) {
    std::size_t at = 0;
    while ((at = text.find(line_start, at)) != std::string_view::npos) {
        if (at == 0 || text[at - 1] == '\n') {
            std::size_t begin = at + line_start.size();
            std::size_t end = text.find('\n', begin);
            try {
                return std::stoll(std::string(text.substr(begin, end - begin)));
            } catch (...) {
                return -1;
            }
        }
        at += line_start.size();
    }
    return -1;
}

} // namespace

// The stream is connected in the initialiser list, so a failed connect throws before the thread
// starts.
SimUnit::SimUnit(const std::string& host, int port, Options options)
    : _stream(net::connect_tcp(host, port, options.connect_timeout, options.receive_buffer)),
      _on_dump(std::move(options.on_dump)), _on_ack(std::move(options.on_ack)),
      _keep_dumps(options.keep_dumps) {
    _local = _stream->local();
    // The 100 ms receive timeout lets _loop check _quit and _reading without waiting for data.
    _stream->set_timeouts(Millis(100), Millis(2000));
    _thread = std::thread([this] { _loop(); });
}

SimUnit::~SimUnit() {
    // shutdown unblocks the reader and join waits for it; close comes only after the thread has
    // stopped using the stream.
    _quit = true;
    _stream->shutdown();
    if (_thread.joinable())
        _thread.join();
    _stream->close();
}

// Rejects text that does not end in the end marker. pgm and pvw come from the lines starting "0 "
// and "1 " after the routing header, so "0 4\n1 7\n" gives pgm 4 and pvw 7; each field it cannot
// find stays -1.
std::optional<Dump> SimUnit::parse_dump(std::string_view text) {
    if (text.size() < DUMP_END.size() || text.substr(text.size() - DUMP_END.size()) != DUMP_END)
        return std::nullopt;
    Dump d;
    d.text = std::string(text);
    d.inputs = number_after(text, "Video inputs: ");
    auto routing = text.find("VIDEO OUTPUT ROUTING:\n");
    if (routing != std::string_view::npos) {
        auto block = text.substr(routing);
        d.pgm = number_after(block, "0 ");
        d.pvw = number_after(block, "1 ");
    }
    return d;
}

void SimUnit::_loop() {
    char buffer[4096];
    while (!_quit.load()) {
        // While paused, the thread polls every 20 ms and leaves bytes on the socket, so the peer's
        // send window fills.
        if (!_reading.load()) {
            std::this_thread::sleep_for(Millis(20));
            continue;
        }
        std::optional<std::size_t> n;
        try {
            // nullopt means the timeout passed with no data; an exception is treated as end of
            // stream.
            n = _stream->receive(buffer, sizeof buffer);
        } catch (...) {
            n = 0;
        }
        if (!n)
            continue;
        std::vector<Dump> fresh;
        std::size_t fresh_acks = 0;
        {
            std::lock_guard lock(_mutex);
            if (*n == 0) {
                _closed = true;
            } else {
                _buffer.append(buffer, *n);
                _consume_locked(fresh, fresh_acks);
            }
        }
        // Bumps on a close as well, so wait_closed wakes.
        bump();
        try {
            if (_on_dump)
                for (const auto& d : fresh)
                    _on_dump(d);
            if (_on_ack)
                for (std::size_t i = 0; i < fresh_acks; ++i)
                    _on_ack();
        } catch (...) {
            // A faulty observer must not end the unit's reading.
        }
        // The thread ends only after the close has been recorded and waiters woken.
        if (*n == 0)
            return;
    }
}

// Loops while the buffer starts with a complete item: each leading ACK or complete dump is removed
// and counted, and dumps are collected into `fresh` only when an observer is set.
void SimUnit::_consume_locked(std::vector<Dump>& fresh, std::size_t& fresh_acks) {
    for (;;) {
        if (_buffer.starts_with(ACK)) {
            ++_acks;
            ++fresh_acks;
            _buffer.erase(0, ACK.size());
            continue;
        }
        if (_buffer.starts_with("PROTOCOL PREAMBLE:")) {
            auto end = _buffer.find(DUMP_END);
            if (end == std::string::npos)
                return;
            end += DUMP_END.size();
            if (auto d = parse_dump(std::string_view(_buffer).substr(0, end))) {
                // The timestamp is taken during the reader pass that received the dump's final
                // bytes.
                d->at = Clock::now();
                ++_dump_count;
                if (_on_dump)
                    fresh.push_back(*d);
                if (_keep_dumps)
                    _dumps.push_back(*d);
                _last_dump = std::move(*d);
            }
            _buffer.erase(0, end);
            continue;
        }
        // Wait for more when what is there may still become a dump or an ACK.
        if (std::string_view("PROTOCOL PREAMBLE:").starts_with(_buffer) || ACK.starts_with(_buffer))
            return;
        // Anything else moves the whole buffer, including any later ACK or dump in it, to
        // _unexpected.
        _unexpected += _buffer;
        _buffer.clear();
        return;
    }
}

void SimUnit::send(std::string_view bytes) {
    _stream->send_all(bytes);
}

void SimUnit::close() {
    _stream->shutdown();
}

std::vector<Dump> SimUnit::dumps() const {
    std::lock_guard lock(_mutex);
    return _dumps;
}

std::size_t SimUnit::dump_count() const {
    std::lock_guard lock(_mutex);
    return _dump_count;
}

std::optional<Dump> SimUnit::last_dump() const {
    std::lock_guard lock(_mutex);
    return _last_dump;
}

std::size_t SimUnit::acks() const {
    std::lock_guard lock(_mutex);
    return _acks;
}

// Includes bytes still waiting in _buffer, so a partial dump shows up too.
std::string SimUnit::unexpected() const {
    std::lock_guard lock(_mutex);
    return _unexpected + _buffer;
}

bool SimUnit::closed() const {
    std::lock_guard lock(_mutex);
    return _closed;
}

bool SimUnit::wait_until(const std::function<bool()>& pred, Millis timeout) const {
    return _arrivals.wait_until(pred, timeout);
}

// The predicate locks _mutex, which the reader has released before it bumps.
bool SimUnit::wait_dumps(std::size_t n, Millis timeout) const {
    return wait_until(
        [&] {
            std::lock_guard lock(_mutex);
            return _dump_count >= n;
        },
        timeout);
}

bool SimUnit::wait_acks(std::size_t n, Millis timeout) const {
    return wait_until(
        [&] {
            std::lock_guard lock(_mutex);
            return _acks >= n;
        },
        timeout);
}

bool SimUnit::wait_closed(Millis timeout) const {
    return wait_until(
        [&] {
            std::lock_guard lock(_mutex);
            return _closed;
        },
        timeout);
}

} // namespace lumivex::sim
