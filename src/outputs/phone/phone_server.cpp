#include "outputs/phone/phone_server.h"

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "outputs/phone/phone_pairings.h"
#include "outputs/phone/phone_view.h"
#include "platform/socket.h"
#include "util/background.h"
#include "web/bounded_http_server.h"
#include "web/web_server.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace lumivex {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

constexpr int BACKLOG = 128;

// Set on the accept thread while it disposes of a connection that got no
// thread of its own.
thread_local bool t_no_thread = false;

void close_socket(socket_t sock) {
#if defined(_WIN32)
    ::closesocket(sock);
#else
    ::close(sock);
#endif
}

// The desk's bounds per connection, and a cap on connections at once: one
// more is closed unanswered, so a crowd costs a thread each only briefly.
class PhoneHttpServer final : public web::BoundedHttpServer {
private:
    bool process_and_close_socket(socket_t sock) override {
        if (t_no_thread || _active.fetch_add(1) >= PhoneServer::MAX_CONNECTIONS) {
            if (!t_no_thread)
                _active.fetch_sub(1);
            close_socket(sock);
            return false;
        }
        bool answered = BoundedHttpServer::process_and_close_socket(sock);
        _active.fetch_sub(1);
        return answered;
    }
    std::atomic<int> _active{0};
};

// One detached thread per connection, as on the desk: streams stay open.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    ThreadPerConnection(std::shared_ptr<httplib::Server> server, std::shared_ptr<EventLog> log)
        : _server(std::move(server)), _log(std::move(log)) {}
    void enqueue(std::function<void()> fn) override {
        try {
            start_detached(_log, "Phone request", [fn, keep = _server] { fn(); });
            return;
        } catch (const std::exception&) {
            // No thread: the connection is closed at once, below.
        }
        t_no_thread = true;
        fn();
        t_no_thread = false;
    }
    void shutdown() override {}

private:
    std::shared_ptr<httplib::Server> _server;
    std::shared_ptr<EventLog> _log;
};

// A phone stream's thread gives way to the tally path on a busy machine: a
// phone a few milliseconds late is fine, a unit late is not. Failing to
// lower it changes nothing else.
void yield_to_tally_path() noexcept {
#if defined(_WIN32)
    ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#elif defined(__linux__)
    // On Linux a nice value belongs to the thread.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 5);
#endif
}

void forbid(httplib::Response& res) {
    // The same bare answer for every refusal: it tells nothing of why.
    send_bytes(res, 403, "text/plain; charset=utf-8", "Forbidden\n");
}

// "/p/{token}/{asset}": the token and the asset ("" for the page), or nothing.
std::optional<std::pair<std::string_view, std::string_view>> split_target(std::string_view target) {
    constexpr std::string_view PREFIX = "/p/";
    if (!target.starts_with(PREFIX))
        return std::nullopt;
    target.remove_prefix(PREFIX.size());
    auto slash = target.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    return std::pair{target.substr(0, slash), target.substr(slash + 1)};
}

// What the phone streams read: the newest status, taken by one thread for
// all of them. It waits a moment after a change before taking it, so that a
// cut's own thread has handed the units their dumps before any phone stream
// wakes (a cut raises the status several times; they all join one snapshot),
// and the streams never contend for the status with the tally path.
class PhoneHub {
public:
    static constexpr auto SETTLE = 2ms;

    explicit PhoneHub(std::shared_ptr<Status> status) : _status(std::move(status)) {}

    // The hub's thread body; ends within a second of `stopping`.
    void run(const std::atomic<bool>& stopping) EXCLUDES(_mutex) {
        yield_to_tally_path();
        std::uint64_t revision = 0;
        while (!stopping.load()) {
            const auto seen = _status->wait(revision, 1s);
            if (seen == revision)
                continue;
            std::this_thread::sleep_for(SETTLE);
            revision = _status->revision();
            auto snapshot = std::make_shared<const StatusSnapshot>(_status->snapshot());
            {
                Lock lock(_mutex);
                _snapshot = std::move(snapshot);
                ++_generation;
            }
            _changed.notify_all();
        }
        _changed.notify_all();
    }

    // Waits while the generation is still `seen`, at most `timeout`; the
    // newest snapshot and its generation.
    std::pair<std::shared_ptr<const StatusSnapshot>, std::uint64_t>
    wait(std::uint64_t seen, std::chrono::milliseconds timeout) EXCLUDES(_mutex) {
        Lock lock(_mutex);
        _changed.wait_for(_mutex, timeout, [&]() REQUIRES(_mutex) { return _generation != seen; });
        if (!_snapshot)
            _snapshot = std::make_shared<const StatusSnapshot>(_status->snapshot());
        return {_snapshot, _generation};
    }

private:
    std::shared_ptr<Status> _status;
    Mutex _mutex; // taken with no other lock held
    std::condition_variable_any _changed;
    std::shared_ptr<const StatusSnapshot> _snapshot GUARDED_BY(_mutex);
    std::uint64_t _generation GUARDED_BY(_mutex) = 0;
};

} // namespace

