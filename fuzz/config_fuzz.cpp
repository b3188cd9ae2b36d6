// A configuration file's text through loading and normalisation: whatever the
// text (deeply nested included), the result is a normalised record, nested no
// deeper than the bound, that survives a save-and-load cycle.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "config/config.h"

using namespace lumivex;

namespace {

// Levels of lists and objects; a scalar has none.
std::size_t depth(const Config& value) {
    std::size_t deepest = 0;
    if (value.is_structured())
        for (const auto& member : value)
            deepest = std::max(deepest, depth(member));
    return value.is_structured() ? deepest + 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Config record = config_from_text(text); // never fails: the defaults at worst
    if (depth(record) > MAX_JSON_DEPTH)
        __builtin_trap();
    std::string dumped = dump_config(record);
    Config again = normalize(parse_json_lenient(dumped));
    if (dump_config(again) != dumped)
        __builtin_trap(); // normalisation is idempotent
    auto me = record["me_index"].get<std::int64_t>();
    if (me < 0 || me > 3)
        __builtin_trap();
    if (record["input_first"].get<std::int64_t>() < 1 ||
        record["input_last"].get<std::int64_t>() < record["input_first"].get<std::int64_t>())
        __builtin_trap();
    return 0;
}
