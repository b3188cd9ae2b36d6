// TallyCore: the hub of one bridge run. It joins the tally rules
// (TallyModel) and the Videohub server that the units connect to. Each tally
// operation changes the model under the tally lock, writes the outcome into
// the status and the airtime statistics, and puts the units' dump into their
// slots; once the lock is free, the server sends it to every unit that takes
// it without waiting and leaves the rest to the units' writers. Nothing here
// waits for a unit.
//
// Ownership: built by the Bridge for each start and held by shared_ptr; the
// accept thread runs start(), the flash worker holds a shared_from_this(), and
// the server's own threads keep the server alive. Threads are never joined.
//
// Lock order: _tally_lock, then the server's locks, then the AppState lock,
// then the EventLog lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/event_log.h"
#include "util/one_shot_event.h"
#include "app/app_state.h"
#include "tally/tally_model.h"
#include "outputs/videohub/videohub_server.h"

namespace lumivex {

class TallyCore : public std::enable_shared_from_this<TallyCore> {
public:
    TallyCore(std::shared_ptr<AppState> state, std::shared_ptr<EventLog> log);

    std::shared_ptr<AppState> state;
    std::shared_ptr<EventLog> log;

private:
    std::shared_ptr<VideohubServer> _server;

public:
    // Set once the server listens, has failed to set up, or was found stopped.
    OneShotEvent& bound;

    // Server.
    void start(); // body of the accept thread
    void stop();  // never waits
    bool running() const noexcept { return _server->running(); }
    std::optional<std::string> bind_error() const; // valid once `bound` is set
    // The port the server listens on (useful with port 0), 0 when not listening.
    int listening_port() const;

    // The status dump the units are to show now.
    std::string payload() const;
    // Sends every unit the current dump.
    void broadcast();

    // Tally operations. set_atem returns the switcher's program and preview
    // as held after the change, for the link's log line.
    std::pair<std::int64_t, std::int64_t> set_atem(std::optional<std::int64_t> program,
                                                   std::optional<std::int64_t> preview);
    void set_manual_red(std::int64_t cam);
    void set_manual_green(std::int64_t cam);
    void clear_manual_green();
    void manual_off();
    void auto_();
    void flash_current_red();
    void flash_current_green();
    // Back to automatic mode with the switcher's values of another M/E, in
    // one change (one status push, one dump). Returns the switcher's program
    // and preview as held after it, for the M/E line.
    std::pair<std::int64_t, std::int64_t> auto_with_atem(std::int64_t program,
                                                         std::int64_t preview);

    // A copy of the tally rules' state, taken under the tally lock.
    TallyModel tally() const;

    // Flash phase length; tests and benchmarks may shorten it before a flash.
    std::chrono::milliseconds flash_phase{300};

private:
    // Carries out a change: statistics, status, and the units' dump. Under _tally_lock.
    void _apply(const TallyChange& change);
    // Runs `op` on the model under the tally lock, carries out its change, and
    // then sends the dump with the lock free again.
    template <class Op> TallyChange _change(Op op);
    void _flash_request(TallyColour colour);
    void _flash_run(TallyColour colour, std::int64_t cam);

    mutable std::mutex _tally_lock; // the model never calls out, so nothing re-enters
    TallyModel _model;
};

} // namespace lumivex
