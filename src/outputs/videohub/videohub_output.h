// VideohubOutput: the tally for the Hollyland units. It maps the tally to the
// emulated router's two routed outputs (0 PGM: the red camera, 1 PVW: the
// green where it is passed on) through the camera range and offset, and hands
// the status dump to the VideohubServer that the units connect to.
//
// Ownership: made by the bridge for its run and attached to the core; holds
// its server by shared_ptr. Lock order: _routing_lock is taken under the
// core's tally lock and before the server's locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/event_log.h"
#include "app/status.h"
#include "config/settings.h"
#include "outputs/videohub/videohub_server.h"
#include "tally/tally_output.h"
#include "util/thread_annotations.h"

namespace lumivex {

// What the router routes: the largest input it offers and the inputs on its
// two outputs.
struct VideohubRoute {
    std::int64_t inputs_top = 0;
    std::int64_t pgm = 0;
    std::int64_t pvw = 0;
    bool operator==(const VideohubRoute&) const = default;
};

class VideohubOutput : public TallyOutput, public std::enable_shared_from_this<VideohubOutput> {
public:
    // The largest input number the emulated router offers; real Videohubs have
    // at most a few hundred inputs, so this only stops runaway configurations.
    static constexpr std::int64_t MAX_ROUTED_INPUT = 9999;

    // The input number a camera is routed to; 0 for none.
    static std::int64_t mapped(std::int64_t cam, const Settings& settings) noexcept;
    static VideohubRoute route(const TallyView& tally, const Settings& settings) noexcept;
    // Whether two configurations differ in what the server listens on.
    static bool listener_differs(const Settings& a, const Settings& b) noexcept;

    VideohubOutput(Settings settings, std::shared_ptr<Status> status,
                   std::shared_ptr<EventLog> log);

    void start() override;
    void stop() noexcept override;
    std::optional<std::string> start_failure(std::chrono::milliseconds wait) override;

    void show(const TallyView& tally, bool send_now) override EXCLUDES(_routing_lock);
    void deliver() override;
    void reconfigure(const Settings& settings) override EXCLUDES(_routing_lock);

    // The server the units connect to.
    VideohubServer& server() noexcept { return *_server; }

private:
    const std::string _bind_ip;
    const std::int64_t _port;
    const std::shared_ptr<EventLog> _log;
    mutable Mutex _routing_lock;
    Settings _routing GUARDED_BY(_routing_lock);
    std::shared_ptr<VideohubServer> _server;
};

} // namespace lumivex
