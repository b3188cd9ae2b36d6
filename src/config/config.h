// The configuration record: its defaults, normalisation and the JSON file that
// keeps it between runs. Stateless; saves may run on several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumivex {

// A record keeps its keys in insertion order: the known keys, then extras.
using Config = nlohmann::ordered_json;

Config make_default_config();
inline const Config DEFAULT_CONFIG = make_default_config();

inline constexpr std::array<std::string_view, 12> INT_KEYS{"me_index",
                                                           "atem_port",
                                                           "input_last",
                                                           "input_first",
                                                           "input_offset",
                                                           "videohub_port",
                                                           "udp_control_port",
                                                           "overlay_font_size",
                                                           "atem_stat_input_last",
                                                           "atem_stat_input_first",
                                                           "vmix_port",
                                                           "obs_port"};
// Cameras the OBS table may name; more than any show puts in one scene.
inline constexpr std::size_t OBS_MAX_CAMERAS = 64;
inline constexpr std::array<std::string_view, 3> BOOL_KEYS{"atem_enabled", "send_preview",
                                                           "udp_control_enabled"};

// "config_v5.json" in the data directory, worked out on first use.
const std::filesystem::path& CONFIG_PATH();

// Never fails. A null or non-object argument gives the defaults.
Config normalize(const Config& cfg);

// Deepest nesting of lists and objects that JSON text may have here. A
// configuration needs two or three levels; without a bound, deep text would
// exhaust a thread's stack in the recursive copy and write of its value.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// JSON text that nests deeper than MAX_JSON_DEPTH.
class JsonTooDeep : public std::runtime_error {
public:
    JsonTooDeep();
};

// JSON text to a value, tolerating numbers beyond the double range (they read
// as null, so that only their own key falls back). Throws JsonTooDeep for text
// nested deeper than MAX_JSON_DEPTH (checked before parsing), and another
// std::exception for invalid JSON.
nlohmann::ordered_json parse_json_lenient(std::string_view text);

// The record that a change of some keys makes: `base` with each member of
// `changes` laid over it (a known key replaced in place, an extra key added
// after the others). Keys that `changes` lacks keep their values in `base`.
Config with_changes(const Config& base, const Config& changes);

// The file's text: two-space indent, raw UTF-8, no final line break.
std::string dump_config(const Config& cfg);

// The normalised record of a file's text, or the defaults when the text is no
// usable JSON object (nested too deeply included); never fails.
Config config_from_text(std::string_view text);

// The normalised record from the file, or the defaults; never fails, never writes.
Config load_config(const std::filesystem::path& path = CONFIG_PATH());

// Normalises, writes atomically (files::write_atomically: an unnamed or a
// "config_*.json" temporary file, mode 0600, renamed over the file) and returns
// the normalised record. Failures throw std::system_error /
// std::filesystem::filesystem_error; the old file then stays.
Config save_config(const Config& cfg, const std::filesystem::path& path = CONFIG_PATH());

// Integer value of a JSON value by the configuration's coercion rules: integers,
// booleans, finite numbers cut toward zero, decimal texts with optional sign and
// surrounding white space. Empty when it does not convert or does not fit 64 bits.
std::optional<std::int64_t> coerce_int(const nlohmann::ordered_json& value);

// Boolean value by the configuration's coercion rules: the texts "1", "true",
// "on" and "yes" in any case are true, other texts false; any other value by
// its truth.
bool coerce_bool(const nlohmann::ordered_json& value);

} // namespace lumivex
