// The request handler: GET routes (pages, status JSON, event stream) and the
// POST control routes.
#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "config.h"
#include "pdf_export.h"
#include "request_body.h"
#include "webserver.h"

namespace lumivex {

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// An event stream sends at most one event per this period: under a burst of log
// lines (hundreds of cuts a second) each stream would otherwise rebuild and send
// its 180 entries for every line and take the CPU the tally path needs.
constexpr auto EVENT_COALESCE = 50ms;

// One page route: the route compared exactly with route_of's result, the file name looked up under
// web_dir, and the Content-Type that is sent with it.
struct FileRoute {
    std::string_view path;
    const char* file;
    const char* type;
};

// do_GET checks these entries before any API route. A query string does not change the match, so
// "/?x=1" still serves index.html, and "/favicon.ico" and "/favicon.png" both send favicon.png as
// PNG.
constexpr std::array FILE_ROUTES{
    FileRoute{"/", "index.html", "text/html; charset=utf-8"},
    FileRoute{"/style.css", "style.css", "text/css; charset=utf-8"},
    FileRoute{"/script.js", "script.js", "application/javascript; charset=utf-8"},
    FileRoute{"/overlay", "overlay.html", "text/html; charset=utf-8"},
    FileRoute{"/manual", "manual.html", "text/html; charset=utf-8"},
    FileRoute{"/stats", "stats.html", "text/html; charset=utf-8"},
    FileRoute{"/logo.png", "logo.png", "image/png"},
    FileRoute{"/favicon.png", "favicon.png", "image/png"},
    FileRoute{"/favicon.ico", "favicon.png", "image/png"},
};

constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

// The route: the request target up to its query string, not percent-decoded.
std::string_view route_of(const httplib::Request& req) {
    // For "/api/status?x=1" this gives "/api/status". With no '?', find returns npos and substr
    // keeps the whole target. Because nothing is decoded, "/api%2Fstatus" matches no route.
    std::string_view target = req.target;
    return target.substr(0, target.find('?'));
}

// Keeps the order of the entries it is given and takes only time, message and level from each; an
// empty vector gives [].
json to_json(const std::vector<LogEntry>& entries) {
    json list = json::array();
    for (const auto& e : entries)
        list.push_back(json{{"time", e.time}, {"message", e.message}, {"level", e.level}});
    return list;
}

void answer_text(httplib::Response& res, int status, const std::string& text) {
    // The added newline counts toward the byte length that send_bytes sends, so "Not Found" goes
    // out as ten bytes.
    send_bytes(res, status, "text/plain; charset=utf-8", text + "\n");
}

void not_found(httplib::Response& res) {
    answer_text(res, 404, "Not Found");
}

// The body must be a record wherever fields are read from it.
const json& require_object(const json& body) {
    // Returns its argument, so callers can nest it, as in normalize(require_object(body)). An
    // array, number or null body turns into a 400 through the catch in do_POST.
    if (!body.is_object())
        throw web::BadRequest("Request body is not a JSON object");
    return body;
}

// Integer value of an optional field; absent gives `fallback`, unusable throws.
std::int64_t int_field(const json& body, const char* key, std::int64_t fallback) {
    // require_object runs first, so a body that is not an object throws even when the key is
    // absent. With {} the fallback comes back; with {"cam":"x"} it throws if coerce_int gives no
    // value.
    auto it = require_object(body).find(key);
    if (it == body.end())
        return fallback;
    auto value = coerce_int(*it);
    if (!value)
        throw web::BadRequest(std::string("\"") + key + "\" is not an integer");
    return *value;
}

} // namespace

Handler::Handler(WebServer& server, const httplib::Request& req, httplib::Response& res)
    : _server(server), _request(req), _response(res) {}

// Always answers 200. after_sent is passed on untouched, which is how _post_quit runs code only
// after its answer is written.
void Handler::send_json(const json& record, std::function<void()> after_sent) {
    send_bytes(_response, 200, JSON_TYPE, dump_json(record), std::move(after_sent));
}

void Handler::static_(const std::string& name, const std::string& content_type) {
    // Read anew for every request, so an edited page is served at once.
    std::ifstream file(_server.web_dir / name, std::ios::binary);
    std::error_code ec;
    // The stream must open and the path must be a regular file. A directory with the page's name
    // therefore gives 404. The error_code form keeps is_regular_file from throwing.
    if (!file || !std::filesystem::is_regular_file(_server.web_dir / name, ec))
        return not_found(_response);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A read that fails partway gives 404 instead of a truncated page.
    if (file.bad())
        return not_found(_response);
    send_bytes(_response, 200, content_type, std::move(bytes));
}

json Handler::read_body() {
    // Content-Length was checked before the library read the body.
    return web::decode_body(_request.body);
}

