/*
 * Normalises a record's phone keys in place and reads them into typed PhoneSettings. Both paths go
 * through pairing_of and pairings_of, so the list the record keeps and the list the services see
 * drop the same entries. normalize_phone rebuilds each kept pairing with to_json, so a stored
 * pairing holds only the fields PhonePairing has. PhoneSettings::from leaves a field at its
 * default where normalize_phone would write the default into the record.
 */
#include "config/phone_settings.h"

#include <algorithm>

#include "config/settings_check.h"

namespace lumivex {

namespace {

using json = nlohmann::ordered_json;

// Only lower-case hex counts, so a digest written in upper case is refused and its pairing
// dropped.
bool is_hex_digest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A missing, non-numeric, non-positive or implausibly large time (1e12 or more) reads as 0, which
// for last_seen means never seen.
double seconds_of(const json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number())
        return 0.0;
    double value = it->get<double>();
    return value > 0.0 && value < 1e12 ? value : 0.0;
}

// A pairing needs a string id of 1 to 32 characters, a camera read as 1 to 9999 and a valid
// digest; the two times are optional.
std::optional<PhonePairing> pairing_of(const json& entry) {
    if (!entry.is_object())
        return std::nullopt;
    auto id = entry.find("id");
    auto hash = entry.find("hash");
    auto camera = entry.find("camera");
    if (id == entry.end() || !id->is_string() || hash == entry.end() || !hash->is_string() ||
        camera == entry.end())
        return std::nullopt;
    auto cam = coerce_int(*camera);
    const auto& id_text = id->get_ref<const std::string&>();
    if (!cam || *cam < 1 || *cam > 9999 || id_text.empty() || id_text.size() > 32 ||
        !is_hex_digest(hash->get<std::string>()))
        return std::nullopt;
    return PhonePairing{id_text, *cam, hash->get<std::string>(), seconds_of(entry, "created"),
                        seconds_of(entry, "last_seen")};
}

// The first entry wins over any later one with the same id or the same hash. The cap counts kept
// pairings only, so with 70 distinct valid entries the first 64 are kept, and unusable entries
// take no slot.
std::vector<PhonePairing> pairings_of(const json& list) {
    std::vector<PhonePairing> out;
    if (!list.is_array())
        return out;
    for (const json& entry : list) {
        if (out.size() == PhoneSettings::MAX_PHONES)
            break;
        auto pairing = pairing_of(entry);
        if (!pairing)
            continue;
        bool known = std::any_of(out.begin(), out.end(), [&](const PhonePairing& p) {
            return p.id == pairing->id || p.hash == pairing->hash;
        });
        if (!known)
            out.push_back(std::move(*pairing));
    }
    return out;
}

} // namespace

Config to_json(const PhonePairing& p) {
    return json{{"id", p.id},
                {"camera", p.camera},
                {"hash", p.hash},
                {"created", p.created},
                {"last_seen", p.last_seen}};
}

void add_phone_defaults(Config& record) {
    record["phone_enabled"] = false;
    record["phone_ip"] = "";
    record["phone_port"] = 8790;
    record["phone_pairings"] = json::array();
}

// Only the type of phone_ip is settled here; whether it is an address of this machine is left to
// the settings check.
void normalize_phone(Config& c) {
    c["phone_enabled"] = coerce_bool(c["phone_enabled"]);
    if (!c["phone_ip"].is_string())
        c["phone_ip"] = "";
    auto port = coerce_int(c["phone_port"]);
    // A port outside 1 to 65535 or unreadable gives way to 8790, e.g. 70000 becomes 8790.
    c["phone_port"] = port && *port >= 1 && *port <= 65535 ? *port : 8790;
    json list = json::array();
    for (const auto& pairing : pairings_of(c["phone_pairings"]))
        list.push_back(to_json(pairing));
    c["phone_pairings"] = std::move(list);
}

PhoneSettings PhoneSettings::from(const Config& record) {
    PhoneSettings s;
    if (!record.is_object())
        return s;
    if (auto it = record.find("phone_enabled"); it != record.end() && it->is_boolean())
        s.enabled = it->get<bool>();
    if (auto it = record.find("phone_ip"); it != record.end() && it->is_string())
        s.ip = it->get<std::string>();
    if (auto it = record.find("phone_port"); it != record.end())
        if (auto port = coerce_int(*it); port && *port >= 1 && *port <= 65535)
            s.port = *port;
    if (auto it = record.find("phone_pairings"); it != record.end())
        s.pairings = pairings_of(*it);
    return s;
}

} // namespace lumivex
