// TallyModel: the rules that decide which cameras show red and green tally,
// from the source's values, the operator's manual override and a flash. A
// plain value with private state, no locks and no I/O: each change returns
// what its owner must carry out (the tally to show, whether outputs need a
// fresh dump, the statistics call).
//
// Ownership: held by TallyCore, which serialises every call under its tally
// lock and passes the settings it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "tally/input_set.h"

namespace lumivex {

enum class TallyColour { red, green };

// One camera's tally: on program, on preview, or both.
struct CameraTally {
    std::int64_t camera = 0;
    bool program = false;
    bool preview = false;
    bool operator==(const CameraTally&) const = default;
};

// What the outputs and the status are to show.
struct TallyView {
    std::int64_t red = 0;    // the program camera, as the status shows it (0: none)
    std::int64_t green = 0;  // the preview camera, before the send_preview rule
    bool show_green = false; // green is passed on: send_preview, a manual green or a green flash
    // Every camera with a tally, in camera order: the red on program and the
    // green (where passed on) on preview; in automatic mode also every camera
    // the switcher shows on its program and preview outputs (keyers,
    // SuperSource, a transition), while red and green stay the buses.
    std::vector<CameraTally> cameras;
    bool manual_mode = false;
    bool flash_running = false;
    std::optional<TallyColour> flash_colour; // which tally blinks, while flash_running

    // The status field `preview`: green where it is passed on, else 0.
    std::int64_t shown_green() const noexcept { return show_green ? green : 0; }
    bool operator==(const TallyView&) const = default;
};

// The outcome of one change.
struct TallyChange {
    TallyView view;
    bool broadcast = false;                // the units must get a fresh dump
    std::optional<std::int64_t> red_stats; // the manual red camera for the airtime statistics
    std::int64_t atem_program = 0;         // the switcher's values as held after the change
    std::int64_t atem_preview = 0;
};

class TallyModel {
public:
    TallyView view(const Settings& settings) const;
    // The raw (red, green) pair that the rules give now.
    std::pair<std::int64_t, std::int64_t> current_raw() const noexcept;

    // The switcher's program and preview; an absent value leaves its field.
    // The sets, where given, are the cameras visible on its outputs.
    TallyChange set_atem(std::optional<std::int64_t> program, std::optional<std::int64_t> preview,
                         const Settings& settings, const InputSet* on_air = nullptr,
                         const InputSet* on_preview = nullptr);
    TallyChange set_manual_red(std::int64_t cam, const Settings& settings);
    TallyChange set_manual_green(std::int64_t cam, const Settings& settings);
    TallyChange clear_manual_green(const Settings& settings);
    TallyChange manual_off(const Settings& settings);
    TallyChange auto_(const Settings& settings);
    // Back to automatic mode showing the switcher's values given (another
    // M/E's): one change, as auto_ with the switcher's fields replaced.
    TallyChange auto_with_atem(std::int64_t program, std::int64_t preview,
                               const Settings& settings, const InputSet& on_air = {},
                               const InputSet& on_preview = {});

    // Flashing. A request either names the camera to blink and marks a flash
    // as running, or says why it is refused.
    enum class FlashRefusal { none, no_valid_camera, already_running };
    struct FlashRequest {
        FlashRefusal refusal = FlashRefusal::none;
        std::int64_t cam = 0;
    };
    FlashRequest request_flash(TallyColour colour, const Settings& settings);
    // The launch failed: no flash runs after all.
    void cancel_flash() noexcept { _flash_active = false; }
    // One phase: `shown` is the flashed camera in a lit phase, 0 in a dark one.
    TallyChange flash_phase(TallyColour colour, std::int64_t shown, const Settings& settings);
    // The flash is over: the tally as the other fields give it.
    TallyChange end_flash(TallyColour colour, const Settings& settings);

    std::int64_t atem_program() const noexcept { return _atem_program; }
    std::int64_t atem_preview() const noexcept { return _atem_preview; }
    bool manual_mode() const noexcept { return _manual_mode; }
    bool flash_active() const noexcept { return _flash_active; }
    // The camera a running flash blinks, 0 when none runs.
    std::int64_t flash_camera() const noexcept { return _flash_active ? _flash_camera : 0; }

private:
    TallyChange _changed(const Settings& settings, bool broadcast,
                         std::optional<std::int64_t> red_stats = std::nullopt) const;
    std::int64_t _base_red() const noexcept {
        return _manual_mode ? _manual_program : _atem_program;
    }

    std::int64_t _atem_program = 0;
    std::int64_t _atem_preview = 0;
    InputSet _atem_on_air; // cameras visible on the switcher's outputs
    InputSet _atem_on_preview;
    std::int64_t _manual_program = 0;
    std::int64_t _manual_preview = 0; // non-zero only in manual mode
    bool _manual_mode = false;
    // During a flash, the camera of the current phase (0 in a dark phase); at
    // most one of the two holds a value.
    std::optional<std::int64_t> _flash_override;
    std::optional<std::int64_t> _flash_preview_override;
    bool _flash_active = false; // launched and not yet restored
    std::int64_t _flash_camera = 0;
};

} // namespace lumivex
