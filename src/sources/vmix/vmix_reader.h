// VmixReader: vMix as a tally source, through its TCP API (port 8099). It
// connects, subscribes to tally changes, asks for the current tally and the
// XML state (the inputs' names), and reports program and preview of vMix's
// main mix as input numbers to the core through its SourcePort. When vMix
// closes the connection or falls silent, the core is told it is lost and the
// reader connects again with a growing pause.
//
// Ownership: one reader per bridge run of the source, held by shared_ptr;
// run() executes on a detached thread that holds a shared_from_this(). The
// connection's state belongs to that thread alone; the lifecycle's mutex only
// hands the connection over so that stop() can end it from another thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/event_log.h"
#include "app/status.h"
#include "config/settings.h"
#include "platform/socket.h"
#include "sources/vmix/vmix_protocol.h"
#include "tally/tally_source.h"
#include "text/peer_text.h"
#include "util/service_lifecycle.h"

namespace lumivex {

class VmixReader : public TallySource, public std::enable_shared_from_this<VmixReader> {
public:
    VmixReader(Settings settings, std::shared_ptr<Status> status, std::shared_ptr<EventLog> log,
               std::shared_ptr<SourcePort> port);
    ~VmixReader() override;

    // Whether two configurations differ in what the source reads.
    static bool settings_differ(const Settings& a, const Settings& b) noexcept;

    void start() override;
    // The source's thread body.
    void run();
    void stop() noexcept override;

    // Silence after which the reader asks for the tally again, and the silence
    // after which vMix counts as gone (a live vMix answers within the first).
    std::chrono::milliseconds probe_after{5000};
    std::chrono::milliseconds lost_after{10000};
    // Pauses before reconnecting: the first, doubled after each failure up to the last.
    std::chrono::milliseconds first_retry{500};
    std::chrono::milliseconds max_retry{8000};
    std::chrono::milliseconds connect_timeout{2000};

    // One message of vMix, on the reader's thread (for tests without a socket).
    void handle(const VmixStream::Message& message);

private:
    // The connection as stop() sees it: closing it ends a wait on it at once.
    struct Connection {
        std::unique_ptr<net::TcpStream> stream;
        void close() noexcept { stream->shutdown(); }
    };

    // One connection from connect to loss; true when vMix was heard on it.
    bool _session();
    void _read_loop(net::TcpStream& stream);
    // Waits `pause` unless stopped meanwhile; false when stopped.
    bool _pause(std::chrono::milliseconds pause);
    void _connect_failed(const std::string& reason);
    void _line(std::string_view line);
    std::string _where() const;

    const Settings _settings;
    const std::shared_ptr<Status> _status;
    const std::shared_ptr<EventLog> _log;
    const std::shared_ptr<SourcePort> _port;
    ServiceLifecycle<Connection> _life;

    // The reader thread's own.
    bool _heard = false;           // vMix spoke on this connection
    bool _told_overlong = false;   // an overlong line or document was logged
    std::size_t _tally_inputs = 0; // inputs in the last tally line
    std::string _last_failure;     // the connect failure last logged
    double _last_heard = 0.0;      // wall-clock time of vMix's last bytes
    CameraNames _names;
    std::function<void(std::string_view)> _send;
    std::unique_ptr<PeerLineFolder> _unknown_lines;
};

} // namespace lumivex
