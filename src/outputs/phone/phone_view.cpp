/*
 * Builds the JSON record that a phone stream sends for one camera, from a status snapshot.
 */
#include "outputs/phone/phone_view.h"

#include <algorithm>

namespace lumivex::phone {

nlohmann::ordered_json view_of(const StatusSnapshot& s, std::int64_t camera) {
    const auto has = [camera](const std::vector<std::int64_t>& list) {
        return std::find(list.begin(), list.end(), camera) != list.end();
    };
    // In manual mode the operator sets the tally: it stands without a source.
    const bool live = s.running && (s.atem_connected || s.manual_mode);
    // A camera with no entry in camera_names gets empty names.
    std::string name, short_name;
    if (auto it = s.camera_names.find(camera); it != s.camera_names.end()) {
        name = it->second.long_name;
        short_name = it->second.short_name;
    }
    // The flash colour is sent only while live and only for the flashing camera, otherwise an
    // empty string.
    const bool flashing = live && s.flash_running && s.flash_camera == camera;
    // Program and preview each hold when the camera is in the on-air or on-preview list, or is the
    // single program or preview source.
    return {
        {"camera", camera},
        {"name", name},
        {"short_name", short_name},
        {"live", live},
        {"program", live && (has(s.on_air) || s.program == camera)},
        {"preview", live && (has(s.on_preview) || s.preview == camera)},
        {"manual", live && s.manual_mode},
        {"flash", flashing ? s.flash_colour : std::string()},
    };
}

} // namespace lumivex::phone
