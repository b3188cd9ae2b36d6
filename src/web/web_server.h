// WebServer: the operator's way in. Serves the pages, the status routes, the
// live event stream and the control routes on 127.0.0.1, one detached thread
// per request. It reads shared data only through ConfigStore, Status,
// AirtimeStats and EventLog, and reaches the tally path only through the
// Bridge's command service (and the Bridge itself for quitting). Its one lock,
// _server_mutex, guards the current HTTP server object (run() replaces it when
// it has to listen anew while shutdown() reads it from another thread); it is
// taken with no other lock held and nothing is called under it. The open event
// streams keep their own table (EventStreams).
//
// On standard output it writes one line when the pages listen (the version
// and the desk's address) and one when the process quits.
//
// Ownership: created once by main, lives until the process ends (shutdown()
// ends it with _Exit). The HTTP server is shared with its request threads, so
// it outlives any stream that is still being written.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bridge.h"
#include "app/event_log.h"
#include "app/status.h"
#include "config/config_store.h"
#include "tally/airtime_stats.h"
#include "util/thread_annotations.h"
#include "version.h"
#include "web/event_streams.h"

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace lumivex {

namespace web {
class BoundedHttpServer;
}
class PhoneServer;
class PhonePairings;

class WebServer {
public:
    static constexpr int FIRST_PORT = 8765;
    static constexpr int PORT_COUNT = 20;
    // The listen queue, as the units' port has it: a burst of page and
    // show-control connections waits there instead of the kernel's retry.
    static constexpr int BACKLOG = 512;
    // Events carry at most this many of the newest log entries.
    static constexpr std::size_t EVENT_LOG_WINDOW = 180;
    // Far above any request of the pages or of show control.
    static constexpr std::size_t MAX_BODY_BYTES = 1 << 20;

    // Reads the configuration, status, statistics and log that `bridge` holds.
    WebServer(std::shared_ptr<Bridge> bridge, std::filesystem::path resources_dir);
    ~WebServer();

    // Chooses the port, opens the browser and serves until shutdown().
    // Throws StartupError when every port is taken, std::system_error when a
    // port cannot be bound for another reason.
    void run();
    // Waits 0.4 s, stops the server and ends the process with exit code 0.
    // Open event streams first send what was logged before the call (waited
    // for at most QUIT_FLUSH beyond the 0.4 s).
    [[noreturn]] void shutdown();
    static constexpr std::chrono::milliseconds QUIT_DELAY{400};
    static constexpr std::chrono::milliseconds QUIT_FLUSH{500};
    std::vector<std::string> local_ips() const;

    // The chosen port; 0 until run() has bound one.
    int port() const noexcept { return _port.load(); }

    std::shared_ptr<Bridge> bridge;
    std::shared_ptr<ConfigStore> config;
    std::shared_ptr<Status> status;
    std::shared_ptr<AirtimeStats> stats;
    std::shared_ptr<EventLog> log;
    std::filesystem::path resources_dir;
    std::filesystem::path web_dir;
    // Phone tally: the listener for the studio network and the pairings.
    std::shared_ptr<PhoneServer> phones;
    std::shared_ptr<PhonePairings> pairings;

private:
    friend class Handler;
    std::shared_ptr<web::BoundedHttpServer> _make_server();
    void _guard_requests(web::BoundedHttpServer& srv);
    void _add_routes(web::BoundedHttpServer& srv);
    // The first free port from FIRST_PORT on, bound; its URL. Throws
    // StartupError when every port is taken.
    std::string _bind_first_free_port();
    // Serves until shutdown(); listens again when accepting fails.
    [[noreturn]] void _serve(const std::string& url);
    bool _request_allowed(const httplib::Request& req) const;
    // Answers a request that is not served at all (busy, method, length,
    // Host or Origin); false when it may go on to its route.
    bool _refuse(const httplib::Request& req, httplib::Response& res) const;

    Mutex _server_mutex;
    std::shared_ptr<httplib::Server> server GUARDED_BY(_server_mutex);
    std::atomic<int> _port{0};
    // Set once shutdown begins.
    std::shared_ptr<std::atomic<bool>> _stopping = std::make_shared<std::atomic<bool>>(false);
    // The open event streams; on quitting each sends the last lines, then ends.
    std::shared_ptr<EventStreams> _streams = std::make_shared<EventStreams>();
};

// One request on its own thread: the GET and POST dispatch and their helpers.
class Handler {
public:
    Handler(WebServer& server, const httplib::Request& req, httplib::Response& res);

    void do_GET();
    void do_POST();

    void send_json(const nlohmann::ordered_json& record,
                   std::function<void()> after_sent = nullptr);
    void static_(const std::string& name, const std::string& content_type);
    // The request record; throws web::BadRequest when the body is unusable.
    nlohmann::ordered_json read_body();

private:
    void _events();
    void _post_quit();
    void _post_command(std::string_view path, nlohmann::ordered_json body);
    // The desk's phone routes (phone_routes.cpp); false for another path.
    bool _phone_get(std::string_view path);
    bool _phone_post(std::string_view path, const nlohmann::ordered_json& body);

    WebServer& _server;
    const httplib::Request& _request;
    httplib::Response& _response;
};

// Sends `body` with its exact bytes and byte length (never compressed).
void send_bytes(httplib::Response& res, int status, const std::string& content_type,
                std::string body, std::function<void()> after_sent = nullptr);

// JSON text as every answer writes it: compact, non-ASCII raw, invalid UTF-8 replaced.
std::string dump_json(const nlohmann::ordered_json& value);

} // namespace lumivex
