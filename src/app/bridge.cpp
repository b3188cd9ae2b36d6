#include "app/bridge.h"

#include <thread>

#include "util/background.h"
#include "app/tally_commands.h"
#include "app/udp_control.h"

namespace lumivex {

namespace {

// Starts a service's thread. A thread that cannot be started is one log line,
// and the start goes on with the other services.
template <class Body>
void launch(const std::shared_ptr<EventLog>& log, const std::string& what, Body body) {
    try {
        start_detached(log, what, std::move(body));
    } catch (const std::system_error& e) {
        log->log("ERROR " + what + ": " + e.what(), "error");
    }
}

} // namespace

Bridge::Bridge(std::shared_ptr<AppState> state_, std::shared_ptr<EventLog> log_)
    : state(std::move(state_)), log(std::move(log_)) {}

Config Bridge::_checked(const std::optional<Config>& changes, const char* refusal) const {
    const Config held = state->get_config();
    Config record = changes ? with_changes(held, *changes) : held;
    if (auto problem = check_settings(record, is_local_name, held)) {
        log->log(refusal + problem->message, "error");
        throw SettingRejected(std::move(*problem));
    }
    return record;
}

bool Bridge::start(const std::optional<Config>& changes) {
    std::lock_guard lock(_lock);
    // Checked before a running bridge is stopped: a refused start changes nothing.
    Config record = _checked(changes, "Bridge not started: ");
    if (state->running()) {
        stop();
        std::this_thread::sleep_for(restart_pause);
    }
    if (changes) {
        // Saved through the state so that the record is written to the state's
        // own file once and adopted exactly as written.
        state->set_config(record, true);
    }
    {
        StatusUpdate u;
        u.running = true;
        u.atem_connected = false;
        u.hollyland_clients = 0;
        u.program = 0;
        u.preview = 0;
        u.manual_mode = false;
        u.flash_running = false;
        u.started_at = state->now();
        u.flash_colour = "";
        u.camera_names = CameraNames{}; // the new link reads them afresh
        u.units = std::vector<UnitStatus>{};
        state->update(u);
    }
    const bool atem_enabled = state->settings()->atem_enabled;

    auto hub = std::make_shared<TallyCore>(state, log);
    auto reader = atem_enabled ? std::make_shared<ATEMReader>(state, log, hub) : nullptr;
    auto control = std::make_shared<UDPControl>(state, log, commands());
    hollyland = hub;
    atem = reader;
    udp = control;

    if (!reader) {
        hub->manual_off();
        log->log("ATEM deaktiviert - Bridge laeuft im manuellen Modus", "info");
    }

    launch(log, "VideoHub thread", [hub] { hub->start(); });
    launch(log, "UDP control thread", [control] { control->run(); });
    if (reader)
        launch(log, "ATEM thread", [reader] { reader->run(); });

    if (hub->bound.wait_for(bound_wait)) {
        auto error = hub->bind_error();
        if (error && !error->empty()) {
            log->log("Bridge NOT fully started: Hollyland-VideoHub-Server konnte Port nicht "
                     "binden (" +
                         *error + "). Laeuft eine andere Instanz der App?",
                     "error");
            stop();
            return false;
        }
    }
    log->log("Bridge started", "success");
    return true;
}

void Bridge::stop() {
    std::lock_guard lock(_lock);
    if (udp)
        udp->stop();
    if (atem)
        atem->stop();
    if (hollyland)
        hollyland->stop();
    StatusUpdate u;
    u.running = false;
    u.atem_connected = false;
    u.hollyland_clients = 0;
    u.flash_running = false;
    u.flash_colour = "";
    u.units = std::vector<UnitStatus>{};
    state->update(u);
    log->log("Bridge stopped", "warn");
}

void Bridge::save_and_apply(const Config& changes) {
    std::lock_guard lock(_lock);
    Config saved = state->set_config(_checked(changes, "Configuration not saved: "), true);
    log->log("Configuration saved", "success");
    if (state->running()) {
        log->log("Applying changes: restarting bridge", "warn");
        start(saved);
    }
}

std::shared_ptr<TallyCore> Bridge::hub() const {
    std::lock_guard lock(_lock);
    return hollyland;
}

Bridge::TallyPath Bridge::tally_path() const {
    std::lock_guard lock(_lock);
    return {hollyland, atem};
}

std::shared_ptr<TallyCommands> Bridge::commands() {
    std::lock_guard lock(_lock);
    // Made on first use: the weak reference back needs this bridge in its shared_ptr.
    if (!_commands)
        _commands = std::make_shared<TallyCommands>(state, log, weak_from_this());
    return _commands;
}

} // namespace lumivex
