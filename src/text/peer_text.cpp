/*
 * Keeps what peers send from flooding the log, in two ways. quote_peer_text cuts a quote by code
 * points and by its JSON-escaped weight. PeerLineFolder sits between one peer and the EventLog.
 * log() first folds an exact repeat of the last logged line into a count, then passes a new line
 * through a one-second rate window, and only lines within that rate are logged. _flush_repeats and
 * _report_left_out each turn a count into one summary line, and flush() or the destructor logs
 * whatever is still counted.
 */
#include "text/peer_text.h"

#include <utility>

namespace lumivex {

// The text is walked one character at a time, a lead byte plus its continuation bytes, adding each
// character's escaped cost, so the cut never splits a multi-byte character. Example: 300 ASCII
// letters give the first 200 and "…"; bytes 0x01 cost 6 each, so only 66 fit in 400 (a 67th would
// make 402).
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
        // The five control characters with short JSON escapes cost two bytes and the rest six;
        // quote and backslash also cost two.
        if (lead < 0x20)
            cost = lead == '\n' || lead == '\r' || lead == '\t' || lead == '\b' || lead == '\f' ? 2
                                                                                                : 6;
        else if (lead == '"' || lead == '\\')
            cost = 2;
        // The cut happens only when a character is left over; text that ends exactly at a bound
        // goes out unchanged through the final return.
        if (chars == max_chars || weight + cost > max_json_bytes)
            return std::string(text.substr(0, i)) + "…";
        ++chars;
        weight += cost;
        i += length;
    }
    return std::string(text);
}

void PeerLineFolder::log(std::string line) {
    const auto now = _clock();
    // A repeat is folded only while no rate run is open, so during one, identical lines go through
    // _within_rate and are counted as left out.
    if (!_leaving_out && !_last.empty() && line == _last) {
        ++_repeats;
        if (now - _reported >= REPORT_PERIOD)
            _flush_repeats();
        return;
    }
    // The rate check comes after the repeat check, so repeats never use up the few lines a second
    // allows.
    if (!_within_rate(line, now))
        return;
    _flush_repeats();
    _log->log(line, _level);
    _last = std::move(line);
    _reported = now;
}

bool PeerLineFolder::_within_rate(const std::string& line,
                                  std::chrono::steady_clock::time_point now) {
    // The window is fixed, not sliding: it starts at the first line after a second has passed.
    // Example: a 6th line in one second opens a run; three lines in the next second are still left
    // out, and the first line after that quiet second logs the summary and is judged afresh.
    if (now - _window_start >= std::chrono::seconds(1)) {
        // A second within the bound ends a run of left-out lines.
        if (_leaving_out && _in_window <= MAX_LINES_PER_SECOND)
            _report_left_out(now);
        _window_start = now;
        _in_window = 0;
    }
    ++_in_window;
    if (!_leaving_out && _in_window <= MAX_LINES_PER_SECOND)
        return true;
    if (!_leaving_out) {
        _flush_repeats(); // the run of repeats before it ends here
        _leaving_out = true;
        _left_out_reported = now;
        // Without ": ", substr up to npos takes the whole line as the source.
        auto colon = line.find(": ");
        _left_out_source = line.substr(0, colon);
    }
    ++_left_out;
    // The period counts from when the run began or was last reported, and reporting clears
    // _leaving_out, so it is set again right after.
    if (now - _left_out_reported >= LEFT_OUT_PERIOD) {
        _report_left_out(now);
        _leaving_out = true; // still over the bound: the next ones are counted anew
    }
    return false;
}

void PeerLineFolder::_report_left_out(std::chrono::steady_clock::time_point now) {
    _leaving_out = false;
    _left_out_reported = now;
    if (_left_out == 0)
        return;
    std::size_t n = std::exchange(_left_out, 0);
    _log->log(_left_out_source + ": " + std::to_string(n) +
                  (n == 1 ? " more line left out" : " more lines left out") + " (over " +
                  std::to_string(MAX_LINES_PER_SECOND) + " a second)",
              _level);
    // What comes after a gap is not a repeat of what came before it.
    _last.clear();
}

PeerLineFolder::~PeerLineFolder() {
    try {
        flush();
    } catch (...) {
        // No memory for the line: the count is lost, nothing else.
    }
}

void PeerLineFolder::flush() {
    _flush_repeats();
    if (_leaving_out)
        _report_left_out(_clock());
}

// _reported restarts here, so a run that goes on reports every REPORT_PERIOD from its last interim
// report.
void PeerLineFolder::_flush_repeats() {
    if (_repeats == 0)
        return;
    std::size_t n = _repeats;
    _repeats = 0;
    _reported = _clock();
    _log->log(_last + " (repeated " + std::to_string(n) + (n == 1 ? " time)" : " times)"), _level);
}

} // namespace lumivex
