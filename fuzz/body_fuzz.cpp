// A request body through body decoding (JSON first, else form pairs), and a
// Content-Length value: whatever the bytes, the result is a record that can
// be written back as JSON, nested no deeper than the bound, or a BadRequest;
// never another failure (deep nesting included).
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "web/request_body.h"

namespace {

// Levels of lists and objects; a scalar has none.
std::size_t depth(const nlohmann::ordered_json& value) {
    std::size_t deepest = 0;
    if (value.is_structured())
        for (const auto& member : value)
            deepest = std::max(deepest, depth(member));
    return value.is_structured() ? deepest + 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (auto length = lumivex::web::parse_content_length(bytes.substr(0, 32))) {
        for (char c : bytes.substr(0, 32))
            if (c < '0' || c > '9')
                __builtin_trap(); // only plain digits make a length
        if (std::to_string(*length).size() > bytes.substr(0, 32).size())
            __builtin_trap();
    }

    try {
        auto record = lumivex::web::decode_body(bytes);
        if (depth(record) > lumivex::MAX_JSON_DEPTH)
            __builtin_trap();
        // What the routes do with a record: copy it over the configuration.
        auto merged = lumivex::with_changes(lumivex::DEFAULT_CONFIG, record);
        (void)merged.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const lumivex::web::BadRequest&) {
    }

    auto form = lumivex::web::decode_form(bytes);
    if (!form.is_object())
        __builtin_trap();
    for (const auto& [key, value] : form.items())
        if (!value.is_string() || value.get<std::string>().empty())
            __builtin_trap(); // empty values are dropped
    (void)form.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    return 0;
}
