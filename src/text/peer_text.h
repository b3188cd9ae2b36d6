// What peers send, as the log quotes it. A unit or a datagram may send
// anything and as often as it likes; quoted verbatim, a few babbling peers
// would fill every retained entry with kilobytes of their text and every
// event a page receives with megabytes. So quoted text is cut to a bound, and
// a run of identical lines from one peer is logged once and then counted.
//
// PeerLineFolder is used by one thread at a time (the peer's reader); it holds
// no lock and logs through the EventLog it is given.
#pragma once

#include <chrono>
#include <cstddef>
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
    // A run's count is reported when it ends, or at most this often while it lasts.
    static constexpr auto REPORT_PERIOD = std::chrono::seconds(10);

    PeerLineFolder(std::shared_ptr<EventLog> log, std::string level)
        : _log(std::move(log)), _level(std::move(level)) {}

    // Logs `line`, unless it repeats the previous one: then it is counted, and
    // "{line} (repeated N times)" follows when the run ends or every REPORT_PERIOD.
    void log(std::string line);
    // Ends the current run (the peer has gone): its count, if any, is logged.
    void flush();

private:
    std::shared_ptr<EventLog> _log;
    std::string _level;
    std::string _last;
    std::size_t _repeats = 0;
    std::chrono::steady_clock::time_point _reported{};
};

} // namespace lumivex
