#include "app/tally_commands.h"

#include <algorithm>

#include "app/bridge.h"
#include "report/pdf_export.h"
#include "tally/tally_core.h"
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
    // A flash without a core is refused with a warning, or ignored.
    bool warns_flash_without_core;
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

TallyCommands::TallyCommands(std::shared_ptr<ConfigStore> config, std::shared_ptr<Status> status,
                             std::shared_ptr<AirtimeStats> stats, std::shared_ptr<EventLog> log,
                             std::weak_ptr<Bridge> bridge)
    : _config(std::move(config)), _status(std::move(status)), _stats(std::move(stats)),
      _log(std::move(log)), _bridge_ref(std::move(bridge)) {}

std::shared_ptr<Bridge> TallyCommands::_bridge() const {
    return _bridge_ref.lock();
}

std::shared_ptr<TallyCore> TallyCommands::_core() const {
    auto bridge = _bridge();
    return bridge ? bridge->core() : nullptr;
}

void TallyCommands::manual_red(Origin origin, std::int64_t cam) {
    auto core = _core();
    if (!core)
        return;
    core->set_manual_red(cam);
    _log->log("Manual red → camera " + std::to_string(cam), rules(origin).level);
}

void TallyCommands::manual_green(Origin origin, std::int64_t cam) {
    if (cam == 0)
        return green_off(origin);
    auto core = _core();
    if (!core)
        return;
    core->set_manual_green(cam);
    _log->log("Manual green → camera " + std::to_string(cam), rules(origin).level);
}

void TallyCommands::green_off(Origin origin) {
    auto core = _core();
    if (!core)
        return;
    core->clear_manual_green();
    _log->log("Manual green OFF", rules(origin).level);
}

void TallyCommands::all_off(Origin origin) {
    auto core = _core();
    if (!core)
        return;
    core->manual_off();
    _log->log("Manual OFF", rules(origin).level);
}

void TallyCommands::automatic(Origin origin) {
    auto core = _core();
    if (!core)
        return;
    core->auto_();
    _log->log("Back to ATEM mode", rules(origin).level);
}

void TallyCommands::flash(Origin origin, TallyColour colour) {
    const bool green = colour == TallyColour::green;
    if (auto core = _core()) {
        green ? core->flash_current_green() : core->flash_current_red();
    } else if (rules(origin).warns_flash_without_core) {
        _log->log(green ? "Green tally flash not possible: bridge not running"
                        : "Red tally flash not possible: bridge not running",
                  "warn");
    }
}

std::int64_t TallyCommands::select_me(Origin origin, std::optional<std::int64_t> requested) {
    const OriginRules& how = rules(origin);
    const std::int64_t old = _config->settings()->me_index;
    const std::int64_t index = std::clamp<std::int64_t>(requested.value_or(old), 0, 3);
    auto bridge = _bridge();
    try {
        if (how.me_saves_before_holding) {
            Config cfg = _config->record();
            cfg["me_index"] = index;
            _config->save(cfg, true);
        } else {
            _config->set_me(index, true);
        }
    } catch (...) {
        // A held index shows even when its write failed.
        publish_config(*_config, *_status);
        throw;
    }
    publish_config(*_config, *_status);
    _log->log("M/E " + std::to_string(old + 1) + " → M/E " + std::to_string(index + 1) +
                  how.me_suffix,
              how.level);
    // The units show the new M/E's tally at once, as the source last
    // reported it, and the core goes on from there.
    if (auto core = bridge ? bridge->core() : nullptr)
        core->select_me(static_cast<int>(index));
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
    _stats->reset();
    _log->log("Red tally statistics reset", rules(origin).level);
}

ReportOutcome TallyCommands::save_statistics(Origin origin) {
    ReportOutcome outcome;
    try {
        outcome.path = pdf::save_stats_pdf(to_json(_stats->snapshot()), VERSION);
    } catch (const std::exception& e) {
        outcome.error = e.what();
        _log->log("Statistik-PDF konnte nicht gespeichert werden: " + outcome.error, "error");
        return outcome;
    }
    _log->log("Produktionsstatistik gespeichert: " + outcome.path->string(), rules(origin).level);
    return outcome;
}

} // namespace lumivex
