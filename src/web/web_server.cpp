#include "web/web_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <httplib.h>

#include "app/bridge.h"
#include "outputs/phone/phone_pairings.h"
#include "outputs/phone/phone_server.h"
#include "platform/crash_log.h"
#include "platform/os.h"
#include "platform/socket.h"
#include "util/background.h"
#include "web/bounded_http_server.h"
#include "web/request_body.h"

namespace lumivex {

#if defined(_WIN32)
static_assert(CPPHTTPLIB_LISTEN_BACKLOG == WebServer::BACKLOG,
              "the library's own listen must give the web port its full queue");
#endif

namespace {

using namespace std::chrono_literals;

// Set on the accept thread while it answers a connection that could get no
// thread of its own: the pre-routing handler then refuses the request at once.
thread_local bool t_refusing = false;

// Pause after such a refusal, so that a lasting shortage does not spin the loop.
constexpr auto REFUSE_PAUSE = 100ms;

// One detached thread per connection: open event streams must never starve
// other requests, as a fixed pool would. Each thread keeps the server alive.
class DetachedThreadQueue : public httplib::TaskQueue {
public:
    DetachedThreadQueue(std::shared_ptr<httplib::Server> server, std::shared_ptr<EventLog> log)
        : _server(std::move(server)), _log(std::move(log)) {}

