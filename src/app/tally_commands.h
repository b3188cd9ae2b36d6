// TallyCommands: the operator's commands, written once for both front ends
// (the web pages and the UDP command port). Each command reaches the bridge,
// its core, the configuration or the statistics, and writes its own log line once; the origin
// decides the line's level and the few places where the two front ends are documented to differ,
// all in one table in tally_commands.cpp.
//
// Ownership: one per Bridge, created by it and held by shared_ptr by the web
// server's handlers and by every UDPControl. It holds the Bridge weakly, so
// neither keeps the other alive; a command that finds no bridge or no hub does
// what it can without one. No lock of its own: it reads the core once per
// command, safely against a concurrent restart, and calls it without the
// Bridge lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/event_log.h"
#include "app/status.h"
#include "config/config_store.h"
#include "tally/airtime_stats.h"
#include "tally/tally_model.h"

namespace lumivex {

class Bridge;
class TallyCore;

// Where a command came from.
enum class Origin { pages, udp };

// The outcome of saving the statistics report: the file, or the failure's text.
struct ReportOutcome {
    std::optional<std::filesystem::path> path;
    std::string error;
};

class TallyCommands {
public:
    TallyCommands(std::shared_ptr<ConfigStore> config, std::shared_ptr<Status> status,
                  std::shared_ptr<AirtimeStats> stats, std::shared_ptr<EventLog> log,
                  std::weak_ptr<Bridge> bridge);

    // Manual tally; without a core nothing happens and nothing is logged.
    void manual_red(Origin origin, std::int64_t cam);
    void manual_green(Origin origin, std::int64_t cam); // camera 0 clears the green
    void green_off(Origin origin);
    void all_off(Origin origin);
    void automatic(Origin origin);
    // The hub logs the flash's own lines, or why it refuses.
    void flash(Origin origin, TallyColour colour);

    // Selects the M/E that drives the tally (0-based; absent keeps the current
    // one, out of range is clamped), saves the configuration and returns the
    // hub to automatic mode showing the new M/E's program and preview as the
    // switcher link last saw them (0 where it saw none). Returns the index
    // selected. A failed save throws.
    std::int64_t select_me(Origin origin, std::optional<std::int64_t> index);

    // The bridge's lifecycle; `false` from start when it did not start (or
    // there is no bridge). `changes` are laid over the configuration in force.
    // A setting no service could use refuses the start before anything
    // changes: the pages get SettingRejected, the UDP port `false`.
    bool start(Origin origin, const std::optional<Config>& changes);
    void stop(Origin origin);
    // Lays `changes` over the configuration in force, saves the result and
    // restarts a running bridge with it. Throws SettingRejected for a setting
    // no service could use (nothing saved), and the failure of the save.
    void save_config(Origin origin, const Config& changes);

    void reset_statistics(Origin origin);
    // Writes the report into the Downloads folder; a failure is logged and returned.
    ReportOutcome save_statistics(Origin origin);

private:
    std::shared_ptr<Bridge> _bridge() const;
    std::shared_ptr<TallyCore> _core() const;

    std::shared_ptr<ConfigStore> _config;
    std::shared_ptr<Status> _status;
    std::shared_ptr<AirtimeStats> _stats;
    std::shared_ptr<EventLog> _log;
    std::weak_ptr<Bridge> _bridge_ref;
};

} // namespace lumivex
