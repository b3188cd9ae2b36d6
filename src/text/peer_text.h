// What peers send, as the log quotes it. A unit or a datagram may send
// anything and as often as it likes; quoted verbatim, a few babbling peers
// would fill every retained entry with kilobytes of their text and every
// event a page receives with megabytes. So quoted text is cut to a bound, a
// run of identical lines from one peer is logged once and then counted, and a
// peer that sends more than a few different lines a second is counted instead
// of logged until it calms down, so that it cannot push the show's history
// out of the log.
//
// PeerLineFolder is used by one thread at a time (the peer's reader); it holds
// no lock and logs through the EventLog it is given.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/event_log.h"

namespace lumivex {

// Characters (code points) of a peer's text that a log line quotes.
inline constexpr std::size_t QUOTE_MAX_CHARS = 200;
// What a quote may weigh in the pages' JSON, where a control character takes
// up to six bytes and others their UTF-8 length: garbage is cut sooner than
// text, so that every event stays small whatever the peers send.
inline constexpr std::size_t QUOTE_MAX_JSON_BYTES = 400;

// `text` (UTF-8) as a log line quotes it: unchanged within both bounds, else
// the longest start within them followed by "…".
std::string quote_peer_text(std::string_view text, std::size_t max_chars = QUOTE_MAX_CHARS,
                            std::size_t max_json_bytes = QUOTE_MAX_JSON_BYTES);

class PeerLineFolder {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // A run's count is reported when it ends, or at most this often while it lasts.
    static constexpr auto REPORT_PERIOD = std::chrono::seconds(10);
    // Different lines one peer may log in a second; the rest are left out.
    static constexpr std::size_t MAX_LINES_PER_SECOND = 5;
    // While a peer goes on sending too much, its left-out count is logged at
    // most this often: an hour of babble costs the log some sixty lines.
    static constexpr auto LEFT_OUT_PERIOD = std::chrono::seconds(60);

    PeerLineFolder(std::shared_ptr<EventLog> log, std::string level,
                   Clock clock = std::chrono::steady_clock::now)
        : _log(std::move(log)), _level(std::move(level)), _clock(std::move(clock)) {}
    // A peer that ends with a failure (a reset connection) never reaches its
    // reader's flush: what was still counted is logged here.
    ~PeerLineFolder();
    PeerLineFolder(const PeerLineFolder&) = delete;
    PeerLineFolder& operator=(const PeerLineFolder&) = delete;

    // Logs `line`, unless it repeats the previous one: then it is counted, and
    // "{line} (repeated N times)" follows when the run ends or every REPORT_PERIOD.
    // A line beyond MAX_LINES_PER_SECOND in a second is left out, and so is
    // every line after it until a second passes within the bound (or flush);
    // then "{source}: N more lines left out (over 5 a second)" is logged, where
    // source is the first left-out line up to its ": ".
    void log(std::string line);
    // Ends the current runs (a second of quiet, or the peer has gone): their
    // counts, if any, are logged.
    void flush();

private:
    void _flush_repeats();
    void _report_left_out(std::chrono::steady_clock::time_point now);
    // Counts `line` against this second's bound; false when it is to be left out.
    bool _within_rate(const std::string& line, std::chrono::steady_clock::time_point now);

    std::shared_ptr<EventLog> _log;
    std::string _level;
    Clock _clock;
    std::string _last;
    std::size_t _repeats = 0;
    std::chrono::steady_clock::time_point _reported{};
    // The rate bound: lines offered in the second that began at _window_start.
    std::chrono::steady_clock::time_point _window_start{};
    std::size_t _in_window = 0;
    bool _leaving_out = false;
    std::size_t _left_out = 0;
    std::string _left_out_source;
    std::chrono::steady_clock::time_point _left_out_reported{};
};

} // namespace lumivex
