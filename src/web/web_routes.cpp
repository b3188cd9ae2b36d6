// The request handler: GET routes (pages, status JSON, event stream) and the
// POST control routes.
#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "app/tally_commands.h"
#include "config/config.h"
#include "config/settings_check.h"
#include "outputs/phone/phone_server.h"
#include "platform/crash_log.h"
#include "platform/os.h"
#include "web/event_streams.h"
#include "web/request_body.h"
#include "web/web_server.h"

namespace lumivex {

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// An event stream sends at most one event per this period: under a burst of log
// lines (hundreds of cuts a second) each stream would otherwise rebuild and send
// its 180 entries for every line and take the CPU the tally path needs.
constexpr auto EVENT_COALESCE = 50ms;

struct FileRoute {
    std::string_view path;
    const char* file;
    const char* type;
};

constexpr std::array FILE_ROUTES{
    FileRoute{"/", "index.html", "text/html; charset=utf-8"},
    FileRoute{"/style.css", "style.css", "text/css; charset=utf-8"},
    FileRoute{"/script.js", "script.js", "application/javascript; charset=utf-8"},
    FileRoute{"/tsl.js", "tsl.js", "application/javascript; charset=utf-8"},
    FileRoute{"/phones.js", "phones.js", "application/javascript; charset=utf-8"},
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
    std::string_view target = req.target;
    return target.substr(0, target.find('?'));
}

json to_json(const std::vector<LogEntry>& entries) {
    json list = json::array();
    for (const auto& e : entries) {
        json entry{{"time", e.time}, {"message", e.message}, {"level", e.level}};
        if (!e.kind.empty())
            entry["kind"] = e.kind; // only lines of a kind carry the key
        list.push_back(std::move(entry));
    }
    return list;
}

void answer_text(httplib::Response& res, int status, const std::string& text) {
    send_bytes(res, status, "text/plain; charset=utf-8", text + "\n");
}

void not_found(httplib::Response& res) {
    answer_text(res, 404, "Not Found");
}

// The body must be a record wherever fields are read from it.
const json& require_object(const json& body) {
    if (!body.is_object())
        throw web::BadRequest("Request body is not a JSON object");
    return body;
}

// Integer value of an optional field; absent gives `fallback`, unusable throws.
std::int64_t int_field(const json& body, const char* key, std::int64_t fallback) {
    auto it = require_object(body).find(key);
    if (it == body.end())
        return fallback;
    auto value = coerce_int(*it);
    if (!value)
        throw web::BadRequest(std::string("\"") + key + "\" is not an integer");
    return *value;
}

// The configuration as the pages see it: OBS's password stays on this
// machine; the pages learn only whether one is set.
json served_config(Config record) {
    if (record.is_object()) {
        auto it = record.find("obs_password");
        const bool set = it != record.end() && it->is_string() && !it->get<std::string>().empty();
        record.erase("obs_password");
        record["obs_password_set"] = set;
    }
    return record;
}

// A posted configuration: the flag served above is no setting of its own.
json posted_config(const json& body) {
    json record = require_object(body);
    record.erase("obs_password_set");
    return record;
}

} // namespace

Handler::Handler(WebServer& server, const httplib::Request& req, httplib::Response& res)
    : _server(server), _request(req), _response(res) {}

void Handler::send_json(const json& record, std::function<void()> after_sent) {
    send_bytes(_response, 200, JSON_TYPE, dump_json(record), std::move(after_sent));
}

void Handler::static_(const std::string& name, const std::string& content_type) {
    // Read anew for every request, so an edited page is served at once.
    std::ifstream file(_server.web_dir / name, std::ios::binary);
    std::error_code ec;
    if (!file || !std::filesystem::is_regular_file(_server.web_dir / name, ec))
        return not_found(_response);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
        return not_found(_response);
    send_bytes(_response, 200, content_type, std::move(bytes));
}

json Handler::read_body() {
    // Content-Length was checked before the library read the body.
    return web::decode_body(_request.body);
}

void Handler::do_GET() {
    std::string_view path = route_of(_request);
    for (const auto& route : FILE_ROUTES)
        if (route.path == path)
            return static_(route.file, route.type);

    auto& config = *_server.config;
    auto& status = *_server.status;
    if (path == "/api/config") {
        send_json(json{{"config", served_config(config.record())},
                       {"ips", _server.local_ips()},
                       {"version", VERSION}});
    } else if (path == "/api/status") {
        send_json(to_json(status.snapshot()));
    } else if (path == "/api/logs") {
        auto snap = _server.log->snapshot();
        send_json(json{{"logs", to_json(snap.entries)}, {"seq", snap.seq}});
    } else if (path == "/api/debug") {
        send_json(json{{"status", to_json(status.snapshot())},
                       {"config", served_config(config.record())}});
    } else if (path == "/api/stats") {
        send_json(json{{"stats", to_json(_server.stats->snapshot())}});
    } else if (path == "/events") {
        _events();
    } else if (_phone_get(path)) {
        return;
    } else {
        not_found(_response);
    }
}

