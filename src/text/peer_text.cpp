#include "text/peer_text.h"

namespace lumivex {

std::string quote_peer_text(std::string_view text, std::size_t max_chars,
                            std::size_t max_json_bytes) {
    std::size_t chars = 0;
    std::size_t weight = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        while (i + length < text.size() &&
               (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80)
            ++length; // continuation bytes belong to this character
        std::size_t cost = length;
        if (lead < 0x20)
            cost = lead == '\n' || lead == '\r' || lead == '\t' || lead == '\b' || lead == '\f' ? 2
                                                                                                : 6;
        else if (lead == '"' || lead == '\\')
            cost = 2;
        if (chars == max_chars || weight + cost > max_json_bytes)
            return std::string(text.substr(0, i)) + "…";
        ++chars;
        weight += cost;
        i += length;
    }
    return std::string(text);
}

void PeerLineFolder::log(std::string line) {
    const auto now = std::chrono::steady_clock::now();
    if (!_last.empty() && line == _last) {
        ++_repeats;
        if (now - _reported >= REPORT_PERIOD)
            flush();
        return;
    }
    flush();
    _log->log(line, _level);
    _last = std::move(line);
    _reported = now;
}

void PeerLineFolder::flush() {
    if (_repeats == 0)
        return;
    std::size_t n = _repeats;
    _repeats = 0;
    _reported = std::chrono::steady_clock::now();
    _log->log(_last + " (repeated " + std::to_string(n) + (n == 1 ? " time)" : " times)"), _level);
}

} // namespace lumivex
