// UTF-8 decoding and the text helpers built on it.
#include <cstdint>
#include <string_view>

#include "text/strings.h"
#include "text/utf8.h"

using namespace lumivex::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string decoded = decode_utf8_lossy(bytes);
    if (!is_valid_utf8(decoded)) __builtin_trap();
    // Input that is already valid UTF-8 must come through decoding unchanged, byte for byte.
    if (is_valid_utf8(bytes) && decoded != bytes) __builtin_trap();
    // Trimming and lowercasing a decoded string must keep it valid UTF-8. The decimal parse runs
    // only so that it sees every input.
    if (!is_valid_utf8(trim(decoded))) __builtin_trap();
    if (!is_valid_utf8(to_lower(decoded))) __builtin_trap();
    (void)parse_decimal_int(decoded);
    return 0;
}
