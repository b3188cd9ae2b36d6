// PhoneServer: the phone listener, a second HTTP listener beside the desk's,
// on the one address and port the operator chose for the studio network. It
// serves a paired phone its camera's page, the page's two assets and its
// event stream, and nothing else: every other path, every method but GET and
// HEAD, any body, a Host or Origin other than the configured address and
// port, and any request without a valid token get the same bare 403.
// Addresses that keep presenting bad tokens are slowed (BadTokenThrottle).
//
// It runs while phone tally is on, whether the bridge runs or not: a phone
// then shows "NOT LIVE" instead of losing its page. The desk calls apply()
// with the settings in force after every save; a change of address or port
// moves the listener. Revoking a pairing needs nothing from here: the change
// wakes every stream, and a stream whose pairing is gone says "unpaired" and
// ends.
//
// Bounds: at most MAX_STREAMS streams and MAX_CONNECTIONS connections at once
// (one more connection is closed unanswered), and the desk's per-connection
// bounds (header deadline, head size, write time-out).
//
// Ownership: one for the process, held by the WebServer (shared_ptr). Each
// listener and each stream holds what it uses. _mutex guards which listener
// is current and is taken with no other lock held; nothing is called out
// under it but the old listener's stop.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "app/event_log.h"
#include "app/status.h"
#include "config/config_store.h"
#include "config/phone_settings.h"
#include "outputs/phone/bad_token_throttle.h"
#include "util/thread_annotations.h"

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace lumivex {

class PhoneServer : public std::enable_shared_from_this<PhoneServer> {
public:
    static constexpr std::size_t MAX_STREAMS = PhoneSettings::MAX_PHONES;
    static constexpr int MAX_CONNECTIONS = 2 * static_cast<int>(MAX_STREAMS) + 32;
    // A stream sends the whole state at least this often, so a page can tell
    // a lost link from a quiet show.
    static constexpr std::chrono::milliseconds HEARTBEAT{1000};

    PhoneServer(std::shared_ptr<ConfigStore> config, std::shared_ptr<Status> status,
                std::shared_ptr<EventLog> log, std::filesystem::path web_dir);
    ~PhoneServer();

    // Listens as `settings` say: starts, moves or stops the listener; logs
    // what it did and any failure to listen.
    void apply(const PhoneSettings& settings) EXCLUDES(_mutex);
    void stop() EXCLUDES(_mutex);

    std::size_t open_streams() const noexcept { return _streams.load(); }

private:
    struct Listener;
    void _handle(const Listener& listener, const httplib::Request& req, httplib::Response& res);
    void _stream(const Listener& listener, const PhonePairing& pairing, httplib::Response& res);
    void _file(const std::string& name, const char* type, httplib::Response& res);

    std::shared_ptr<ConfigStore> _config;
    std::shared_ptr<Status> _status;
    std::shared_ptr<EventLog> _log;
    std::filesystem::path _web_dir;
    BadTokenThrottle _throttle;
    std::atomic<std::size_t> _streams{0};

    Mutex _mutex;
    std::shared_ptr<Listener> _listener GUARDED_BY(_mutex);
};

} // namespace lumivex