struct PhoneServer::Listener {
    std::string host;   // "ip:port", the one Host accepted
    std::string origin; // "http://ip:port"
    // On port 80 browsers leave the port out of both.
    bool default_port = false;
    PhoneSettings settings;
    std::shared_ptr<PhoneHttpServer> http;
    std::shared_ptr<PhoneHub> hub;
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
};

PhoneServer::PhoneServer(std::shared_ptr<ConfigStore> config, std::shared_ptr<Status> status,
                         std::shared_ptr<EventLog> log, std::filesystem::path web_dir)
    : _config(std::move(config)), _status(std::move(status)), _log(std::move(log)),
      _web_dir(std::move(web_dir)) {}

PhoneServer::~PhoneServer() = default;

void PhoneServer::stop() {
    std::shared_ptr<Listener> old;
    {
        Lock lock(_mutex);
        old.swap(_listener);
    }
    if (!old)
        return;
    old->stopping->store(true);
    old->http->stop();
    _log->log("Phone tally stopped", "info");
}

void PhoneServer::apply(const PhoneSettings& settings) {
    {
        Lock lock(_mutex);
        if (_listener && settings.enabled && _listener->settings.ip == settings.ip &&
            _listener->settings.port == settings.port)
            return; // listening where it should
        if (!_listener && !settings.enabled)
            return;
    }
    stop();
    if (!settings.enabled)
        return;
    auto listener = std::make_shared<Listener>();
    listener->settings = settings;
    listener->host = settings.ip + ":" + std::to_string(settings.port);
    listener->origin = "http://" + listener->host;
    listener->default_port = settings.port == 80;
    auto http = std::make_shared<PhoneHttpServer>();
    listener->http = http;
    listener->hub = std::make_shared<PhoneHub>(_status);
    std::weak_ptr<httplib::Server> weak = http;
    http->new_task_queue = [weak, log = _log] { return new ThreadPerConnection(weak.lock(), log); };
    http->set_socket_options([](socket_t sock) {
        net::make_listening_exclusive(static_cast<std::intptr_t>(sock), true);
    });
    http->set_keep_alive_max_count(1);
#if defined(_WIN32)
    http->set_idle_interval(1, 0);
#endif
    std::weak_ptr<PhoneServer> self = weak_from_this();
    std::weak_ptr<Listener> weak_listener = listener;
    // Every request is answered here, before any route: nothing else is served.
    http->set_pre_routing_handler(
        [self, weak_listener](const httplib::Request& req, httplib::Response& res) {
            auto server = self.lock();
            auto current = weak_listener.lock();
            if (server && current)
                server->_handle(*current, req, res);
            else
                forbid(res);
            return httplib::Server::HandlerResponse::Handled;
        });
    http->set_expect_100_continue_handler(
        [](const httplib::Request&, httplib::Response&) { return 403; });
    http->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("X-Frame-Options", "DENY");
        if (res.get_header_value("Content-Type") == "text/event-stream") {
            res.headers.erase("Connection");
            res.set_header("Connection", "keep-alive");
        }
    });
    http->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            res.headers.clear();
            send_bytes(res, 500, "text/plain; charset=utf-8", "Internal Server Error\n");
        });

    net::clear_socket_error();
    if (!http->bind_to_port(settings.ip, static_cast<int>(settings.port)) ||
        !http->widen_backlog(BACKLOG)) {
        std::string why = net::last_socket_error().what();
        if (!net::last_socket_error().code())
            if (auto failure = net::listen_failure(settings.ip, static_cast<int>(settings.port)))
                why = failure->what();
        _log->log("ERROR Phone tally: cannot listen on " + listener->host + " – " + why, "error");
        return;
    }
    {
        Lock lock(_mutex);
        _listener = listener;
    }
    launch_service_thread(_log, "Phone tally", [http, listener] { http->listen_after_bind(); });
    launch_service_thread(
        _log, "Phone tally status",
        [hub = listener->hub, stopping = listener->stopping] { hub->run(*stopping); });
    // A stop before the loop runs would be lost: wait for it (briefly).
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!http->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    _log->log("Phone tally listening on http://" + listener->host, "success");
}