    void enqueue(std::function<void()> fn) override {
        try {
            start_detached(_log, "Web request", [fn, keep = _server] { fn(); });
            _refusing = false;
            return;
        } catch (const std::exception& e) {
            // No thread (or no memory for one): that connection is refused on
            // the accept thread, the shortage is logged once while it lasts,
            // and accepting goes on after a short pause.
            try {
                if (!_refusing && _log)
                    _log->log(std::string("Web request refused: ") + e.what(), "error");
            } catch (const std::exception&) {
                // No memory even for the line: the refusal below still happens.
            }
        }
        _refusing = true;
        t_refusing = true;
        try {
            fn();
        } catch (...) {
            report_thread_failure(_log.get(), "Web request");
        }
        t_refusing = false;
        std::this_thread::sleep_for(REFUSE_PAUSE);
    }
    // Never waits: quitting must not depend on open event streams.
    void shutdown() override {}

private:
    std::shared_ptr<httplib::Server> _server;
    std::shared_ptr<EventLog> _log;
    bool _refusing = false; // only the accept thread enqueues
};

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// "127.0.0.1" or "localhost", with any port or none.
bool is_loopback_host(std::string_view host) {
    for (std::string_view name : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
        if (host.size() < name.size() || !iequals(host.substr(0, name.size()), name))
            continue;
        std::string_view rest = host.substr(name.size());
        if (rest.empty())
            return true;
        if (rest.front() != ':')
            continue;
        rest.remove_prefix(1);
        bool digits = true;
        for (char c : rest)
            digits = digits && c >= '0' && c <= '9';
        if (digits)
            return true;
    }
    return false;
}

void answer_text(httplib::Response& res, int status, const std::string& text) {
    send_bytes(res, status, "text/plain; charset=utf-8", text + "\n");
}

// A line on standard output, flushed at once: the process may end with _Exit,
// which flushes nothing.
void print_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

} // namespace

std::string dump_json(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void send_bytes(httplib::Response& res, int status, const std::string& content_type,
                std::string body, std::function<void()> after_sent) {
    res.status = status;
    httplib::ContentProviderResourceReleaser releaser;
    if (after_sent)
        releaser = [after_sent = std::move(after_sent)](bool) { after_sent(); };
    if (body.empty()) {
        // A provider of length 0 would be taken for an open-ended stream.
        res.set_header("Content-Type", content_type);
        res.set_header("Content-Length", "0");
        if (after_sent)
            after_sent();
        return;
    }
    auto bytes = std::make_shared<std::string>(std::move(body));
    res.set_content_provider(
        bytes->size(), content_type,
        [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(bytes->data() + offset, length);
        },
        std::move(releaser));
}

WebServer::WebServer(std::shared_ptr<Bridge> b, std::filesystem::path r)
    : bridge(std::move(b)), config(bridge->config), status(bridge->status), stats(bridge->stats),
      log(bridge->log), resources_dir(std::move(r)), web_dir(resources_dir / "web"),
      phones(std::make_shared<PhoneServer>(config, status, log, web_dir)),
      pairings(std::make_shared<PhonePairings>(config, status)) {}

WebServer::~WebServer() = default;

namespace {

// A request's body, counted as it arrives: a chunked (or compressed) body
// that grows beyond the bound is cut off there. `received` is what came; empty
// when the body could not be read whole.
std::optional<std::string> read_bounded_body(const httplib::Request& req,
                                             const httplib::ContentReader& read,
                                             std::size_t& received) {
    std::string body;
    bool complete;
    if (req.is_multipart_form_data()) { // not a format of ours: counted, then dropped
        complete = read([](const httplib::MultipartFormData&) { return true; },
                        [&](const char*, std::size_t n) {
                            received += n;
                            return received <= WebServer::MAX_BODY_BYTES;
                        });
    } else {
        complete = read([&](const char* data, std::size_t n) {
            received += n;
            if (received > WebServer::MAX_BODY_BYTES)
                return false;
            body.append(data, n);
            return true;
        });
    }
    if (!complete)
        return std::nullopt;
    return body;
}

} // namespace

bool WebServer::_refuse(const httplib::Request& req, httplib::Response& res) const {
    if (t_refusing) {
        answer_text(res, 503, "Service Unavailable");
        return true;
    }
    if (req.method != "GET" && req.method != "POST") {
        answer_text(res, 501, "Not Implemented");
        return true;
    }
    // The library would read an unusable length as 0; such a request is refused.
    for (std::size_t i = 0, n = req.get_header_value_count("Content-Length"); i < n; ++i) {
        auto length = web::parse_content_length(req.get_header_value("Content-Length", i));
        if (!length) {
            answer_text(res, 400, "Bad Request: Content-Length is not a number");
            return true;
        }
        if (*length > MAX_BODY_BYTES) {
            answer_text(res, 413, "Payload Too Large");
            return true;
        }
    }
    if (!_request_allowed(req)) {
        answer_text(res, 403, "Forbidden");
        return true;
    }
    return false;
}

bool WebServer::_request_allowed(const httplib::Request& req) const {
    // A page of another site must not reach us through a name that resolves
    // to 127.0.0.1 (DNS rebinding), nor post to us from the operator's browser.
    for (std::size_t i = 0, n = req.get_header_value_count("Host"); i < n; ++i)
        if (!is_loopback_host(req.get_header_value("Host", i)))
            return false;
    if (req.method == "POST") {
        std::string port = std::to_string(_port.load());
        for (std::size_t i = 0, n = req.get_header_value_count("Origin"); i < n; ++i) {
            std::string origin = req.get_header_value("Origin", i);
            if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port)
                return false;
        }
    }
    return true;
}

std::shared_ptr<web::BoundedHttpServer> WebServer::_make_server() {
    auto srv = std::make_shared<web::BoundedHttpServer>();
    std::weak_ptr<httplib::Server> weak = srv;
    srv->new_task_queue = [weak, log = log] { return new DetachedThreadQueue(weak.lock(), log); };
    // An exclusive port, as every listener of ours: the library's default adds
    // SO_REUSEPORT on Linux, which would let two servers share a port
    // without a bind error.
    srv->set_socket_options([](socket_t sock) {
        net::make_listening_exclusive(static_cast<std::intptr_t>(sock), true);
    });
    // One request per connection, as HTTP/1.0.
    srv->set_keep_alive_max_count(1);
#if defined(_WIN32)
    // On Windows the library polls its listening socket every 10 ms by
    // default; once a second is enough to notice stop(), and accepting a
    // connection never waits for it.
    srv->set_idle_interval(1, 0);
#endif
    _guard_requests(*srv);
    _add_routes(*srv);
    return srv;
}

// What every request meets before and after its route: the refusals, the
// answer to an unusable request, the event stream's headers.
void WebServer::_guard_requests(web::BoundedHttpServer& srv) {
    // Runs right after the headers, before the library reads any body: every
    // refusal happens here, so a refused body is never read, let alone kept.
    srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (_refuse(req, res))
            return httplib::Server::HandlerResponse::Handled;
        // Byte ranges are not part of this server: every answer is the whole body.
        const_cast<httplib::Request&>(req).ranges.clear();
        // Without a length the body is empty; the library would instead wait
        // for the client to close its side.
        if (req.method == "POST" && !req.has_header("Content-Length") &&
            !req.has_header("Transfer-Encoding")) {
            Handler(*this, req, res).do_POST();
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // A client that asks before sending its body hears a refusal instead of
    // "100 Continue", and so never sends it.
    srv.set_expect_100_continue_handler(
        [this](const httplib::Request& req, httplib::Response& res) {
            return _refuse(req, res) ? res.status : 100;
        });
    srv.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        // The event stream stays open: exactly one Connection header, keep-alive,
        // instead of the library's "close".
        if (res.get_header_value("Content-Type") == "text/event-stream") {
            res.headers.erase("Connection");
            res.set_header("Connection", "keep-alive");
        }
    });
    srv.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            std::string what = "Internal Server Error";
            if (ep)
                what += ": " + failure_message(ep);
            res.headers.clear();
            answer_text(res, 500, what);
        });
}

