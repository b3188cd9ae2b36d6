// Decoding of POST bodies for the control routes: JSON first, otherwise
// application/x-www-form-urlencoded pairs. Stateless.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumivex::web {

// A request the routes cannot use; the server answers it with 400.
class BadRequest : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The value of a Content-Length header: ASCII digits only, fitting size_t.
std::optional<std::size_t> parse_content_length(std::string_view value) noexcept;

// Form pairs as a record of texts: pieces without "=" or with an empty value
// are dropped, "+" is a blank, %-escapes are UTF-8 bytes (invalid sequences
// become U+FFFD), a repeated name keeps its last value at its first place.
nlohmann::ordered_json decode_form(std::string_view text);

// The request record of a body: empty record for an empty body, the parsed
// JSON value when the text is JSON, else the form pairs. Throws BadRequest
// when the bytes are not valid UTF-8 or nest deeper than MAX_JSON_DEPTH.
nlohmann::ordered_json decode_body(std::string_view bytes);

} // namespace lumivex::web
