// A request body through body decoding (JSON first, else form pairs), and a
// Content-Length value: whatever the bytes, the result is a record that can
// be written back as JSON, or a BadRequest; never another failure.
#include <cstdint>
#include <string>
#include <string_view>

#include "request_body.h"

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
        (void)record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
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
