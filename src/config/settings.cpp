/*
 * Reads a record into typed Settings key by key. Each helper leaves the field's default in place
 * when the key is missing or unreadable, so a partly filled or unnormalised record still yields a
 * whole Settings. The TSL and phone parts come from their own from() functions, which follow the
 * same rule.
 */
#include "config/settings.h"

#include <algorithm>

namespace lumivex {

namespace {

// Ranges are not checked here: any value coerce_int accepts is taken as it stands.
void read_int(const Config& record, const char* key, std::int64_t& out) {
    auto it = record.find(key);
    if (it == record.end())
        return;
    if (auto value = coerce_int(*it))
        out = *value;
}

void read_bool(const Config& record, const char* key, bool& out) {
    auto it = record.find(key);
    if (it != record.end() && it->is_boolean())
        out = it->get<bool>();
}

// A value that is not text is kept as its compact JSON text with is_text false, e.g. the number 5
// gives "5", so the services can refuse it and still show what was configured.
void read_address(const Config& record, const char* key, AddressSetting& out) {
    auto it = record.find(key);
    if (it == record.end())
        return;
    out.is_text = it->is_string();
    out.text = out.is_text ? it->get<std::string>() : it->dump(-1, ' ', false);
}

} // namespace

Settings Settings::from(const Config& record) {
    Settings s;
    if (!record.is_object())
        return s;
    read_bool(record, "atem_enabled", s.atem_enabled);
    read_address(record, "atem_ip", s.atem_ip);
    read_int(record, "atem_port", s.atem_port);
    read_address(record, "atem_local_ip", s.atem_local_ip);
    read_address(record, "hollyland_bind_ip", s.hollyland_bind_ip);
    read_int(record, "videohub_port", s.videohub_port);
    read_bool(record, "udp_control_enabled", s.udp_control_enabled);
    read_address(record, "udp_control_bind_ip", s.udp_control_bind_ip);
    read_int(record, "udp_control_port", s.udp_control_port);
    // Read through a 64-bit value starting from the default, then clamped to 0 to 3, e.g. 7 gives
    // 3 and -2 gives 0.
    std::int64_t me = s.me_index;
    read_int(record, "me_index", me);
    s.me_index = static_cast<int>(std::clamp<std::int64_t>(me, 0, 3));
    read_int(record, "input_first", s.input_first);
    read_int(record, "input_last", s.input_last);
    read_int(record, "input_offset", s.input_offset);
    read_bool(record, "send_preview", s.send_preview);
    read_int(record, "atem_stat_input_first", s.atem_stat_input_first);
    read_int(record, "atem_stat_input_last", s.atem_stat_input_last);
    s.tsl = TslSettings::from(record);
    if (auto it = record.find("tally_source"); it != record.end() && it->is_string())
        s.tally_source = it->get<std::string>();
    read_address(record, "vmix_ip", s.vmix_ip);
    read_int(record, "vmix_port", s.vmix_port);
    read_address(record, "obs_ip", s.obs_ip);
    read_int(record, "obs_port", s.obs_port);
    if (auto it = record.find("obs_password"); it != record.end() && it->is_string())
        s.obs_password = it->get<std::string>();
    if (auto it = record.find("obs_cameras"); it != record.end() && it->is_array())
        for (const auto& name : *it)
            s.obs_cameras.push_back(name.is_string() ? name.get<std::string>() : std::string());
    s.phone = PhoneSettings::from(record);
    return s;
}

} // namespace lumivex
