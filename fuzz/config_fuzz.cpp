// A configuration file's text through loading and normalisation: whatever the
// text, the result is a normalised record that survives a save-and-load cycle.
#include <cstdint>
#include <string_view>

#include "config.h"

using namespace lumivex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Config parsed;
    try {
        parsed = parse_json_lenient(text);
    } catch (const std::exception&) {
        return 0; // invalid JSON gives the defaults in load_config
    }
    if (!parsed.is_object()) return 0;
    Config record = normalize(parsed);
    std::string dumped = dump_config(record);
    Config again = normalize(parse_json_lenient(dumped));
    if (dump_config(again) != dumped) __builtin_trap(); // normalisation is idempotent
    auto me = record["me_index"].get<std::int64_t>();
    if (me < 0 || me > 3) __builtin_trap();
    if (record["input_first"].get<std::int64_t>() < 1 ||
        record["input_last"].get<std::int64_t>() < record["input_first"].get<std::int64_t>())
        __builtin_trap();
    return 0;
}
