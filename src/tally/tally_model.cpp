/*
 * Carries out TallyModel's rules. Each mutator updates the switcher's values, the manual fields or
 * a flash override, then _changed packages a fresh view with the broadcast flag and the statistics
 * hint for TallyCore to carry out. current_raw fixes the precedence, and view turns the resulting
 * pair into the camera list. A flash runs as request_flash, then flash_phase calls, then
 * end_flash, which clears the override and the running mark.
 */
#include "tally/tally_model.h"

#include <algorithm>
#include <tuple>

namespace lumivex {

// Precedence: a red flash, then a green flash, then manual mode, then the switcher. A red flash
// blanks green entirely, while a green flash keeps the base red; for example, manual red 3 in a
// dark green phase gives {3, 0}.
std::pair<std::int64_t, std::int64_t> TallyModel::current_raw() const noexcept {
    if (_flash_override)
        return {*_flash_override, 0};
    if (_flash_preview_override)
        return {_base_red(), *_flash_preview_override};
    if (_manual_mode)
        return {_manual_program, _manual_preview};
    return {_atem_program, _atem_preview};
}

TallyView TallyModel::view(const Settings& settings) const {
    TallyView v;
    std::tie(v.red, v.green) = current_raw();
    // A manual green or a green flash is passed on even with send_preview off; for example,
    // send_preview false with _manual_preview 5 gives show_green true.
    v.show_green =
        settings.send_preview || _manual_preview != 0 || _flash_preview_override.has_value();
    const std::int64_t shown_green = v.shown_green();
    auto add = [&](std::int64_t cam, bool program) {
        if (cam == 0)
            return;
        // A camera that is both red and green gets one entry with both flags; red 2 and green 2
        // give {2, true, true}.
        auto it = std::ranges::find(v.cameras, cam, &CameraTally::camera);
        if (it == v.cameras.end())
            it = v.cameras.insert(v.cameras.end(), {cam, false, false});
        (program ? it->program : it->preview) = true;
    };
    add(v.red, true);
    add(shown_green, false);
    // The operator's overrides replace the switcher's whole picture.
    if (!_manual_mode && !_flash_override && !_flash_preview_override) {
        for (std::uint16_t cam : _atem_on_air)
            add(cam, true);
        if (v.show_green)
            for (std::uint16_t cam : _atem_on_preview)
                add(cam, false);
    }
    // Sorting once all cameras are added gives camera order whatever order they were inserted in.
    std::ranges::sort(v.cameras, {}, &CameraTally::camera);
    v.manual_mode = _manual_mode;
    v.flash_running = _flash_override.has_value() || _flash_preview_override.has_value();
    if (_flash_override)
        v.flash_colour = TallyColour::red;
    else if (_flash_preview_override)
        v.flash_colour = TallyColour::green;
    return v;
}

TallyChange TallyModel::_changed(const Settings& settings, bool broadcast,
                                 std::optional<std::int64_t> red_stats) const {
    TallyChange c;
    c.view = view(settings);
    c.broadcast = broadcast;
    c.red_stats = red_stats;
    c.atem_program = _atem_program;
    c.atem_preview = _atem_preview;
    return c;
}

TallyChange TallyModel::set_atem(std::optional<std::int64_t> program,
                                 std::optional<std::int64_t> preview, const Settings& settings,
                                 const InputSet* on_air, const InputSet* on_preview) {
    if (program)
        _atem_program = *program;
    if (preview)
        _atem_preview = *preview;
    if (on_air)
        _atem_on_air = *on_air;
    if (on_preview)
        _atem_on_preview = *on_preview;
    // A red flash owns the units' red; manual mode owns everything.
    return _changed(settings, !_manual_mode && !_flash_override);
}

TallyChange TallyModel::set_manual_red(std::int64_t cam, const Settings& settings) {
    _manual_mode = true;
    _manual_program = cam;
    // A manual red drops any manual green, and passes cam on for the airtime statistics.
    _manual_preview = 0;
    return _changed(settings, true, cam);
}

TallyChange TallyModel::set_manual_green(std::int64_t cam, const Settings& settings) {
    // Entering manual mode holds the red at the switcher's current program.
    if (!_manual_mode)
        _manual_program = _atem_program;
    _manual_mode = true;
    _manual_preview = cam;
    return _changed(settings, true);
}

TallyChange TallyModel::clear_manual_green(const Settings& settings) {
    // A green of 0 still goes through set_manual_green, so outside manual mode this enters it
    // holding the switcher's program as red.
    return set_manual_green(0, settings);
}

TallyChange TallyModel::manual_off(const Settings& settings) {
    _manual_mode = true;
    _manual_program = 0;
    _manual_preview = 0;
    return _changed(settings, true, 0);
}

TallyChange TallyModel::auto_(const Settings& settings) {
    _manual_mode = false;
    _manual_program = 0;
    _manual_preview = 0;
    return _changed(settings, true, 0);
}

TallyChange TallyModel::auto_with_atem(std::int64_t program, std::int64_t preview,
                                       const Settings& settings, const InputSet& on_air,
                                       const InputSet& on_preview) {
    _atem_program = program;
    _atem_preview = preview;
    _atem_on_air = on_air;
    _atem_on_preview = on_preview;
    // The switcher's fields are replaced before auto_ runs, so its single returned change already
    // carries the new M/E's values.
    return auto_(settings);
}

TallyModel::FlashRequest TallyModel::request_flash(TallyColour colour, const Settings& settings) {
    const bool green = colour == TallyColour::green;
    // The flashed camera is taken from manual or switcher fields, never from a flash override.
    const std::int64_t cam = green ? (_manual_mode ? _manual_preview : _atem_preview)
                                   : (_manual_mode ? _manual_program : _atem_program);
    // The range comes first: an unusable camera is refused as such even while
    // another flash runs.
    if (!settings.in_tally_range(cam))
        return {FlashRefusal::no_valid_camera, cam};
    if (_flash_active)
        return {FlashRefusal::already_running, cam};
    _flash_active = true;
    _flash_camera = cam;
    return {FlashRefusal::none, cam};
}

TallyChange TallyModel::flash_phase(TallyColour colour, std::int64_t shown,
                                    const Settings& settings) {
    (colour == TallyColour::green ? _flash_preview_override : _flash_override) = shown;
    return _changed(settings, true);
}

TallyChange TallyModel::end_flash(TallyColour colour, const Settings& settings) {
    (colour == TallyColour::green ? _flash_preview_override : _flash_override).reset();
    // Clearing the mark lets the next request_flash launch.
    _flash_active = false;
    return _changed(settings, true);
}

} // namespace lumivex
