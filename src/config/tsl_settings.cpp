/*
 * Normalises a record's TSL keys in place and reads them into TslSettings. normalize_tsl and
 * TslSettings::from share normalized_destination, camera_key and display_address, so the record
 * kept and the typed view agree on which destinations and display addresses stand. normalize_tsl
 * rewrites every TSL key into one canonical form and writes defaults over unusable values; from
 * accepts any record and keeps a field's default for a key that is missing or unusable. describe
 * turns one destination into a short label.
 */
#include "config/tsl_settings.h"

#include <algorithm>

#include "config/settings_check.h"
#include "text/strings.h"

namespace lumivex {

namespace {

using json = nlohmann::ordered_json;

// Any protocol other than v31 is shown as 5.0.
const char* protocol_text(TslProtocol p) {
    return p == TslProtocol::v31 ? "3.1" : "5.0";
}

// One destination as it is kept, or nothing for one no receiver could be at.
std::optional<json> normalized_destination(const json& entry) {
    // Only the address and port decide whether an entry stays; protocol, transport and screen fall
    // back to their defaults.
    if (!entry.is_object())
        return std::nullopt;
    auto ip = entry.find("ip");
    if (ip == entry.end() || !ip->is_string() || !is_dotted_ipv4(ip->get<std::string>()))
        return std::nullopt;
    auto port_it = entry.find("port");
    auto port = port_it == entry.end() ? std::nullopt : coerce_int(*port_it);
    if (!port || *port < 1 || *port > 65535)
        return std::nullopt;
    // Gives b only when the key holds exactly that text; anything else, a missing key included,
    // gives a. Matching is exact, so "TCP" gives "udp" and "3.10" gives "5.0".
    auto text_or = [&](const char* key, const char* a, const char* b) {
        auto it = entry.find(key);
        return it != entry.end() && it->is_string() && it->get<std::string>() == b ? b : a;
    };
    auto screen_it = entry.find("screen");
    auto screen = screen_it == entry.end() ? std::nullopt : coerce_int(*screen_it);
    json out = json::object();
    out["ip"] = *ip;
    out["port"] = *port;
    out["protocol"] = text_or("protocol", "5.0", "3.1");
    out["transport"] = text_or("transport", "udp", "tcp");
    // A missing or unreadable screen gives 0; one out of range is pulled to the nearest bound,
    // e.g. 70000 gives 65535.
    out["screen"] = std::clamp<std::int64_t>(screen.value_or(0), 0, 0xFFFF);
    return out;
}

std::optional<std::int64_t> camera_key(const std::string& key) {
    auto cam = text::parse_decimal_int(key);
    // Camera 0 and negative numbers are refused, so such keys are dropped.
    return cam && *cam >= 1 ? cam : std::nullopt;
}

std::optional<std::int64_t> display_address(const json& value) {
    auto address = coerce_int(value);
    // 0xFFFF is not an accepted display address; the range stops at 0xFFFE.
    return address && *address >= 0 && *address <= 0xFFFE ? address : std::nullopt;
}

} // namespace

void add_tsl_defaults(Config& record) {
    record["tsl_enabled"] = false;
    record["tsl_destinations"] = json::array();
    record["tsl_names"] = "long";
    record["tsl_addresses"] = json::object();
    record["tsl_repeat_ms"] = 1000;
}

void normalize_tsl(Config& c) {
    c["tsl_enabled"] = coerce_bool(c["tsl_enabled"]);

    json destinations = json::array();
    if (c["tsl_destinations"].is_array())
        for (const json& entry : c["tsl_destinations"]) {
            // The cap counts kept destinations, so unusable entries take no slot.
            if (destinations.size() == TslSettings::MAX_DESTINATIONS)
                break;
            if (auto d = normalized_destination(entry))
                destinations.push_back(std::move(*d));
        }
    c["tsl_destinations"] = std::move(destinations);

    const json& names = c["tsl_names"];
    // Only "long" and "short" stay; any other value, of any type, becomes "long".
    if (!names.is_string() || (names != "long" && names != "short"))
        c["tsl_names"] = "long";

    json addresses = json::object();
    if (c["tsl_addresses"].is_object())
        for (const auto& [key, value] : c["tsl_addresses"].items()) {
            if (addresses.size() == TslSettings::MAX_ADDRESSES)
                break;
            auto cam = camera_key(key);
            auto address = display_address(value);
            // The key is rewritten from the parsed number, so two key texts that parse to the same
            // camera end in one entry, the later value winning.
            if (cam && address)
                addresses[std::to_string(*cam)] = *address;
        }
    c["tsl_addresses"] = std::move(addresses);

    // A missing or unreadable value gives 1000; any value outside the allowed range is pulled to
    // the nearest bound.
    auto repeat = coerce_int(c["tsl_repeat_ms"]);
    c["tsl_repeat_ms"] =
        std::clamp(repeat.value_or(1000), TslSettings::MIN_REPEAT_MS, TslSettings::MAX_REPEAT_MS);
}

TslSettings TslSettings::from(const Config& record) {
    TslSettings s;
    if (!record.is_object())
        return s;
    if (auto it = record.find("tsl_enabled"); it != record.end() && it->is_boolean())
        s.enabled = it->get<bool>();
    // Each entry is normalised again here, so an unnormalised record gives the same destinations
    // as its normalised form.
    if (auto it = record.find("tsl_destinations"); it != record.end() && it->is_array())
        for (const json& entry : *it) {
            auto d = normalized_destination(entry);
            if (!d || s.destinations.size() == MAX_DESTINATIONS)
                continue;
            s.destinations.push_back(TslDestination{
                .ip = (*d)["ip"].get<std::string>(),
                .port = (*d)["port"].get<std::int64_t>(),
                .protocol = (*d)["protocol"] == "3.1" ? TslProtocol::v31 : TslProtocol::v50,
                .transport = (*d)["transport"] == "tcp" ? TslTransport::tcp : TslTransport::udp,
                .screen = (*d)["screen"].get<std::int64_t>(),
            });
        }
    if (auto it = record.find("tsl_names"); it != record.end())
        s.short_names = *it == "short";
    if (auto it = record.find("tsl_addresses"); it != record.end() && it->is_object())
        for (const auto& [key, value] : it->items()) {
            auto cam = camera_key(key);
            auto address = display_address(value);
            if (cam && address && s.addresses.size() < MAX_ADDRESSES)
                s.addresses[*cam] = *address;
        }
    // An unreadable value keeps the default repeat time.
    if (auto it = record.find("tsl_repeat_ms"); it != record.end())
        if (auto repeat = coerce_int(*it))
            s.repeat_ms = std::clamp(*repeat, MIN_REPEAT_MS, MAX_REPEAT_MS);
    return s;
}

std::string describe(const TslDestination& d) {
    return "TSL " + std::string(protocol_text(d.protocol)) + " " +
           (d.transport == TslTransport::tcp ? "TCP " : "UDP ") + d.ip + ":" +
           std::to_string(d.port);
}

} // namespace lumivex
