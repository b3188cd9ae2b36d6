#include "app/tally_commands.h"

#include <algorithm>

#include "sources/atem/atem_reader.h"
#include "app/bridge.h"
#include "tally/tally_core.h"
#include "report/pdf_export.h"
#include "version.h"

namespace lumivex {

namespace {

// What differs between the two front ends, and nothing else.
struct OriginRules {
    // The level of every command's own line.
    const char* level;
    // The end of the M/E line ("M/E 1 → M/E 2{suffix}").
    const char* me_suffix;
    // The M/E change saves the whole record before holding it (a failed save
    // leaves the old M/E), or holds the new index first (it stays held).
    bool me_saves_before_holding;
    // A flash without a hub is refused with a warning, or ignored.
    bool warns_flash_without_hub;
    // A start refused for a setting reaches the caller (to answer it), or
    // ends with the bridge's own log line.
    bool passes_on_refusal;
};

constexpr OriginRules PAGES{"success", " via dropdown", true, true, true};
constexpr OriginRules UDP{"udp", ", ATEM mode", false, false, false};

const OriginRules& rules(Origin origin) {
    return origin == Origin::pages ? PAGES : UDP;
}

} // namespace

TallyCommands::TallyCommands(std::shared_ptr<AppState> state, std::shared_ptr<EventLog> log,
                             std::weak_ptr<Bridge> bridge)
    : _state(std::move(state)), _log(std::move(log)), _bridge_ref(std::move(bridge)) {}

std::shared_ptr<Bridge> TallyCommands::_bridge() const {
    return _bridge_ref.lock();
}

std::shared_ptr<TallyCore> TallyCommands::_hub() const {
    auto bridge = _bridge();
    return bridge ? bridge->hub() : nullptr;
}

void TallyCommands::manual_red(Origin origin, std::int64_t cam) {
    auto hub = _hub();
    if (!hub)
        return;
    hub->set_manual_red(cam);
    _log->log("Manual red → camera " + std::to_string(cam), rules(origin).level);
}

void TallyCommands::manual_green(Origin origin, std::int64_t cam) {
    if (cam == 0)
        return green_off(origin);
    auto hub = _hub();
    if (!hub)
        return;
    hub->set_manual_green(cam);
    _log->log("Manual green → camera " + std::to_string(cam), rules(origin).level);
}

void TallyCommands::green_off(Origin origin) {
    auto hub = _hub();
    if (!hub)
        return;
    hub->clear_manual_green();
    _log->log("Manual green OFF", rules(origin).level);
}

void TallyCommands::all_off(Origin origin) {
    auto hub = _hub();
    if (!hub)
        return;
    hub->manual_off();
    _log->log("Manual OFF", rules(origin).level);
}

void TallyCommands::automatic(Origin origin) {
    auto hub = _hub();
    if (!hub)
        return;
    hub->auto_();
    _log->log("Back to ATEM mode", rules(origin).level);
}

void TallyCommands::flash(Origin origin, TallyColour colour) {
    const bool green = colour == TallyColour::green;
    if (auto hub = _hub()) {
        green ? hub->flash_current_green() : hub->flash_current_red();
    } else if (rules(origin).warns_flash_without_hub) {
        _log->log(green ? "Green tally flash not possible: bridge not running"
                        : "Red tally flash not possible: bridge not running",
                  "warn");
    }
}

std::int64_t TallyCommands::select_me(Origin origin, std::optional<std::int64_t> requested) {
    const OriginRules& how = rules(origin);
    const std::int64_t old = _state->settings()->me_index;
    const std::int64_t index = std::clamp<std::int64_t>(requested.value_or(old), 0, 3);
    if (how.me_saves_before_holding) {
        Config cfg = _state->get_config();
        cfg["me_index"] = index;
        _state->set_config(cfg, true);
    } else {
        _state->set_me(index, true);
    }
    _log->log("M/E " + std::to_string(old + 1) + " → M/E " + std::to_string(index + 1) +
                  how.me_suffix,
              how.level);
    // The units show the new M/E's tally at once, as the switcher link last
    // saw it, and the link goes on from there; without a link there is none.
    auto bridge = _bridge();
    auto path = bridge ? bridge->tally_path() : Bridge::TallyPath{};
    if (path.link) {
        path.link->show_configured_me();
    } else if (path.hub) {
        const auto [red, green] = path.hub->auto_with_atem(0, 0);
        _log->log(
            me_tally_line(static_cast<int>(index), red, green, _state->settings()->send_preview),
            "info");
    }
    return index;
}

bool TallyCommands::start(Origin origin, const std::optional<Config>& changes) {
    auto bridge = _bridge();
    if (!bridge)
        return false;
    try {
        return bridge->start(changes); // the bridge logs its own lines
    } catch (const SettingRejected&) {
        if (rules(origin).passes_on_refusal)
            throw;
        return false; // logged by the bridge; nothing changed
    }
}

void TallyCommands::stop(Origin) {
    if (auto bridge = _bridge())
        bridge->stop();
}

void TallyCommands::save_config(Origin, const Config& changes) {
    if (auto bridge = _bridge())
        bridge->save_and_apply(changes);
}

void TallyCommands::reset_statistics(Origin origin) {
    _state->reset_red_stats();
    _log->log("Red tally statistics reset", rules(origin).level);
}

ReportOutcome TallyCommands::save_statistics(Origin origin) {
    ReportOutcome outcome;
    try {
        outcome.path = pdf::save_stats_pdf(to_json(_state->stats_snapshot()), VERSION);
    } catch (const std::exception& e) {
        outcome.error = e.what();
        _log->log("Statistik-PDF konnte nicht gespeichert werden: " + outcome.error, "error");
        return outcome;
    }
    _log->log("Produktionsstatistik gespeichert: " + outcome.path->string(), rules(origin).level);
    return outcome;
}

} // namespace lumivex
