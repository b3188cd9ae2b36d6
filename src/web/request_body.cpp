/*
 * Turns a raw POST body into a JSON record. decode_body rejects bytes that are not valid UTF-8,
 * returns an empty record for an empty body, tries lenient JSON, and falls back to form pairs when
 * parsing throws. The form path splits on "&" and "=", then percent-decodes each half through
 * unquote_plus. parse_content_length strictly checks a header value.
 */
#include "web/request_body.h"

#include <charconv>

#include "config/config.h"
#include "text/utf8.h"

namespace lumivex::web {

namespace {

// Gives -1 for any non-hex character, so callers test >= 0 before using the digit.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "+" to blank and %XX to its byte; a "%" without two hex digits stays as it is.
std::string unquote_plus(std::string_view s) {
    std::string bytes;
    bytes.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
                   hex_value(s[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            // Skips the two digits just read; for example, "a%41+b" becomes "aA b".
            i += 2;
        } else {
            bytes += c;
        }
    }
    return text::decode_utf8_lossy(bytes);
}

} // namespace

std::optional<std::size_t> parse_content_length(std::string_view value) noexcept {
    if (value.empty())
        return std::nullopt;
    std::size_t length = 0;
    // The whole text must be consumed, so "12a" stops early and gives nullopt; a value too large
    // for size_t fails with an error.
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error != std::errc() || end != value.data() + value.size())
        return std::nullopt;
    if (value.front() == '-' || value.front() == '+')
        return std::nullopt;
    return length;
}

nlohmann::ordered_json decode_form(std::string_view text) {
    auto record = nlohmann::ordered_json::object();
    while (true) {
        std::size_t amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        std::size_t eq = piece.find('=');
        // Traced on "a=1&&b=&a=2": the empty piece and "b=" are skipped, and the second "a"
        // overwrites the first, giving {"a":"2"}.
        if (eq != std::string_view::npos && eq + 1 < piece.size())
            record[unquote_plus(piece.substr(0, eq))] = unquote_plus(piece.substr(eq + 1));
        if (amp == std::string_view::npos)
            break;
        text.remove_prefix(amp + 1);
    }
    return record;
}

nlohmann::ordered_json decode_body(std::string_view bytes) {
    if (!text::is_valid_utf8(bytes))
        throw BadRequest("Request body is not valid UTF-8");
    if (bytes.empty())
        return nlohmann::ordered_json::object();
    try {
        return parse_json_lenient(bytes);
    } catch (const JsonTooDeep& e) {
        // Refused outright: no form pairs are read out of such a body either.
        throw BadRequest(std::string("Request body: ") + e.what());
    } catch (const std::exception&) { // not JSON: form pairs
        return decode_form(bytes);
    }
}

} // namespace lumivex::web
