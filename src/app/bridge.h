// Bridge: starts and stops the tally path's services together (the hub, the
// switcher link and the UDP command port), and applies a saved configuration.
// It owns the operator's command service, which the web pages and every UDP
// command port share.
//
// Ownership: one Bridge for the process, held by shared_ptr. Every start builds
// new services; old ones live on until their own threads end. The command
// service holds the Bridge weakly.
//
// Lock order: _lock (reentrant) first; under it the bridge calls into the hub
// (_tally_lock, _clients_lock), AppState and EventLog.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "sources/atem/atem_reader.h"
#include "config/config.h"
#include "tally/tally_core.h"
#include "app/event_log.h"
#include "config/settings_check.h"
#include "app/app_state.h"

namespace lumivex {

class TallyCommands;
class UDPControl;

class Bridge : public std::enable_shared_from_this<Bridge> {
public:
    Bridge(std::shared_ptr<AppState> state, std::shared_ptr<EventLog> log);

    // `changes` are laid over the configuration in force (a whole record
    // replaces every known key; extra keys held stay). A record whose
    // settings no service could use is refused before anything changes: one
    // log line, and SettingRejected. Without changes the held record is
    // started, and refused the same way.
    bool start(const std::optional<Config>& changes = std::nullopt);
    void stop();
    void save_and_apply(const Config& changes);

    // The hub of the last start (kept after a stop), read safely against a
    // concurrent start. Callers use the returned reference without the lock.
    std::shared_ptr<TallyCore> hub() const;

    // The hub and the switcher link of the last start, read together (the
    // link is empty when that start had none).
    struct TallyPath {
        std::shared_ptr<TallyCore> hub;
        std::shared_ptr<ATEMReader> link;
    };
    TallyPath tally_path() const;

    // The operator's commands, for the web pages and the UDP command port.
    std::shared_ptr<TallyCommands> commands();

    std::shared_ptr<AppState> state;
    std::shared_ptr<EventLog> log;

    // How long start waits for the hub to bind, and the pause after a stop.
    std::chrono::milliseconds bound_wait{2000};
    std::chrono::milliseconds restart_pause{200};
    // How a host name in a local address is checked.
    LocalNameCheck is_local_name = resolves_to_this_machine;

private:
    // The record that `changes` make, or the held one; a record with an
    // unusable setting is logged (after `refusal`) and thrown as SettingRejected.
    Config _checked(const std::optional<Config>& changes, const char* refusal) const;

    mutable std::recursive_mutex _lock;
    std::shared_ptr<TallyCore> hollyland;
    std::shared_ptr<ATEMReader> atem;
    std::shared_ptr<UDPControl> udp;
    std::shared_ptr<TallyCommands> _commands;
};

} // namespace lumivex
