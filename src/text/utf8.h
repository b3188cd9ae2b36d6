// UTF-8 decoding as peers and pages expect it: every maximal invalid subpart
// becomes one U+FFFD (Unicode's "substitution of maximal subparts").
#pragma once

#include <string>
#include <string_view>

namespace lumivex::text {

// Valid UTF-8 for any input bytes.
std::string decode_utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes) noexcept;

} // namespace lumivex::text
