// The configuration record: its defaults, normalisation and the JSON file that
// keeps it between runs. Stateless; saves may run on several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumivex {

// A record keeps its keys in insertion order: the 21 known keys, then extras.
using Config = nlohmann::ordered_json;

Config make_default_config();
inline const Config DEFAULT_CONFIG = make_default_config();

inline constexpr std::array<std::string_view, 10> INT_KEYS{"me_index",
                                                           "atem_port",
                                                           "input_last",
                                                           "input_first",
                                                           "input_offset",
                                                           "videohub_port",
                                                           "udp_control_port",
                                                           "overlay_font_size",
                                                           "atem_stat_input_last",
                                                           "atem_stat_input_first"};
inline constexpr std::array<std::string_view, 3> BOOL_KEYS{"atem_enabled", "send_preview",
                                                           "udp_control_enabled"};

// "config_v5.json" in the data directory, worked out on first use.
const std::filesystem::path& CONFIG_PATH();

// Never fails. A null or non-object argument gives the defaults.
Config normalize(const Config& cfg);

// JSON text to a value, tolerating numbers beyond the double range (they read
// as null, so that only their own key falls back). Throws on invalid JSON.
nlohmann::ordered_json parse_json_lenient(std::string_view text);

// The file's text: two-space indent, raw UTF-8, no final line break.
std::string dump_config(const Config& cfg);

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

} // namespace lumivex
