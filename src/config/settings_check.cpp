#include "config/settings_check.h"

#include <cmath>
#include <system_error>

#include "config/tsl_settings.h"
#include "platform/socket.h"

namespace lumivex {

namespace {

using json = nlohmann::ordered_json;

// Longest host name the resolver takes; anything longer is not looked up.
constexpr std::size_t MAX_HOST_NAME = 253;
// A value quoted in a message is cut to this many bytes: a hostile value must
// not make the answer and the log line as long as itself.
constexpr std::size_t MAX_SHOWN = 64;

// The value as the operator typed it: texts in quotes, anything else as JSON.
std::string shown(const json& value) {
    std::string text = value.is_string()
                           ? "\"" + value.get<std::string>() + "\""
                           : value.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() <= MAX_SHOWN)
        return text;
    std::size_t cut = MAX_SHOWN;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut; // never inside a UTF-8 sequence
    return text.substr(0, cut) + "…";
}

const std::string* text_of(const json& value) {
    return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

bool usable_port(const json& value) {
    if (value.is_boolean())
        return false;
    if (value.is_number_float() && std::trunc(value.get<double>()) != value.get<double>())
        return false; // cut toward zero, it would become another port than typed
    auto port = coerce_int(value);
    return port && *port >= 1 && *port <= 65535;
}

// The checked keys in the table's order, and how each may be written.
struct Rule {
    const char* key;
    bool is_port;
    bool bound_here = false;    // an address of this machine, tried with a bind; empty is any
    bool names_allowed = false; // a host name of this machine is taken as well
    const char* ask = nullptr;  // what to enter instead of an unusable address
};

constexpr const char* ASK_LOCAL =
    "enter an IPv4 address of this machine, four numbers from 0 to 255, a name of this "
    "machine, or leave it empty for any";

constexpr Rule RULES[] = {
    {"atem_ip", false, false, false,
     "enter the switcher's IPv4 address, four numbers from 0 to 255 (such as 192.168.0.41)"},
    {"atem_port", true},
    {"atem_local_ip", false, true, false,
     "enter an IPv4 address of this machine, four numbers from 0 to 255, or leave it empty "
     "for any"},
    {"hollyland_bind_ip", false, true, true, ASK_LOCAL},
    {"videohub_port", true},
    {"udp_control_bind_ip", false, true, true, ASK_LOCAL},
    {"udp_control_port", true},
    {"vmix_ip", false, false, false,
     "enter the IPv4 address of the computer running vMix, four numbers from 0 to 255 (such "
     "as 127.0.0.1 for this computer)"},
    {"vmix_port", true},
    {"obs_ip", false, false, false,
     "enter the IPv4 address of the computer running OBS, four numbers from 0 to 255 (such "
     "as 127.0.0.1 for this computer)"},
    {"obs_port", true},
    {"phone_port", true},
};

SettingProblem problem(const std::string& key, std::string reason) {
    return SettingProblem{key, key + ": " + reason, std::move(reason)};
}

std::optional<SettingProblem> check_one(const Rule& rule, const json& value,
                                        const LocalNameCheck& is_local_name, bool held) {
    const std::string key = rule.key;
    if (rule.is_port) {
        if (usable_port(value))
            return std::nullopt;
        return problem(key, shown(value) + " is not a port number (1 to 65535)");
    }
    const std::string* text = text_of(value);
    const bool dotted = text && is_dotted_ipv4(*text);
    if (!rule.bound_here) {
        if (dotted)
            return std::nullopt;
    } else if (text && text->empty()) {
        return std::nullopt;
    } else if (dotted || (text && rule.names_allowed)) {
        if (held || (text->size() <= MAX_HOST_NAME && is_local_name(*text)))
            return std::nullopt;
        return problem(key, shown(value) + " is no address of this machine – " + rule.ask);
    }
    return problem(key, shown(value) + " is not an IPv4 address – " + rule.ask);
}

// The TSL receivers: a bounded list of objects, each with a receiver's IPv4
// address and a port. Entries are counted from 1, as the desk's table shows them.
std::optional<SettingProblem> check_tsl_destinations(const json& value) {
    const std::string key = "tsl_destinations";
    if (!value.is_array())
        return SettingProblem{key, key + ": " + shown(value) + " is not a list of destinations"};
    if (value.size() > TslSettings::MAX_DESTINATIONS)
        return SettingProblem{key, key + ": " + std::to_string(value.size()) +
                                       " destinations, at most " +
                                       std::to_string(TslSettings::MAX_DESTINATIONS)};
    for (std::size_t i = 0; i < value.size(); ++i) {
        const json& entry = value[i];
        const std::string where = key + ": destination " + std::to_string(i + 1);
        if (!entry.is_object())
            return SettingProblem{key, where + ": " + shown(entry) + " is not a destination"};
        auto ip = entry.find("ip");
        const json ip_value = ip == entry.end() ? json() : *ip;
        if (!ip_value.is_string() || !is_dotted_ipv4(ip_value.get<std::string>()))
            return SettingProblem{key, where + ": " + shown(ip_value) +
                                           " is not an IPv4 address – enter the receiver's IPv4 "
                                           "address, four numbers from 0 to 255"};
        auto port = entry.find("port");
        const json port_value = port == entry.end() ? json() : *port;
        if (!usable_port(port_value))
            return SettingProblem{key, where + ": " + shown(port_value) +
                                           " is not a port number (1 to 65535)"};
    }
    return std::nullopt;
}

// The OBS camera table: a list of source names, camera 1 first.
std::optional<SettingProblem> check_obs_cameras(const json& value) {
    const std::string key = "obs_cameras";
    if (!value.is_array())
        return problem(key, shown(value) + " is not a list of OBS source names");
    if (value.size() > OBS_MAX_CAMERAS)
        return problem(key, std::to_string(value.size()) + " cameras, at most " +
                                std::to_string(OBS_MAX_CAMERAS));
    for (std::size_t i = 0; i < value.size(); ++i)
        if (!value[i].is_string())
            return problem(key, "camera " + std::to_string(i + 1) + ": " + shown(value[i]) +
                                    " is not an OBS source name");
    return std::nullopt;
}

// The phone listener's address: one address of this machine, never "any",
// since phones are let in only under the exact address and port configured
// (a page elsewhere must not reach the listener under a name of its own).
std::optional<SettingProblem>
check_phone_address(const json& record, const LocalNameCheck& is_local_name, const json& held) {
    const std::string key = "phone_ip";
    auto it = record.find(key);
    if (it == record.end())
        return std::nullopt;
    const std::string* text = text_of(*it);
    auto enabled = record.find("phone_enabled");
    const bool on = enabled != record.end() && coerce_bool(*enabled);
    const char* ask = "choose one of this machine's addresses on the studio network";
    if (text && text->empty())
        return on ? std::optional(problem(key, std::string("no address chosen – ") + ask))
                  : std::nullopt;
    if (!text || !is_dotted_ipv4(*text))
        return problem(key, shown(*it) + " is not an IPv4 address – " + ask);
    if (*text == "0.0.0.0")
        return problem(key, std::string("\"0.0.0.0\" would answer on every address – ") + ask);
    auto was = held.is_object() ? held.find(key) : held.end();
    const bool unchanged = held.is_object() && was != held.end() && *was == *it;
    if (unchanged || is_local_name(*text))
        return std::nullopt;
    return problem(key, shown(*it) + " is no address of this machine – " + ask);
}

} // namespace

bool resolves_to_this_machine(const std::string& name) {
    try {
        // Only an address of this machine can be bound; the port is any free one.
        net::UdpSocket probe(net::resolve_ipv4(name), 0);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

bool is_dotted_ipv4(std::string_view text) noexcept {
    int parts = 0;
    while (true) {
        std::size_t digits = 0;
        int value = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 4) {
            value = value * 10 + (text[digits] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[0] == '0'))
            return false;
        text.remove_prefix(digits);
        if (++parts == 4)
            return text.empty();
        if (text.empty() || text.front() != '.')
            return false;
        text.remove_prefix(1);
    }
}

std::optional<SettingProblem>
check_settings(const Config& record, const LocalNameCheck& is_local_name, const Config& held) {
    if (!record.is_object())
        return std::nullopt;
    for (const Rule& rule : RULES) {
        auto it = record.find(rule.key);
        if (it == record.end())
            continue;
        auto was = held.is_object() ? held.find(rule.key) : held.end();
        const bool unchanged = held.is_object() && was != held.end() && *was == *it;
        if (auto problem = check_one(rule, *it, is_local_name, unchanged))
            return problem;
    }
    if (auto it = record.find("tsl_destinations"); it != record.end())
        if (auto problem = check_tsl_destinations(*it))
            return problem;
    if (auto it = record.find("tally_source"); it != record.end()) {
        const std::string* source = text_of(*it);
        if (!source || (*source != "atem" && *source != "vmix" && *source != "obs"))
            return problem("tally_source", shown(*it) + " is not a tally source – choose \"atem\" "
                                                        "(the ATEM switcher), \"vmix\" or "
                                                        "\"obs\" (OBS Studio)");
    }
    if (auto it = record.find("obs_password"); it != record.end() && !it->is_string())
        return problem("obs_password", "the password is not text");
    if (auto it = record.find("obs_cameras"); it != record.end())
        if (auto problem = check_obs_cameras(*it))
            return problem;
    if (auto problem = check_phone_address(record, is_local_name, held))
        return problem;
    return std::nullopt;
}

} // namespace lumivex