void Handler::do_GET() {
    // Every GET, static pages included, passes _request_allowed before it is routed.
    if (!_server._request_allowed(_request))
        return answer_text(_response, 403, "Forbidden");
    std::string_view path = route_of(_request);
    for (const auto& route : FILE_ROUTES)
        if (route.path == path)
            return static_(route.file, route.type);

    auto& state = *_server.state;
    if (path == "/api/config") {
        send_json(json{
            {"config", state.get_config()}, {"ips", _server.local_ips()}, {"version", VERSION}});
    } else if (path == "/api/status") {
        send_json(to_json(state.snapshot()));
    } else if (path == "/api/logs") {
        auto snap = _server.log->snapshot();
        send_json(json{{"logs", to_json(snap.entries)}, {"seq", snap.seq}});
    } else if (path == "/api/debug") {
        send_json(json{{"status", to_json(state.snapshot())}, {"config", state.get_config()}});
    } else if (path == "/api/stats") {
        send_json(json{{"stats", to_json(state.stats_snapshot())}});
    } else if (path == "/events") {
        // The answer stays open: the provider that _events sets keeps writing after do_GET
        // returns.
        _events();
    } else {
        not_found(_response);
    }
}

void Handler::_events() {
    // httplib calls the provider again and again with this shared record. Its shared_ptrs keep the
    // log, state and stop flag alive for as long as the stream writes, and seq and last_sent carry
    // over between calls.
    struct Stream {
        std::shared_ptr<EventLog> log;
        std::shared_ptr<AppState> state;
        std::shared_ptr<std::atomic<bool>> stopping;
        std::uint64_t seq;
        std::chrono::steady_clock::time_point last_sent{};
    };
    // Entries already present trigger no event of their own.
    auto stream = std::make_shared<Stream>(
        Stream{_server.log, _server.state, _server._stopping, _server.log->snapshot(0).seq});
    _response.status = 200;
    _response.set_header("Cache-Control", "no-cache");
    _response.set_content_provider(
        "text/event-stream", [stream](std::size_t, httplib::DataSink& sink) {
            // Returning false ends the provider and the stream. The flag is checked again after
            // each blocking step, so a quit is seen without sending one more event.
            if (stream->stopping->load())
                return false;
            // Each call that gets past the checks writes exactly one event with whatever wait
            // returns. A call that brings no new entry still sends the current status.
            auto snap = stream->log->wait(stream->seq, 1s, WebServer::EVENT_LOG_WINDOW);
            if (stream->stopping->load())
                return false;
            const auto due = stream->last_sent + EVENT_COALESCE;
            // Coalescing example: the last event went out at t=0 and a line arrives at t=10 ms.
            // The stream sleeps until t=50 ms and then sends every line logged by then in one
            // event. Because last_sent starts at the clock's epoch, the first event never waits.
            if (snap.seq != stream->seq && std::chrono::steady_clock::now() < due) {
                // Entries that come meanwhile join this event.
                std::this_thread::sleep_until(due);
                if (stream->stopping->load())
                    return false;
                snap = stream->log->snapshot(WebServer::EVENT_LOG_WINDOW);
            }
            stream->last_sent = std::chrono::steady_clock::now();
            // The next wait starts from what this event carried.
            stream->seq = snap.seq;
            json record{{"logs", to_json(snap.entries)},
                        {"status", to_json(stream->state->snapshot())},
                        {"seq", snap.seq}};
            // Server-sent event framing: a "data: " line ended by a blank line. Compact JSON
            // escapes newlines inside strings, so the whole record fits on one data line.
            std::string event = "data: " + dump_json(record) + "\n\n";
            // A failed write means the page has gone: end quietly.
            return sink.write(event.data(), event.size());
        });
}

void Handler::do_POST() {
    if (!_server._request_allowed(_request))
        return answer_text(_response, 403, "Forbidden");
    std::string_view path = route_of(_request);
    try {
        // The body is decoded before dispatch. An unusable body therefore gives 400 on every
        // route, even /api/stop and /api/quit, which ignore it. Only web::BadRequest is caught
        // here.
        json body = read_body();
        auto& log = *_server.log;
        auto& bridge = *_server.bridge;
        if (path == "/api/save") {
            _post_save(body);
        } else if (path == "/api/start") {
            _post_start(body);
        } else if (path == "/api/stop") {
            bridge.stop();
            send_json(json{{"ok", true}});
        } else if (path == "/api/flash" || path == "/api/flashgreen") {
            bool red = path == "/api/flash";
            // With no hub running, only a warning is logged, and the answer is still ok: true.
            if (auto hub = bridge.hub()) {
                red ? hub->flash_current_red() : hub->flash_current_green();
            } else {
                log.log(red ? "Red tally flash not possible: bridge not running"
                            : "Green tally flash not possible: bridge not running",
                        "warn");
            }
            send_json(json{{"ok", true}});
        } else if (path == "/api/setme") {
            _post_setme(body);
        } else if (path == "/api/manual/red") {
            _post_manual_red(body);
        } else if (path == "/api/manual/green") {
            _post_manual_green(body);
        } else if (path == "/api/manual/off" || path == "/api/manual/auto") {
            bool off = path == "/api/manual/off";
            // With no hub, nothing is logged and the answer is still ok: true.
            if (auto hub = bridge.hub()) {
                off ? hub->manual_off() : hub->auto_();
                log.log(off ? "Manual OFF" : "Back to ATEM mode", "success");
            }
            send_json(json{{"ok", true}});
        } else if (path == "/api/stats/save") {
            _post_stats_save();
        } else if (path == "/api/resetstats") {
            _server.state->reset_red_stats();
            log.log("Red tally statistics reset", "success");
            send_json(json{{"ok", true}});
        } else if (path == "/api/quit") {
            _post_quit();
        } else {
            not_found(_response);
        }
    } catch (const web::BadRequest& e) {
        answer_text(_response, 400, std::string("Bad Request: ") + e.what());
    }
}

