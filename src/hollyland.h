// HollylandVideoHub: a Videohub router cut down to what Hollyland wireless units
// need (server half), and the rules that decide which cameras they show as red
// and green tally (tally half).
//
// Ownership: built by the Bridge for each start and held by shared_ptr; the
// accept thread, every unit thread and the flash worker hold a shared_from_this(),
// so a stopped hub lives until its last thread ends. Threads are never joined.
//
// Lock order: _tally_lock (reentrant), then _clients_lock, then the AppState lock,
// then the EventLog lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logger.h"
#include "one_shot_event.h"
#include "platform/socket.h"
#include "state.h"

namespace lumivex {

class HollylandVideoHub : public std::enable_shared_from_this<HollylandVideoHub> {
public:
    // The largest input number the emulated router offers; real Videohubs have
    // at most a few hundred inputs, so this only stops runaway configurations.
    static constexpr std::int64_t MAX_ROUTED_INPUT = 9999;

    HollylandVideoHub(std::shared_ptr<AppState> state, std::shared_ptr<EventLog> log);

    // Server half.
    void start(); // body of the accept thread
    void stop();  // never waits
    std::vector<std::int64_t> inputs() const;
    // The configured camera range (first, last) and a membership test on it,
    // for hot paths that need no list.
    std::pair<std::int64_t, std::int64_t> input_range() const;
    bool in_range(std::int64_t cam) const;
    std::int64_t mapped(std::int64_t src) const;
    std::pair<std::int64_t, std::int64_t> current_raw();
    std::string payload();
    void broadcast();
    bool running() const noexcept { return _running.load(); }
    std::optional<std::string> bind_error() const; // valid once `bound` is set
    // The port the server listens on (useful with port 0), 0 when not listening.
    int listening_port();

    // Tally half.
    void set_atem(std::optional<std::int64_t> program, std::optional<std::int64_t> preview);
    void set_manual_red(std::int64_t cam);
    void set_manual_green(std::int64_t cam);
    void clear_manual_green();
    void manual_off();
    void auto_();
    void flash_current_red();
    void flash_current_green();

    // Flash phase length; tests and benchmarks may shorten it before a flash.
    std::chrono::milliseconds flash_phase{300};

    std::shared_ptr<AppState> state;
    std::shared_ptr<EventLog> log;
    OneShotEvent bound;

    // Tally fields, guarded by _tally_lock. Other parts touch atem_program and
    // atem_preview directly, always while holding it.
    std::recursive_mutex _tally_lock;
    std::int64_t atem_program = 0;
    std::int64_t atem_preview = 0;
    std::int64_t manual_program = 0;
    std::int64_t manual_preview = 0;
    bool manual_mode = false;
    std::optional<std::int64_t> flash_override;
    std::optional<std::int64_t> flash_preview_override;

private:
    void _close_server();
    void _client_loop(std::shared_ptr<net::TcpStream> connection);
    void _push_status();
    void _flash_thread(std::int64_t cam);
    void _flash_green_thread(std::int64_t cam);
    void _flash_request(bool green);
    void _flash_run(std::int64_t cam, bool green);

    std::atomic<bool> _running{false};
    std::atomic<bool> _stopped{false}; // set by stop(), never cleared
    std::mutex _server_mutex;
    std::shared_ptr<net::TcpListener> _server;
    std::optional<std::string> _bind_error;

    std::mutex _clients_lock;
    std::vector<std::shared_ptr<net::TcpStream>> _clients;

    bool _flash_active = false; // guarded by _tally_lock
};

} // namespace lumivex
