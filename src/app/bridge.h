// Bridge: a run of the tally path. A start builds the tally core and every
// registered service its configuration asks for (tally outputs, command
// ports, the tally source), starts them and attaches them to the core; a stop
// stops them all. A save while running restarts only the services whose own
// settings changed and hands the rest the new settings. It owns the
// operator's command service, which the web pages and every UDP command port
// share.
//
// Ownership: one Bridge for the process, held by shared_ptr. Every start
// builds new services; old ones live on until their own threads end. The
// command service holds the Bridge weakly.
//
// Lock order: _lock first (a whole start, stop or save; the services it
// stops may call back only from threads of their own);
// under it the bridge calls into the core, the services, the ConfigStore,
// AirtimeStats, Status and EventLog.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/event_log.h"
#include "app/service.h"
#include "app/status.h"
#include "app/tally_services.h"
#include "config/config_store.h"
#include "config/settings_check.h"
#include "tally/airtime_stats.h"
#include "util/thread_annotations.h"

namespace lumivex {

class TallyCommands;
class TallyCore;

// The record in force into the status: its revision and M/E, and no green
// where greens are not passed on.
void publish_config(const ConfigStore& config, Status& status);

class Bridge : public std::enable_shared_from_this<Bridge> {
public:
    Bridge(std::shared_ptr<ConfigStore> config, std::shared_ptr<Status> status,
           std::shared_ptr<AirtimeStats> stats, std::shared_ptr<EventLog> log);

    // `changes` are laid over the configuration in force (a whole record
    // replaces every known key; extra keys held stay). A record whose
    // settings no service could use is refused before anything changes: one
    // log line, and SettingRejected. Without changes the held record is
    // started, and refused the same way.
    bool start(const std::optional<Config>& changes = std::nullopt) EXCLUDES(_lock);
    void stop() EXCLUDES(_lock);
    // Saves `changes` laid over the record in force; while running, restarts
    // the services whose settings changed. Throws SettingRejected (nothing
    // saved) and the failure of the save.
    void save_and_apply(const Config& changes) EXCLUDES(_lock);

    // The core of the last start (kept after a stop), read safely against a
    // concurrent start. Callers use it without the lock.
    std::shared_ptr<TallyCore> core() const EXCLUDES(_lock);
    // A service of the current run by its registered name, if it runs.
    std::shared_ptr<Service> service(std::string_view name) const EXCLUDES(_lock);

    // The operator's commands, for the web pages and the UDP command port.
    std::shared_ptr<TallyCommands> commands() EXCLUDES(_lock);

    // The record in force into the status (its revision and M/E).
    void publish_config() const;

    const std::shared_ptr<ConfigStore> config;
    const std::shared_ptr<Status> status;
    const std::shared_ptr<AirtimeStats> stats;
    const std::shared_ptr<EventLog> log;

    // How long start waits for the services to set up, and the pause after a stop.
    std::chrono::milliseconds bound_wait{2000};
    std::chrono::milliseconds restart_pause{200};
    // How a host name in a local address is checked.
    LocalNameCheck is_local_name = resolves_to_this_machine;

private:
    struct Running {
        const ServiceRegistration* registration;
        std::shared_ptr<Service> service;
    };

    // The record that `changes` make, or the held one; a record with an
    // unusable setting is logged (after `refusal`) and thrown as SettingRejected.
    Config _checked(const std::optional<Config>& changes, const char* refusal) const;
    // Builds, attaches and starts one registered service; false when the
    // configuration has it off.
    bool _launch(const ServiceRegistration& registration, const Settings& settings) REQUIRES(_lock);
    void _halt(Running& running) REQUIRES(_lock);
    void _stop() REQUIRES(_lock);
    std::shared_ptr<TallyCommands> _commands_locked() REQUIRES(_lock);
    // The first start failure of the services started, logged; true if any.
    bool _start_failed() REQUIRES(_lock);
    // Without a source the operator drives the tally by hand.
    void _without_source() REQUIRES(_lock);
    bool _has_source() const REQUIRES(_lock);

    mutable Mutex _lock;
    std::shared_ptr<TallyCore> _core GUARDED_BY(_lock);
    std::vector<Running> _running GUARDED_BY(_lock);
    std::shared_ptr<TallyCommands> _commands GUARDED_BY(_lock);
};

} // namespace lumivex
