/*
 * Parses vMix's TCP text protocol and the XML state it sends. VmixStream takes raw bytes through
 * feed() and, through repeated next() calls, hands back one message at a time: a text line without
 * its line ending, an XML document whose length an "XML <size>" line announced, or a too-long or
 * too-large notice carrying the byte count that was thrown away. Its buffer, scan offset, skip
 * count and drop flag persist between calls, so bytes may arrive in any chunking. tally_digits and
 * read_tally turn a "TALLY OK" line into program and preview input numbers, and read_input_names
 * pulls input titles out of a document with a small attribute scanner.
 */
#include "sources/vmix/vmix_protocol.h"

#include <algorithm>
#include <charconv>

#include "text/utf8.h"

namespace lumivex {

void VmixStream::feed(std::string_view bytes) {
    // Bytes still owed by an oversized XML document are discarded before anything is buffered, so
    // such a document never occupies memory; only what follows it is appended.
    if (_to_skip > 0) {
        const std::size_t skipped = std::min(_to_skip, bytes.size());
        _to_skip -= skipped;
        bytes.remove_prefix(skipped);
    }
    _buffer.append(bytes);
}

std::optional<VmixStream::Message> VmixStream::next() {
    // Nothing can be returned until the oversized document's remaining bytes have been fed and
    // dropped.
    if (_to_skip > 0)
        return std::nullopt;
    return _in_document ? _next_document() : _next_line();
}

std::optional<VmixStream::Message> VmixStream::_next_document() {
    // Waits for the whole announced document; after "XML 1200", nothing comes out until 1200 bytes
    // are buffered.
    if (_buffer.size() < _document)
        return std::nullopt;
    Message message{Message::Kind::xml, _buffer.substr(0, _document), _document};
    _buffer.erase(0, _document);
    _in_document = false;
    _scanned = 0;
    // The announced size counts the document's closing CR LF.
    while (!message.text.empty() && (message.text.back() == '\n' || message.text.back() == '\r'))
        message.text.pop_back();
    return message;
}

std::optional<VmixStream::Message> VmixStream::_next_line() {
    for (;;) {
        // _scanned remembers how far earlier calls searched, so a long partial line is not
        // searched again on every feed.
        const std::size_t lf = _buffer.find('\n', _scanned);
        if (lf == std::string::npos) {
            _scanned = _buffer.size();
            // A partial line within MAX_LINE waits for more bytes; while dropping, the tail of the
            // endless line is discarded at once.
            if (_dropping_line || _buffer.size() <= MAX_LINE) {
                if (_dropping_line)
                    _buffer.clear(), _scanned = 0;
                return std::nullopt;
            }
            // Nothing of an endless line is kept: it is dropped as it comes.
            Message message{Message::Kind::line_too_long, {}, _buffer.size()};
            _buffer.clear();
            _scanned = 0;
            _dropping_line = true;
            return message;
        }
        // The first LF ends the endless line; what follows it is a fresh line, parsed on the next
        // loop turn.
        if (_dropping_line) {
            _buffer.erase(0, lf + 1);
            _scanned = 0;
            _dropping_line = false;
            continue;
        }
        std::size_t end = lf;
        // Lines may end in LF or CR LF; only one CR is removed.
        if (end > 0 && _buffer[end - 1] == '\r')
            --end;
        Message message{Message::Kind::line, _buffer.substr(0, end), 0};
        _buffer.erase(0, lf + 1);
        _scanned = 0;
        // lf counts every byte before the LF, a CR included; such a line is reported with its full
        // length, LF included, but its text is not passed on.
        if (lf > MAX_LINE) {
            message.kind = Message::Kind::line_too_long;
            message.bytes = lf + 1;
            message.text.clear();
            return message;
        }
        std::string_view text = message.text;
        if (text.starts_with("XML ")) {
            std::size_t size = 0;
            const char* first = text.data() + 4;
            const char* last = text.data() + text.size();
            auto [ptr, ec] = std::from_chars(first, last, size);
            // The size must be all decimal digits, so "XML 12a" or "XML " stay ordinary lines.
            if (ec == std::errc() && ptr == last && first != last) {
                if (size > MAX_XML) {
                    // Skipped as it arrives, never held.
                    const std::size_t held = std::min(size, _buffer.size());
                    _buffer.erase(0, held);
                    _to_skip = size - held;
                    return Message{Message::Kind::xml_too_large, {}, size};
                }
                _in_document = true;
                _document = size;
                // The document may already be fully buffered, so it is tried at once; otherwise
                // later next() calls wait for it.
                return _next_document();
            }
        }
        return message;
    }
}

std::optional<std::string_view> tally_digits(std::string_view line) noexcept {
    constexpr std::string_view PREFIX = "TALLY OK ";
    if (!line.starts_with(PREFIX))
        return std::nullopt;
    line.remove_prefix(PREFIX.size());
    // Only digits may follow the prefix; "TALLY OK " with nothing after it yields an empty view.
    if (line.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return line;
}

VmixTally read_tally(std::string_view digits) noexcept {
    VmixTally tally;
    // Each character is one input, numbered from 1; only the first '1' (program) and first '2'
    // (preview) count. "0121" gives program 2, preview 3; 0 means none found.
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const auto input = static_cast<std::int64_t>(i + 1);
        if (digits[i] == '1' && tally.program == 0)
            tally.program = input;
        else if (digits[i] == '2' && tally.preview == 0)
            tally.preview = input;
    }
    return tally;
}

namespace {

void append_utf8(std::string& out, unsigned long cp) {
    // NUL, values past U+10FFFF and UTF-16 surrogate halves become U+FFFD rather than invalid
    // bytes.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// An attribute value with its entities decoded; an unknown entity stays as written.
std::string decode_entities(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    while (!value.empty()) {
        const std::size_t amp = value.find('&');
        out.append(value.substr(0, amp));
        if (amp == std::string_view::npos)
            break;
        value.remove_prefix(amp);
        // The ';' is the next one anywhere after '&'; without one the name is empty and the '&' is
        // kept as written.
        const std::size_t semi = value.find(';');
        const std::string_view name =
            value.substr(1, semi == std::string_view::npos ? 0 : semi - 1);
        static constexpr std::pair<std::string_view, char> NAMED[] = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        bool done = false;
        for (auto [entity, c] : NAMED)
            if (name == entity) {
                out += c;
                done = true;
            }
        // Numeric references: "#65" decimal or "#x41" hex both give 'A'; the nine-character cap on
        // the name bounds the digits.
        if (!done && name.size() > 1 && name.size() <= 9 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            unsigned long cp = 0;
            auto [ptr, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            if (ec == std::errc() && ptr == digits.data() + digits.size() && !digits.empty()) {
                append_utf8(out, cp);
                done = true;
            }
        }
        if (done) {
            value.remove_prefix(semi + 1);
        } else {
            out += '&';
            value.remove_prefix(1);
        }
    }
    return out;
}

// The value of attribute `name` in a start tag's text, if present.
std::optional<std::string_view> attribute(std::string_view tag, std::string_view name) {
    std::size_t at = 0;
    while (at < tag.size()) {
        // An attribute name, then =, then a quoted value.
        while (at < tag.size() &&
               (tag[at] == ' ' || tag[at] == '\t' || tag[at] == '\r' || tag[at] == '\n'))
            ++at;
        const std::size_t name_start = at;
        // Names end at '=' or a space; a tab before '=' would be taken into the name.
        while (at < tag.size() && tag[at] != '=' && tag[at] != ' ')
            ++at;
        const std::string_view key = tag.substr(name_start, at - name_start);
        while (at < tag.size() && tag[at] == ' ')
            ++at;
        // A malformed pair ends the search with no result, even if the wanted attribute comes
        // later.
        if (at >= tag.size() || tag[at] != '=')
            return std::nullopt;
        ++at;
        while (at < tag.size() && tag[at] == ' ')
            ++at;
        if (at >= tag.size() || (tag[at] != '"' && tag[at] != '\''))
            return std::nullopt;
        const char quote = tag[at++];
        const std::size_t close = tag.find(quote, at);
        if (close == std::string_view::npos)
            return std::nullopt;
        if (key == name)
            return tag.substr(at, close - at);
        at = close + 1;
    }
    return std::nullopt;
}

// The end of a start tag that begins at `from`: its '>' outside quoted values.
std::size_t tag_end(std::string_view xml, std::size_t from) {
    char quote = 0;
    for (std::size_t i = from; i < xml.size(); ++i) {
        // A '>' inside a quoted attribute value does not end the tag.
        if (quote) {
            if (xml[i] == quote)
                quote = 0;
        } else if (xml[i] == '"' || xml[i] == '\'') {
            quote = xml[i];
        } else if (xml[i] == '>') {
            return i;
        }
    }
    return std::string_view::npos;
}

} // namespace

CameraNames read_input_names(std::string_view xml) {
    CameraNames names;
    const std::size_t open = xml.find("<inputs>");
    if (open == std::string_view::npos)
        return names;
    const std::size_t close = xml.find("</inputs>", open);
    // Only the <inputs> section is searched; if it never closes, the rest of the document is.
    xml = xml.substr(open, close == std::string_view::npos ? std::string_view::npos : close - open);
    std::size_t at = 0;
    while ((at = xml.find("<input", at)) != std::string_view::npos) {
        at += 6;
        // The character after "<input" must be whitespace, so "<inputs>" and longer names
        // beginning with "input" are passed over.
        if (at >= xml.size() ||
            (xml[at] != ' ' && xml[at] != '\t' && xml[at] != '\r' && xml[at] != '\n'))
            continue; // <inputs>, or another element
        const std::size_t end = tag_end(xml, at);
        // An unterminated start tag ends the scan with the names found so far.
        if (end == std::string_view::npos)
            break;
        std::string_view tag = xml.substr(at, end - at);
        // The '/' of a self-closing tag is removed so it is not scanned as an attribute name.
        if (tag.ends_with('/'))
            tag.remove_suffix(1);
        at = end + 1;
        auto number_text = attribute(tag, "number");
        if (!number_text)
            continue;
        std::int64_t number = 0;
        auto [ptr, ec] =
            std::from_chars(number_text->data(), number_text->data() + number_text->size(), number);
        // The number must parse in full and be at least 1.
        if (ec != std::errc() || ptr != number_text->data() + number_text->size() || number < 1)
            continue;
        // Once VMIX_MAX_NAMED_INPUTS distinct numbers are held, new numbers are ignored, but a
        // number already held may still be replaced.
        if (names.size() >= VMIX_MAX_NAMED_INPUTS && !names.contains(number))
            continue;
        CameraName name;
        // Entities are decoded first, then invalid UTF-8 is repaired by decode_utf8_lossy.
        if (auto title = attribute(tag, "title"))
            name.long_name = text::decode_utf8_lossy(decode_entities(*title));
        if (auto short_title = attribute(tag, "shortTitle"))
            name.short_name = text::decode_utf8_lossy(decode_entities(*short_title));
        // An input with neither title is left out; a later input with the same number overwrites
        // an earlier one.
        if (name.long_name.empty() && name.short_name.empty())
            continue;
        names[number] = std::move(name);
    }
    return names;
}

} // namespace lumivex
