// Settings: the configuration in force as typed values, parsed once from a
// normalised record whenever the record changes. The services read these;
// the JSON record itself (with any extra keys) stays at the file and HTTP
// edges. A plain value: copied freely, shared as shared_ptr<const Settings>.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/phone_settings.h"
#include "config/tsl_settings.h"

namespace lumivex {

// An address setting as configured. Normalisation lets any JSON value
// through; a value that is not text keeps its JSON text here, and `is_text`
// tells the services that must refuse it.
struct AddressSetting {
    std::string text;
    bool is_text = true;
    bool operator==(const AddressSetting&) const = default;
};

struct Settings {
    bool atem_enabled = true;
    AddressSetting atem_ip{"192.168.0.41"};
    std::int64_t atem_port = 9910;
    AddressSetting atem_local_ip{"192.168.0.51"};
    AddressSetting hollyland_bind_ip{"192.168.0.11"};
    std::int64_t videohub_port = 9990;
    bool udp_control_enabled = false;
    AddressSetting udp_control_bind_ip{"127.0.0.1"};
    std::int64_t udp_control_port = 8766;
    int me_index = 0;
    std::int64_t input_first = 1;
    std::int64_t input_last = 16;
    std::int64_t input_offset = 0;
    bool send_preview = false;
    std::int64_t atem_stat_input_first = 1;
    std::int64_t atem_stat_input_last = 21;
    // The five page settings are served from the record; nothing here reads them.
    TslSettings tsl;
    // The one tally source that runs: "atem" (the switcher link), "vmix" or "obs".
    std::string tally_source = "atem";
    AddressSetting vmix_ip{"127.0.0.1"};
    std::int64_t vmix_port = 8099;
    AddressSetting obs_ip{"127.0.0.1"};
    std::int64_t obs_port = 4455;
    std::string obs_password; // never logged nor served: the pages see only whether it is set
    std::vector<std::string> obs_cameras; // camera N is the OBS source named obs_cameras[N-1]
    PhoneSettings phone;

    // The typed view of a record. A normalised record fills every field; a key
    // that is missing or of another type keeps its default.
    static Settings from(const Config& record);

    // Whether a camera lies in the tally range (input_first to input_last).
    bool in_tally_range(std::int64_t cam) const noexcept {
        return cam >= input_first && cam <= input_last;
    }
    // Whether a switcher source counts for the per-M/E statistics.
    bool in_stat_range(std::int64_t src) const noexcept {
        return src >= atem_stat_input_first && src <= atem_stat_input_last;
    }

    bool operator==(const Settings&) const = default;
};

} // namespace lumivex
