// Placeholder until the module is written; replaced wholesale by its owner.
#include "config.h"
namespace lumivex {
// Returns an empty object with none of the known keys; load_config ignores its path and hands back
// this same empty default record.
Config make_default_config() { return Config::object(); }
const std::filesystem::path& CONFIG_PATH() { static const std::filesystem::path p; return p; }
Config normalize(const Config& cfg) { return cfg; }
nlohmann::ordered_json parse_json_lenient(std::string_view text) { return nlohmann::ordered_json::parse(text); }
// dump(2) uses the library's strict error handler, so a text that is not valid UTF-8 throws here.
std::string dump_config(const Config& cfg) { return cfg.dump(2); }
Config load_config(const std::filesystem::path&) { return DEFAULT_CONFIG; }
Config save_config(const Config& cfg, const std::filesystem::path&) { return cfg; }
// Empty for every value.
std::optional<std::int64_t> coerce_int(const nlohmann::ordered_json&) { return std::nullopt; }
}