// Every path goes to the Handler, which holds the one table of routes.
void WebServer::_add_routes(web::BoundedHttpServer& srv) {
    const char* any_path = "[\\s\\S]*";
    srv.Get(any_path, [this](const httplib::Request& req, httplib::Response& res) {
        Handler(*this, req, res).do_GET();
    });
    // The body is read here, counted as it arrives: a chunked (or compressed)
    // body that grows beyond the bound is cut off there and refused.
    srv.Post(any_path, [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& read) {
        std::size_t received = 0;
        auto body = read_bounded_body(req, read, received);
        if (received > MAX_BODY_BYTES)
            return answer_text(res, 413, "Payload Too Large");
        if (!body)
            return answer_text(res, 400, "Bad Request: the body could not be read");
        const_cast<httplib::Request&>(req).body = std::move(*body);
        Handler(*this, req, res).do_POST();
    });
}

void WebServer::run() {
    const std::string url = _bind_first_free_port();
    if (_port != FIRST_PORT)
        log->log("Port " + std::to_string(FIRST_PORT) + " busy – using port " +
                     std::to_string(_port.load()),
                 "warn");
    log->log("Interface opened: " + url, "success");
    // The one thing a terminal user needs: where the desk is.
    std::string line = std::string("Lumivex ") + VERSION + ": control desk at " + url;
    if (_port != FIRST_PORT)
        line += " (port " + std::to_string(FIRST_PORT) + " is busy)";
    print_line(line);
    phones->apply(config->settings()->phone);
    os::open_url(url); // requests that come before the loop wait in the listen queue
    _serve(url);
}

