/*
 * Runs the tally path. A start checks the requested record, stops any earlier run, saves and
 * publishes the record, resets the status, builds a fresh TallyCore and launches each registered
 * service against it, falling back to manual mode when no source runs. Launched services are kept
 * in _running in launch order; _halt detaches them from the core by role, and _stop halts them in
 * reverse before stopping the core and ending airtime. save_and_apply reconfigures the core in
 * place and restarts only the services whose settings_differ reports a change. Each public entry
 * point takes _lock, and the private helpers run under it.
 */
#include "app/bridge.h"

#include <algorithm>
#include <thread>

#include "app/tally_commands.h"
#include "tally/tally_core.h"
#include "tally/tally_output.h"

namespace lumivex {

Bridge::Bridge(std::shared_ptr<ConfigStore> config_, std::shared_ptr<Status> status_,
               std::shared_ptr<AirtimeStats> stats_, std::shared_ptr<EventLog> log_)
    : config(std::move(config_)), status(std::move(status_)), stats(std::move(stats_)),
      log(std::move(log_)) {}

// The changes are checked against the held record, so a refusal leaves the store as it was; the
// log line is the refusal prefix followed by the problem's message, and the problem itself is
// moved into the exception.
Config Bridge::_checked(const std::optional<Config>& changes, const char* refusal) const {
    const Config held = config->record();
    Config record = changes ? with_changes(held, *changes) : held;
    if (auto problem = check_settings(record, is_local_name, held)) {
        log->log(refusal + problem->message, "error");
        throw SettingRejected(std::move(*problem));
    }
    return record;
}

void Bridge::publish_config() const {
    lumivex::publish_config(*config, *status);
}

// Settings and revision are read from the store before the status update, so the lambda only
// copies values. The M/E is shown one-based (me_index 0 becomes 1), and the preview is zeroed when
// previews are not sent.
void publish_config(const ConfigStore& config, Status& status) {
    const auto settings = config.settings();
    const auto revision = config.revision();
    status.update([&](StatusFields& s) {
        s.config_revision = revision;
        s.active_me = settings->me_index + 1;
        if (!settings->send_preview)
            s.preview = 0;
    });
}

// The service gets the status, log, core and command service; _commands_locked is used because
// _lock is already held here. A null service means the configuration has it off, and nothing is
// recorded.
bool Bridge::_launch(const ServiceRegistration& registration, const Settings& settings) {
    auto service = registration.make(settings, {status, log, _core, _commands_locked()});
    if (!service)
        return false;
    if (registration.role == ServiceRole::output)
        _core->attach_output(std::dynamic_pointer_cast<TallyOutput>(service));
    // Recorded before start() so that a service whose start fails is still in _running, where
    // _start_failed finds it and _stop halts it.
    _running.push_back({&registration, service});
    service->start();
    return true;
}

// Stops the service first, then detaches it from the core according to its role; a role that is
// neither output nor source is only stopped.
void Bridge::_halt(Running& running) {
    running.service->stop();
    if (running.registration->role == ServiceRole::output)
        _core->detach_output(std::dynamic_pointer_cast<TallyOutput>(running.service));
    if (running.registration->role == ServiceRole::source)
        _core->detach_source();
}

// Services are asked in launch order, each with bound_wait; only the first failure is logged, and
// the services after it are not asked.
bool Bridge::_start_failed() {
    for (const auto& running : _running) {
        if (auto failure = running.service->start_failure(bound_wait)) {
            log->log(*failure, "error");
            return true;
        }
    }
    return false;
}

bool Bridge::_has_source() const {
    return std::any_of(_running.begin(), _running.end(), [](const Running& r) {
        return r.registration->role == ServiceRole::source;
    });
}

void Bridge::_without_source() {
    _core->manual_off();
    log->log("ATEM deaktiviert - Bridge laeuft im manuellen Modus", "info");
}

bool Bridge::start(const std::optional<Config>& changes) {
    Lock lock(_lock);
    // Checked before a running bridge is stopped: a refused start changes nothing.
    Config record = _checked(changes, "Bridge not started: ");
    // A running bridge is stopped and given restart_pause before the record is saved and new
    // services are built.
    if (status->running()) {
        _stop();
        std::this_thread::sleep_for(restart_pause);
    }
    if (changes) {
        // Saved through the store so that the record is written to its file
        // once and adopted exactly as written.
        config->save(record, true);
        publish_config();
    }
    const auto settings = config->settings();
    // The status starts the run fresh: connection, tally and flash fields cleared, started_at
    // taken from the status clock for the uptime.
    status->update([&](StatusFields& s) {
        s.running = true;
        s.atem_connected = false;
        s.hollyland_clients = 0;
        s.program = 0;
        s.preview = 0;
        s.manual_mode = false;
        s.flash_running = false;
        s.started_at = status->now();
        s.flash_colour.clear();
        s.flash_camera = 0;
        s.camera_names.clear(); // the new source names them afresh
        s.units.clear();
    });
    // Each start gets a new core; callers that took the old one through core() keep it until they
    // drop it.
    _core = std::make_shared<TallyCore>(*settings, status, stats, log);
    _running.clear();
    // The result of _launch is ignored: services the configuration has off are simply absent from
    // _running.
    for (const auto& registration : tally_services())
        _launch(registration, *settings);
    if (!_has_source())
        _without_source();
    // A failed start stops the whole run, so running is false again; a record saved above stays
    // saved.
    if (_start_failed()) {
        _stop();
        return false;
    }
    log->log("Bridge started", "success");
    return true;
}

void Bridge::stop() {
    Lock lock(_lock);
    _stop();
}

void Bridge::_stop() {
    // Commands first, then the source, then the outputs: what comes last
    // still reaches the units until they are dropped.
    for (auto it = _running.rbegin(); it != _running.rend(); ++it)
        _halt(*it);
    _running.clear();
    // The core is stopped only after every service is halted and detached; _core itself is kept so
    // core() still returns it.
    if (_core)
        _core->stop();
    stats->end_all(); // nothing is on air while stopped
    // Unlike a start, program, preview and camera names are left as they were.
    status->update([](StatusFields& s) {
        s.running = false;
        s.atem_connected = false;
        s.hollyland_clients = 0;
        s.flash_running = false;
        s.flash_colour.clear();
        s.flash_camera = 0;
        s.units.clear();
    });
    log->log("Bridge stopped", "warn");
}

void Bridge::save_and_apply(const Config& changes) {
    Lock lock(_lock);
    // Taken before the save, so the old and new settings can be compared service by service.
    const auto before = config->settings();
    config->save(_checked(changes, "Configuration not saved: "), true);
    publish_config();
    log->log("Configuration saved", "success");
    // When stopped, the save and publish are all that happens.
    if (!status->running() || !_core)
        return;
    const auto after = config->settings();
    std::vector<const ServiceRegistration*> changed;
    std::string names;
    for (const auto& registration : tally_services()) {
        if (registration.settings_differ(*before, *after)) {
            changed.push_back(&registration);
            // Builds the log text, e.g. "a, b" for two changed services.
            names += (names.empty() ? "" : ", ") + std::string(registration.name);
        }
    }
    // The core takes the rest at once: a green passed on or not, another
    // camera range, another M/E. Units stay connected.
    _core->reconfigure(*after);
    if (after->me_index != before->me_index)
        _core->select_me(after->me_index);
    if (changed.empty()) {
        log->log("Applying changes: no service restarted", "info");
        return;
    }
    log->log("Applying changes: restarting " + names, "warn");
    // Noted before any halt, so a source that is switched off leads to manual mode and a newly
    // enabled one puts the core back with auto_().
    const bool had_source = _has_source();
    // Every changed service stops before any starts: a source that stops after
    // another has started would detach the new source's port from the core.
    for (const auto* registration : changed) {
        auto it = std::find_if(_running.begin(), _running.end(),
                               [&](const Running& r) { return r.registration == registration; });
        // A changed service that was off has nothing to halt; launching it may likewise produce
        // nothing if it is now off.
        if (it != _running.end()) {
            _halt(*it);
            _running.erase(it);
        }
    }
    for (const auto* registration : changed)
        _launch(*registration, *after);
    if (had_source && !_has_source())
        _without_source();
    else if (!had_source && _has_source())
        _core->auto_();
    // A failure here stops the whole run; the new record stays saved and nothing is returned to
    // the caller.
    if (_start_failed())
        _stop();
}

std::shared_ptr<TallyCore> Bridge::core() const {
    Lock lock(_lock);
    return _core;
}

std::shared_ptr<Service> Bridge::service(std::string_view name) const {
    Lock lock(_lock);
    // Searched in launch order; the first service with that name is returned.
    for (const auto& running : _running)
        if (running.registration->name == name)
            return running.service;
    return nullptr;
}

std::shared_ptr<TallyCommands> Bridge::commands() {
    Lock lock(_lock);
    return _commands_locked();
}

std::shared_ptr<TallyCommands> Bridge::_commands_locked() {
    // Made on first use: the weak reference back needs this bridge in its shared_ptr.
    if (!_commands)
        _commands = std::make_shared<TallyCommands>(config, status, stats, log, weak_from_this());
    return _commands;
}

} // namespace lumivex