// A body that is JSON but no record would reset every setting to its
// default; it is refused instead.
void Handler::_post_save(const json& body) {
    // The body is normalized before it is saved and applied.
    _server.bridge->save_and_apply(normalize(require_object(body)));
    send_json(json{{"ok", true}});
}

void Handler::_post_start(const json& body) {
    bool started = _server.bridge->start(normalize(require_object(body)));
    // Unlike most routes, "ok" reports whether the bridge actually started.
    send_json(json{{"ok", started}});
}

void Handler::_post_setme(const json& body) {
    auto& state = *_server.state;
    Config cfg = state.get_config();
    // The old index is 0 when the configuration has no me_index or it is not an integer.
    std::int64_t old = 0;
    if (auto it = cfg.find("me_index"); it != cfg.end())
        old = coerce_int(*it).value_or(0);
    // An absent field keeps the old value, and any value is clamped to 0..3. Example: old 1 and
    // {"me_index": 7} give index 3, and the log line "M/E 2 → M/E 4". The log shows 1-based
    // numbers.
    std::int64_t index = std::clamp<std::int64_t>(int_field(body, "me_index", old), 0, 3);
    cfg["me_index"] = index;
    state.set_config(cfg, true);
    if (auto hub = _server.bridge->hub()) {
        hub->auto_();
        hub->set_atem(0, 0);
    }
    _server.log->log("M/E " + std::to_string(old + 1) + " → M/E " + std::to_string(index + 1) +
                         " via dropdown",
                     "success");
    send_json(json{{"ok", true}, {"me_index", index}});
}

void Handler::_post_manual_red(const json& body) {
    // An absent cam means 0; no range is checked here.
    std::int64_t cam = int_field(body, "cam", 0);
    if (auto hub = _server.bridge->hub()) {
        hub->set_manual_red(cam);
        _server.log->log("Manual red → camera " + std::to_string(cam), "success");
    }
    send_json(json{{"ok", true}});
}

void Handler::_post_manual_green(const json& body) {
    std::int64_t cam = int_field(body, "cam", 0);
    if (auto hub = _server.bridge->hub()) {
        // cam 0, including an absent field, clears manual green instead of setting it.
        if (cam == 0) {
            hub->clear_manual_green();
            _server.log->log("Manual green OFF", "success");
        } else {
            hub->set_manual_green(cam);
            _server.log->log("Manual green → camera " + std::to_string(cam), "success");
        }
    }
    send_json(json{{"ok", true}});
}

void Handler::_post_stats_save() {
    // Any std::exception from writing the PDF is logged as an error and answered with status 200,
    // ok: false and the message.
    try {
        auto path = pdf::save_stats_pdf(to_json(_server.state->stats_snapshot()), VERSION);
        std::string text = path.string();
        _server.log->log("Produktionsstatistik gespeichert: " + text, "success");
        send_json(json{{"ok", true}, {"path", text}});
    } catch (const std::exception& e) {
        _server.log->log(std::string("Statistik-PDF konnte nicht gespeichert werden: ") + e.what(),
                         "error");
        send_json(json{{"ok", false}, {"error", e.what()}});
    }
}

void Handler::_post_quit() {
    // The bridge is stopped before the answer is sent.
    _server.bridge->stop();
    // A raw pointer is enough because the WebServer lives until the process ends.
    WebServer* server = &_server;
    // The answer goes out first; the process ends 0.4 s after it was written.
    send_json(json{{"ok", true}}, [server] {
        try {
            // shutdown runs on its own detached thread, so this request thread can finish the
            // answer. If the thread cannot be created, _Exit ends the process at once, without the
            // 0.4 s wait.
            std::thread([server] { server->shutdown(); }).detach();
        } catch (...) {
            std::_Exit(0);
        }
    });
}

} // namespace lumivex