std::string WebServer::_bind_first_free_port() {
    std::string last_error;
    for (int port = FIRST_PORT; port < FIRST_PORT + PORT_COUNT; ++port) {
        std::shared_ptr<httplib::Server> bound;
        std::optional<net::SocketError> failure;
        // A port that came free between the library's bind and the probe
        // below is tried once more.
        for (int attempt = 0; attempt < 2 && !bound && !failure; ++attempt) {
            auto candidate = _make_server();
            net::clear_socket_error();
            if (candidate->bind_to_port("127.0.0.1", port) && candidate->widen_backlog(BACKLOG)) {
                bound = std::move(candidate);
                break;
            }
            // The library leaves the reason in the platform's socket error
            // (never errno on Windows); should it have been lost, binding the
            // port ourselves tells it.
            failure = net::last_socket_error();
            if (!failure->code())
                failure = net::listen_failure("127.0.0.1", port);
        }
        if (bound) {
            Lock lock(_server_mutex);
            server = std::move(bound);
            _port = port;
            return "http://127.0.0.1:" + std::to_string(port);
        }
        if (!failure)
            throw std::runtime_error("Cannot bind 127.0.0.1:" + std::to_string(port));
        if (!net::is_address_in_use(failure->code()))
            throw *failure;
        last_error = failure->what();
        if (port == FIRST_PORT)
            log->log("Port " + std::to_string(FIRST_PORT) + " busy – looking for a free port",
                     "warn");
    }
    throw StartupError("No free web port found. Last error: " + last_error);
}

void WebServer::_serve(const std::string& url) {
    for (;;) {
        std::shared_ptr<httplib::Server> current;
        {
            Lock lock(_server_mutex);
            current = server;
        }
        current->listen_after_bind();
        if (_stopping->load()) {
            // shutdown() is about to end the process; returning now would let
            // main run static destructors under still running request threads.
            std::this_thread::sleep_for(5s);
            std::_Exit(0);
        }
        // The library ends its accept loop and closes the port when accepting
        // fails for want of descriptors or memory (ENFILE, ENOBUFS, ENOMEM).
        // Only shutdown() may end serving: listen again on the same port.
        log->log("Web server: accepting failed – listening again on " + url, "error");
        for (;;) {
            std::this_thread::sleep_for(REFUSE_PAUSE);
            if (_stopping->load())
                break;
            auto candidate = _make_server();
            if (candidate->bind_to_port("127.0.0.1", _port.load()) &&
                candidate->widen_backlog(BACKLOG)) {
                Lock lock(_server_mutex);
                server = std::move(candidate);
                break;
            }
        }
    }
}

void WebServer::shutdown() {
    // What is logged up to now (the bridge's stop included) reaches every
    // open page before the process ends.
    _streams->quit_after(log->snapshot(0).seq);
    _stopping->store(true);
    std::this_thread::sleep_for(QUIT_DELAY);
    try {
        std::shared_ptr<httplib::Server> srv;
        {
            Lock lock(_server_mutex);
            srv = server;
        }
        if (srv) {
            auto deadline = std::chrono::steady_clock::now() + 2s;
            // A stop before the loop runs would be lost.
            while (!srv->is_running() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            srv->stop();
            while (srv->is_running() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
        }
    } catch (const std::exception&) {
        // Quitting must end the process whatever the server does.
    }
    // A stream that a slow page holds up does not hold up the quit for long.
    const auto flushed_by = std::chrono::steady_clock::now() + QUIT_FLUSH;
    while (!_streams->all_done() && std::chrono::steady_clock::now() < flushed_by)
        std::this_thread::sleep_for(5ms);
    print_line("Lumivex stopped.");
    std::_Exit(0);
}

std::vector<std::string> WebServer::local_ips() const {
    std::vector<std::string> ips;
    auto add = [&ips](const std::string& ip) {
        if (ip.empty())
            return;
        for (const auto& known : ips)
            if (known == ip)
                return;
        ips.push_back(ip);
    };
    add("127.0.0.1");
    add("0.0.0.0");
    for (const auto& ip : net::host_ipv4_addresses())
        add(ip);
    auto settings = config->settings();
    for (const AddressSetting* address :
         {&settings->atem_local_ip, &settings->hollyland_bind_ip, &settings->udp_control_bind_ip})
        if (address->is_text)
            add(address->text);
    return ips;
}

} // namespace lumivex
