// ObsReader: OBS Studio as a tally source, through obs-websocket 5 (built
// into OBS 28 and later, port 4455). It connects, greets with Identify (with
// the password's answer when OBS asks for one), subscribes to the events that
// move tally, reads studio mode, the program and preview scenes and the items
// of every scene they show, and reports the cameras of the desk's table that
// are visible: on air in the program scene, on preview in the preview scene
// (studio mode only). When OBS goes away the core is told it is lost and the
// reader connects again with a growing pause; a refused password waits for
// new settings (or a long pause) instead.
//
// Ownership: one reader per bridge run of the source, held by shared_ptr;
// run() executes on a detached thread that holds a shared_from_this(). The
// connection (Boost.Beast, kept out of this header) belongs to that thread
// alone; stop() only clears the lifecycle's flag, which the thread checks at
// least every 100 ms.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/event_log.h"
#include "app/status.h"
#include "config/settings.h"
#include "sources/obs/obs_protocol.h"
#include "tally/tally_source.h"
#include "util/service_lifecycle.h"

namespace lumivex {

class ObsReader : public TallySource, public std::enable_shared_from_this<ObsReader> {
public:
    ObsReader(Settings settings, std::shared_ptr<Status> status, std::shared_ptr<EventLog> log,
              std::shared_ptr<SourcePort> port);
    ~ObsReader() override;

    static bool settings_differ(const Settings& a, const Settings& b) noexcept;

    void start() override;
    void run();
    void stop() noexcept override;

    // Largest message taken from OBS: a big show's item list is some tens of KB.
    static constexpr std::size_t MAX_MESSAGE = 1024 * 1024;

    // Pauses before reconnecting: the first, doubled after each failure up to
    // the last; after a refused password, the long one.
    std::chrono::milliseconds first_retry{500};
    std::chrono::milliseconds max_retry{8000};
    std::chrono::milliseconds auth_retry{60000};
    std::chrono::milliseconds connect_timeout{3000};
    // Silence after which OBS is pinged, and after which it counts as gone.
    std::chrono::milliseconds probe_after{5000};
    std::chrono::milliseconds lost_after{10000};

    // One text message of OBS after Identified (for tests without a socket);
    // what it asks to send goes to the returned list.
    std::vector<std::string> handle(const std::string& text);

    struct Link; // the connection, in the source file

private:
    struct Nothing {
        void close() noexcept {}
    };
    enum class Outcome { lost, never_spoke, refused };

    Outcome _session();
    bool _pause(std::chrono::milliseconds pause);
    void _failed(const std::string& reason, const char* level = "warn");
    std::string _where() const;
    // The greeting up to Identified; an empty answer on success, else why not.
    std::optional<std::string> _identify(Link& link, Outcome& outcome);
    void _event(const std::string& type, const nlohmann::ordered_json& data);
    void _response(const std::string& type, const std::string& id, bool ok,
                   const nlohmann::ordered_json& data);
    void _request(const std::string& type, const std::string& id,
                  nlohmann::ordered_json data = nlohmann::ordered_json::object());
    void _read_scene(const std::string& scene, bool group);
    void _update();

    const Settings _settings;
    const std::shared_ptr<Status> _status;
    const std::shared_ptr<EventLog> _log;
    const std::shared_ptr<SourcePort> _port;
    ServiceLifecycle<Nothing> _life;

    // The reader thread's own.
    std::string _last_failure;
    double _last_heard = 0.0;
    bool _told_garbage = false; // logged once per run, whatever the connections
    bool _told_too_big = false;
    bool _studio = false;
    std::optional<std::string> _program_scene;
    std::optional<std::string> _preview_scene;
    ObsScenes _scenes;
    std::set<std::string> _asked;  // item lists asked for, not yet answered
    std::set<std::string> _groups; // names known to be groups (read with their own request)
    std::vector<std::string> _outbox;
    std::optional<std::pair<ObsCameras, ObsCameras>> _reported;
    std::uint64_t _next_id = 1;
};

} // namespace lumivex