void Handler::_events() {
    struct Stream {
        std::shared_ptr<EventLog> log;
        std::shared_ptr<Status> status;
        std::shared_ptr<EventStreams> streams;
        std::uint64_t seq;
        std::uint64_t revision; // of the status, which the log's entries raise too
        std::uint64_t id;
        std::chrono::steady_clock::time_point last_sent{};
        ~Stream() {
            if (streams)
                streams->close(id);
        }
    };
    auto stream = std::make_shared<Stream>();
    stream->log = _server.log;
    stream->status = _server.status;
    stream->streams = _server._streams;
    // Entries already present trigger no event of their own.
    stream->revision = _server.status->revision();
    stream->seq = _server.log->snapshot(0).seq;
    auto opened = _server._streams->open(stream->seq);
    if (!opened.log_line.empty())
        _server.log->log(opened.log_line, "warn");
    if (!opened.id)
        return answer_text(_response, 503, "Service Unavailable: too many event streams");
    stream->id = *opened.id; // from here on, the stream's end closes its place
    _response.status = 200;
    _response.set_header("Cache-Control", "no-cache");
    _response.set_content_provider(
        "text/event-stream", [stream](std::size_t, httplib::DataSink& sink) {
            // On quitting, a stream ends once it has sent what was logged before.
            if (stream->streams->done(stream->seq))
                return false;
            // Wakes for a change of the status or the log, or after 1 s.
            const auto revision = stream->status->wait(stream->revision, 1s);
            const auto due = stream->last_sent + EVENT_COALESCE;
            if (revision != stream->revision && std::chrono::steady_clock::now() < due &&
                !stream->streams->quitting()) {
                // Changes that come meanwhile join this event.
                std::this_thread::sleep_until(due);
            }
            stream->revision = stream->status->revision();
            auto snap = stream->log->snapshot(WebServer::EVENT_LOG_WINDOW);
            stream->last_sent = std::chrono::steady_clock::now();
            json record{{"logs", to_json(snap.entries)},
                        {"status", to_json(stream->status->snapshot())},
                        {"seq", snap.seq}};
            std::string event = "data: " + dump_json(record) + "\n\n";
            // A failed write means the page has gone: end quietly.
            if (!sink.write(event.data(), event.size()))
                return false;
            stream->seq = snap.seq;
            stream->streams->sent(stream->id, snap.seq);
            return !stream->streams->done(snap.seq);
        });
}

void Handler::do_POST() {
    try {
        _post_command(route_of(_request), read_body());
    } catch (const web::BadRequest& e) {
        answer_text(_response, 400, std::string("Bad Request: ") + e.what());
    } catch (const SettingRejected& e) {
        // The desk marks the field named here, under its own label with the
        // reason; nothing was saved or started.
        const auto& problem = e.problem();
        send_bytes(_response, 400, JSON_TYPE,
                   dump_json(json{{"ok", false},
                                  {"error", problem.message},
                                  {"field", problem.field},
                                  {"reason", problem.reason}}));
    }
}

// The control routes, each a command of the operator's.
void Handler::_post_command(std::string_view path, json body) {
    auto commands = _server.bridge->commands();
    constexpr Origin pages = Origin::pages;
    if (path == "/api/save") {
        // The posted keys change; the others keep their values. A body
        // that is JSON but no record names no key: it is refused.
        commands->save_config(pages, posted_config(body));
        _server.phones->apply(_server.config->settings()->phone);
        send_json(json{{"ok", true}});
    } else if (path == "/api/start") {
        bool started = commands->start(pages, posted_config(body));
        _server.phones->apply(_server.config->settings()->phone);
        send_json(json{{"ok", started}});
    } else if (path == "/api/stop") {
        commands->stop(pages);
        send_json(json{{"ok", true}});
    } else if (path == "/api/flash" || path == "/api/flashgreen") {
        commands->flash(pages, path == "/api/flash" ? TallyColour::red : TallyColour::green);
        send_json(json{{"ok", true}});
    } else if (path == "/api/setme") {
        std::optional<std::int64_t> requested;
        if (require_object(body).contains("me_index"))
            requested = int_field(body, "me_index", 0);
        std::int64_t index = commands->select_me(pages, requested);
        send_json(json{{"ok", true}, {"me_index", index}});
    } else if (path == "/api/manual/red") {
        commands->manual_red(pages, int_field(body, "cam", 0));
        send_json(json{{"ok", true}});
    } else if (path == "/api/manual/green") {
        commands->manual_green(pages, int_field(body, "cam", 0));
        send_json(json{{"ok", true}});
    } else if (path == "/api/manual/off") {
        commands->all_off(pages);
        send_json(json{{"ok", true}});
    } else if (path == "/api/manual/auto") {
        commands->automatic(pages);
        send_json(json{{"ok", true}});
    } else if (path == "/api/stats/save") {
        auto outcome = commands->save_statistics(pages);
        if (outcome.path)
            send_json(json{{"ok", true}, {"path", outcome.path->string()}});
        else
            send_json(json{{"ok", false}, {"error", outcome.error}});
    } else if (path == "/api/resetstats") {
        commands->reset_statistics(pages);
        send_json(json{{"ok", true}});
    } else if (path == "/api/quit") {
        _post_quit();
    } else if (_phone_post(path, body)) {
        return;
    } else {
        not_found(_response);
    }
}

void Handler::_post_quit() {
    _server.bridge->stop();
    WebServer* server = &_server;
    // The answer goes out first; the process ends 0.4 s after it was written.
    send_json(json{{"ok", true}}, [server] {
        try {
            os::start_thread([server] {
                ThreadGuard guard("Quit");
                server->shutdown();
            });
        } catch (const std::system_error&) {
            // No thread to wait the 0.4 s on: the answer is out, end now.
            std::_Exit(0);
        }
    });
}

} // namespace lumivex
