/*
 * Builds, checks and stores the configuration record as JSON. Reading goes load_config,
 * config_from_text, parse_json_lenient, then normalize; saving goes save_config, normalize,
 * dump_config, then files::write_atomically. normalize lays the input over DEFAULT_CONFIG, coerces
 * the integer and boolean keys, enforces input ranges and resets an enumerated key to its default
 * when its value is not allowed. Nothing is shared between calls but the immutable defaults and
 * the path fixed on first use.
 */
#include "config/config.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "config/paths.h"
#include "config/phone_settings.h"
#include "config/tsl_settings.h"
#include "platform/files.h"
#include "text/strings.h"

namespace lumivex {

namespace fs = std::filesystem;

// The order of assignments here is the order of known keys in every record, because normalize
// starts from a copy of this one; the TSL and phone helpers insert their keys where they are
// called.
Config make_default_config() {
    Config c = Config::object();
    c["atem_enabled"] = true;
    c["atem_ip"] = "192.168.0.41";
    c["atem_port"] = 9910;
    c["atem_local_ip"] = "192.168.0.51";
    c["hollyland_bind_ip"] = "192.168.0.11";
    c["videohub_port"] = 9990;
    c["udp_control_enabled"] = false;
    c["udp_control_bind_ip"] = "127.0.0.1";
    c["udp_control_port"] = 8766;
    c["me_index"] = 0;
    c["input_first"] = 1;
    c["input_last"] = 16;
    c["input_offset"] = 0;
    c["send_preview"] = false;
    c["atem_stat_input_first"] = 1;
    c["atem_stat_input_last"] = 21;
    c["overlay_font_size"] = 32;
    c["overlay_speed"] = "normal";
    c["overlay_position"] = "top";
    c["stats_size"] = "medium";
    c["stats_position"] = "top-left";
    add_tsl_defaults(c);
    c["tally_source"] = "atem";
    c["vmix_ip"] = "127.0.0.1";
    c["vmix_port"] = 8099;
    c["obs_ip"] = "127.0.0.1";
    c["obs_port"] = 4455;
    c["obs_password"] = "";
    c["obs_cameras"] = Config::array();
    add_phone_defaults(c);
    return c;
}

const fs::path& CONFIG_PATH() {
    static const fs::path path = app_data_dir() / "config_v5.json";
    return path;
}

std::optional<std::int64_t> coerce_int(const nlohmann::ordered_json& value) {
    using value_t = nlohmann::ordered_json::value_t;
    switch (value.type()) {
    case value_t::boolean:
        return value.get<bool>() ? 1 : 0;
    case value_t::number_integer:
        return value.get<std::int64_t>();
    case value_t::number_unsigned: {
        auto u = value.get<std::uint64_t>();
        // A value above INT64_MAX, such as 2^63 read as an unsigned token, gives empty rather than
        // wrapping to a negative number.
        if (u > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    case value_t::number_float: {
        double d = std::trunc(value.get<double>());
        // Open interval (-2^63, 2^63): an integer token just below INT64_MIN
        // reads as the double -2^63 and must not pass as INT64_MIN.
        if (!std::isfinite(d) || d <= -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    case value_t::string:
        return text::parse_decimal_int(value.get_ref<const std::string&>());
    default:
        return std::nullopt;
    }
}

namespace {

// Null, false, zero, the empty text and empty containers are false; every other value is true.
bool truthy(const nlohmann::ordered_json& value) {
    using value_t = nlohmann::ordered_json::value_t;
    switch (value.type()) {
    case value_t::null:
        return false;
    case value_t::boolean:
        return value.get<bool>();
    case value_t::number_integer:
        return value.get<std::int64_t>() != 0;
    case value_t::number_unsigned:
        return value.get<std::uint64_t>() != 0;
    case value_t::number_float:
        return value.get<double>() != 0.0;
    case value_t::string:
        return !value.get_ref<const std::string&>().empty();
    case value_t::array:
    case value_t::object:
    case value_t::binary:
        return !value.empty();
    default:
        return false;
    }
}

} // namespace

// Texts are matched by word because truthy would count any non-empty text as true: here "FALSE"
// and "no" give false, while "Yes" gives true.
bool coerce_bool(const nlohmann::ordered_json& value) {
    if (value.is_string()) {
        std::string lower = text::to_lower(value.get_ref<const std::string&>());
        return lower == "1" || lower == "true" || lower == "on" || lower == "yes";
    }
    return truthy(value);
}

namespace {

std::int64_t int_of(const Config& c, const char* key) {
    return c[key].get<std::int64_t>();
}

template <class T, std::size_t N>
void allow_only(Config& c, const char* key, const std::array<T, N>& allowed) {
    // A value is kept only when it equals a candidate of the same kind, case included: "fast"
    // passes for overlay_speed, "Fast" does not, and an overlay_font_size of 30 becomes the
    // default 32.
    const auto& value = c[key];
    bool ok = std::any_of(allowed.begin(), allowed.end(), [&](const T& candidate) {
        if constexpr (std::is_same_v<T, std::int64_t>)
            return value.is_number_integer() && value.get<std::int64_t>() == candidate;
        else
            return value.is_string() && value.get_ref<const std::string&>() == candidate;
    });
    if (!ok)
        c[key] = DEFAULT_CONFIG[key];
}

// The OBS camera table: a list of source names (an entry that is no text
// names no source), at most OBS_MAX_CAMERAS long.
void normalize_obs_cameras(Config& c) {
    // A non-list becomes an empty list; a longer list keeps its first OBS_MAX_CAMERAS entries, and
    // a non-text entry becomes an empty text so later names keep their positions.
    Config& table = c["obs_cameras"];
    if (!table.is_array()) {
        table = Config::array();
        return;
    }
    if (table.size() > OBS_MAX_CAMERAS)
        table.erase(table.begin() + OBS_MAX_CAMERAS, table.end());
    for (auto& name : table)
        if (!name.is_string())
            name = "";
}

// Copies a number token, or "null" when it lies beyond the double range.
void copy_number(std::string_view token, std::string& out) {
    // strtod needs a terminated buffer, hence the copy. Only a token consumed whole that overflows
    // to infinity becomes null: "1e400" gives null, "1e-400" is copied as it stands, and a
    // malformed token such as "1-2" is copied for the parser to reject.
    std::string copy(token);
    char* end = nullptr;
    double d = std::strtod(copy.c_str(), &end);
    if (end == copy.c_str() + copy.size() && std::isinf(d))
        out += "null";
    else
        out += token;
}

} // namespace

JsonTooDeep::JsonTooDeep()
    : std::runtime_error("JSON nests deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels") {}

// One pass: strings are copied whole, skipping escaped characters so an escaped quote does not end
// them, and each run of number characters goes through copy_number. Brackets inside strings are
// never counted, and a stray closing bracket at depth 0 leaves depth at 0.
nlohmann::ordered_json parse_json_lenient(std::string_view text) {
    std::string cleaned;
    cleaned.reserve(text.size());
    std::size_t depth = 0; // open lists and objects, outside strings
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '[' || c == '{') {
            // With MAX_JSON_DEPTH at 64, the 65th open bracket throws before any parsing starts.
            if (++depth > MAX_JSON_DEPTH)
                throw JsonTooDeep();
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
        if (c == '"') {
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != '"')
                j += text[j] == '\\' ? 2 : 1;
            // An unterminated string, or a trailing backslash that steps j past the end, is
            // clamped to the end and copied; the parser then rejects it.
            j = std::min(j + 1, text.size());
            cleaned.append(text.substr(i, j - i));
            i = j;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t j = i;
            while (j < text.size() &&
                   (std::string_view("+-0123456789.eE").find(text[j]) != std::string_view::npos))
                ++j;
            copy_number(text.substr(i, j - i), cleaned);
            i = j;
        } else {
            cleaned += c;
            ++i;
        }
    }
    return nlohmann::ordered_json::parse(cleaned);
}

Config with_changes(const Config& base, const Config& changes) {
    // Members are assigned at top level, so a nested object in changes replaces the one in base
    // whole rather than merging with it.
    Config record = base.is_object() ? base : Config::object();
    if (changes.is_object())
        for (const auto& [key, value] : changes.items())
            record[key] = value;
    return record;
}

Config normalize(const Config& cfg) {
    // Unknown keys are copied as they are and follow the known keys, since those already exist in
    // the copied defaults.
    Config c = DEFAULT_CONFIG;
    if (cfg.is_object())
        for (const auto& [key, value] : cfg.items())
            c[key] = value;

    for (std::string_view key : INT_KEYS) {
        std::string k(key);
        // Example: 7.9 gives 7 and true gives 1, while "abc" or null fall back to the key's
        // default, such as 9910 for atem_port.
        auto n = coerce_int(c[k]);
        c[k] = n ? *n : DEFAULT_CONFIG[k].get<std::int64_t>();
    }
    for (std::string_view key : BOOL_KEYS) {
        std::string k(key);
        c[k] = coerce_bool(c[k]);
    }

    // Each first input is fixed before its last is compared with it, so input_first -5 with
    // input_last 0 gives 1 and 1.
    c["me_index"] = std::clamp<std::int64_t>(int_of(c, "me_index"), 0, 3);
    c["input_first"] = std::max<std::int64_t>(int_of(c, "input_first"), 1);
    c["input_last"] = std::max(int_of(c, "input_last"), int_of(c, "input_first"));
    c["atem_stat_input_first"] = std::max<std::int64_t>(int_of(c, "atem_stat_input_first"), 1);
    c["atem_stat_input_last"] =
        std::max(int_of(c, "atem_stat_input_last"), int_of(c, "atem_stat_input_first"));

    using namespace std::string_literals;
    allow_only(c, "overlay_speed",
               std::array{"very_slow"s, "slow"s, "normal"s, "fast"s, "very_fast"s});
    allow_only(c, "overlay_position", std::array{"top"s, "middle"s, "bottom"s});
    allow_only(c, "overlay_font_size", std::array<std::int64_t, 6>{18, 24, 32, 40, 48, 64});
    allow_only(c, "stats_size", std::array{"small"s, "medium"s, "large"s});
    allow_only(c, "stats_position",
               std::array{"top-left"s, "top-right"s, "bottom-left"s, "bottom-right"s});
    normalize_tsl(c);
    allow_only(c, "tally_source", std::array{"atem"s, "vmix"s, "obs"s});
    normalize_obs_cameras(c);
    if (!c["obs_password"].is_string())
        c["obs_password"] = "";
    normalize_phone(c);
    return c;
}

std::string dump_config(const Config& cfg) {
    // Replacement keeps a save from failing on a text that is not valid UTF-8.
    return cfg.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Config config_from_text(std::string_view text) {
    try {
        auto parsed = parse_json_lenient(text);
        if (!parsed.is_object())
            return DEFAULT_CONFIG;
        return normalize(parsed);
    } catch (const std::exception&) {
        // An unusable file gives the defaults, silently, and stays as it is.
        return DEFAULT_CONFIG;
    }
}

Config load_config(const fs::path& path) {
    std::optional<std::string> text;
    try {
        // Both a failed read and an empty result give the defaults; nothing is written in either
        // case.
        text = files::read_file(path);
    } catch (const std::exception&) {
        return DEFAULT_CONFIG; // unreadable: the defaults, silently
    }
    return text ? config_from_text(*text) : DEFAULT_CONFIG;
}

Config save_config(const Config& cfg, const fs::path& path) {
    Config normalized = normalize(cfg);
    // A bare file name has no parent to create; a failing create_directories throws before the
    // write, so the old file stays.
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    files::write_atomically(path, dump_config(normalized), "config_", ".json");
    return normalized;
}

} // namespace lumivex