void PhoneServer::_handle(const Listener& listener, const httplib::Request& req,
                          httplib::Response& res) {
    if (req.method != "GET" && req.method != "HEAD")
        return forbid(res);
    // No request of a phone page carries a body.
    if (req.has_header("Transfer-Encoding") ||
        (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0"))
        return forbid(res);
    // The configured address and port only: a page elsewhere that points a
    // name of its own at this address (DNS rebinding) is refused.
    const auto is = [&](const std::string& value, const std::string& expected) {
        return value == expected || (listener.default_port && value + ":80" == expected);
    };
    if (req.get_header_value_count("Host") != 1 || !is(req.get_header_value("Host"), listener.host))
        return forbid(res);
    for (std::size_t i = 0, n = req.get_header_value_count("Origin"); i < n; ++i)
        if (!is(req.get_header_value("Origin", i), listener.origin))
            return forbid(res);
    auto parts = split_target(req.target);
    if (!parts)
        return forbid(res);
    auto [token, asset] = *parts;
    if (asset != "" && asset != "phone.js" && asset != "phone.css" && asset != "events")
        return forbid(res);
    if (!_throttle.allowed(req.remote_addr))
        return forbid(res);
    auto pairing = phone::find_pairing(_config->settings()->phone.pairings, token);
    if (!pairing) {
        _throttle.failed(req.remote_addr);
        return forbid(res);
    }
    _throttle.succeeded(req.remote_addr);
    if (asset == "")
        return _file("phone.html", "text/html; charset=utf-8", res);
    if (asset == "phone.js")
        return _file("phone.js", "application/javascript; charset=utf-8", res);
    if (asset == "phone.css")
        return _file("phone.css", "text/css; charset=utf-8", res);
    _stream(listener, *pairing, res);
}

void PhoneServer::_file(const std::string& name, const char* type, httplib::Response& res) {
    std::ifstream file(_web_dir / name, std::ios::binary);
    if (!file)
        return forbid(res);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
                   "base-uri 'none'; form-action 'none'");
    send_bytes(res, 200, type, std::move(bytes));
}

void PhoneServer::_stream(const Listener& listener, const PhonePairing& pairing,
                          httplib::Response& res) {
    struct Stream {
        std::shared_ptr<ConfigStore> config;
        std::shared_ptr<Status> status;
        std::shared_ptr<PhoneServer> server;
        std::shared_ptr<std::atomic<bool>> stopping;
        std::shared_ptr<PhoneHub> hub;
        std::string id;
        std::int64_t camera = 0;
        std::uint64_t generation = 0;
        bool first = true;
        std::string last;
        std::chrono::steady_clock::time_point last_sent{};
        void seen(int open_change) {
            status->update([&](StatusFields& s) {
                auto& phone = s.phones[id];
                phone.open += open_change;
                phone.last_seen = status->now();
            });
        }
        ~Stream() {
            try {
                seen(-1);
            } catch (...) {
                // Only the desk's list misses this phone's last sighting.
            }
            server->_streams.fetch_sub(1);
        }
    };
    if (_streams.fetch_add(1) >= MAX_STREAMS) {
        _streams.fetch_sub(1);
        return send_bytes(res, 503, "text/plain; charset=utf-8", "Service Unavailable\n");
    }
    auto stream = std::make_shared<Stream>();
    stream->server = shared_from_this(); // from here on the stream's end gives its place back
    stream->config = _config;
    stream->status = _status;
    stream->stopping = listener.stopping;
    stream->hub = listener.hub;
    stream->id = pairing.id;
    stream->camera = pairing.camera;
    stream->seen(+1);
    res.status = 200;
    res.set_content_provider("text/event-stream", [stream](std::size_t, httplib::DataSink& sink) {
        if (stream->stopping->load())
            return false;
        if (stream->first)
            yield_to_tally_path();
        auto [snapshot, generation] =
            stream->hub->wait(stream->first ? ~std::uint64_t{0} : stream->generation, HEARTBEAT);
        stream->first = false;
        stream->generation = generation;
        if (stream->stopping->load())
            return false;
        const auto settings = stream->config->settings();
        const auto& pairings = settings->phone.pairings;
        bool paired = std::any_of(pairings.begin(), pairings.end(),
                                  [&](const PhonePairing& p) { return p.id == stream->id; });
        if (!paired) {
            static constexpr std::string_view UNPAIRED = "event: unpaired\ndata: {}\n\n";
            sink.write(UNPAIRED.data(), UNPAIRED.size());
            return false;
        }
        std::string text = dump_json(phone::view_of(*snapshot, stream->camera));
        const auto now = std::chrono::steady_clock::now();
        // Log lines raise the revision too: only a change, or the heartbeat, is sent.
        if (text == stream->last && now - stream->last_sent < HEARTBEAT)
            return true;
        std::string event = "data: " + text + "\n\n";
        if (!sink.write(event.data(), event.size()))
            return false; // the phone has gone
        stream->last = std::move(text);
        stream->last_sent = now;
        return true;
    });
}

} // namespace lumivex
