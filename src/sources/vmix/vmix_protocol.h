// What vMix's TCP API sends, taken apart: lines ending in CR LF, each a
// message ("TALLY OK 0121", "VERSION OK 27.0.0.49", ...), except that
// "XML {bytes}" announces a document of that many bytes (its final CR LF
// included) that follows the line. VmixStream splits a byte stream into those
// messages with bounds, so that a peer that never ends a line or announces a
// huge document costs bounded memory; the free functions read one message.
//
// VmixStream is used by one thread (the source's reader) and holds no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/status.h"

namespace lumivex {

// Inputs whose names are kept; vMix holds at most a thousand inputs.
inline constexpr std::size_t VMIX_MAX_NAMED_INPUTS = 1000;

class VmixStream {
public:
    // A line longer than this is no message of vMix (a tally line of a
    // thousand inputs is about 1 KB); it is dropped up to its end.
    static constexpr std::size_t MAX_LINE = 64 * 1024;
    // A document larger than this is skipped unread (a show with a thousand
    // inputs gives a few MB).
    static constexpr std::size_t MAX_XML = 16 * 1024 * 1024;

    struct Message {
        enum class Kind { line, xml, line_too_long, xml_too_large };
        Kind kind = Kind::line;
        std::string text;      // the line without CR LF, or the document
        std::size_t bytes = 0; // for the two "too" kinds: bytes dropped so far or announced
    };

    // Takes received bytes; then next() hands out what they completed.
    void feed(std::string_view bytes);
    // The next complete message, or nothing until more bytes come.
    std::optional<Message> next();

private:
    std::optional<Message> _next_line();
    std::optional<Message> _next_document();

    std::string _buffer;         // received, not yet handed out
    std::size_t _scanned = 0;    // bytes of _buffer known to hold no LF
    bool _dropping_line = false; // inside a line over MAX_LINE
    bool _in_document = false;   // reading an announced document
    std::size_t _document = 0;   // its announced size
    std::size_t _to_skip = 0;    // bytes of a too large document still to skip
};

// A tally line's digits ("TALLY OK 0121" gives "0121"), or nothing for any
// other line.
std::optional<std::string_view> tally_digits(std::string_view line) noexcept;

// Program and preview as input numbers (counted from 1) of a tally line's
// digits: the first input marked 1 and the first marked 2, 0 where none is.
struct VmixTally {
    std::int64_t program = 0;
    std::int64_t preview = 0;
    bool operator==(const VmixTally&) const = default;
};
VmixTally read_tally(std::string_view digits) noexcept;

// The inputs' names in vMix's XML state: each <input> of <inputs> by its
// number attribute, its title as the long name and its shortTitle (when
// given) as the short one, entities decoded and invalid UTF-8 replaced.
// Inputs without a number or beyond VMIX_MAX_NAMED_INPUTS are left out.
CameraNames read_input_names(std::string_view xml);

} // namespace lumivex
