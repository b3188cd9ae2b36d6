/*
 * Keeps one WebSocket session to OBS at a time on the reader's own thread and turns what OBS shows
 * into camera tally. run() retries sessions with growing pauses. _session connects, upgrades to
 * WebSocket and lets _identify complete Hello and Identify. It then resets the per-session state,
 * queues the first requests and loops: write everything in _outbox, read one message, and pass it
 * to handle. handle routes events to _event and responses to _response; both change the scene
 * state and queue requests. _update reports cameras only once every shown scene has been read. All
 * I/O goes through await, which drives the io_context on this thread and watches _life.
 */
#include "sources/obs/obs_reader.h"

#include <algorithm>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "config/config.h"
#include "text/peer_text.h"
#include "text/utf8.h"
#include "util/background.h"

namespace lumivex {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Created afresh in each _session, so the stream, its context and the read buffer end together
// with the session.
struct ObsReader::Link {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::flat_buffer buffer;
};

namespace {

// How often await looks at running() and the deadline.
constexpr auto SLICE = 100ms;
constexpr auto HELLO_WAIT = 5s;
constexpr auto WRITE_WAIT = 5s;
// Close codes compared with the close reason OBS gives after Identify.
constexpr int CLOSE_AUTH_FAILED = 4009;
constexpr int CLOSE_UNSUPPORTED_RPC = 4010;
constexpr const char* NEEDED = "Lumivex needs obs-websocket 5 (OBS 28 or later)";

// Runs one asynchronous operation of the link to its end on this thread, a
// slice at a time so that a stop is seen; a stop or the deadline closes the
// socket, which ends the operation.
template <class Start>
beast::error_code await(ObsReader::Link& link, const std::function<bool()>& running,
                        std::chrono::steady_clock::duration timeout, Start start) {
    bool done = false;
    beast::error_code result;
    // The handler runs inside run_one_for on this same thread, so done and result need no
    // synchronisation.
    start([&](beast::error_code ec, auto&&...) {
        result = ec;
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    // A previous await may have left the context stopped; without the restart, run_one_for would
    // return at once.
    link.ioc.restart();
    while (!done) {
        // One handler at a time: run_for would wait out the whole slice while
        // the idle timer keeps the context busy, delaying every message.
        link.ioc.run_one_for(SLICE);
        if (done)
            break;
        if (!running() || std::chrono::steady_clock::now() >= deadline) {
            // True only for the deadline: a stop returns whatever error the cancelled operation
            // gave.
            timed_out = running();
            beast::error_code ignored;
            beast::get_lowest_layer(link.ws).socket().close(ignored);
            link.ioc.restart();
            const auto give_up = std::chrono::steady_clock::now() + 1s;
            // Closing the socket makes the operation complete with an error; it gets up to 1 s for
            // its handler to run.
            while (!done && std::chrono::steady_clock::now() < give_up)
                link.ioc.run_one_for(SLICE);
            if (!done)
                return asio::error::timed_out;
        }
        // run_one_for stops the context when it runs out of work, and the next slice needs it
        // restarted.
        if (link.ioc.stopped())
            link.ioc.restart();
    }
    return timed_out ? beast::error_code(asio::error::timed_out) : result;
}

// Gives an empty string for a non-object, a missing key or a non-string, so callers cannot tell
// absent from empty.
std::string text_at(const json& object, const char* key) {
    if (!object.is_object())
        return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string shown(std::string_view text) {
    // Only the first 200 bytes are shown. Lossy decoding keeps a cut through a multi-byte
    // character from failing.
    return "\"" + quote_peer_text(text::decode_utf8_lossy(text.substr(0, 200)), 40) + "\"";
}

} // namespace

ObsReader::ObsReader(Settings settings, std::shared_ptr<Status> status,
                     std::shared_ptr<EventLog> log, std::shared_ptr<SourcePort> port)
    : _settings(std::move(settings)), _status(std::move(status)), _log(std::move(log)),
      _port(std::move(port)) {}

ObsReader::~ObsReader() = default;

bool ObsReader::settings_differ(const Settings& a, const Settings& b) noexcept {
    // While OBS stays chosen, a change to its address, port, password or camera table counts as a
    // difference.
    const bool was = a.tally_source == "obs", is = b.tally_source == "obs";
    if (was != is)
        return true;
    // A change between two other sources leaves OBS's (absent) reader alone.
    return is && (a.obs_ip != b.obs_ip || a.obs_port != b.obs_port ||
                  a.obs_password != b.obs_password || a.obs_cameras != b.obs_cameras);
}

void ObsReader::start() {
    // The thread holds a shared_ptr to the reader, so the reader lives until run() returns even if
    // its owner drops it.
    launch_service_thread(_log, "OBS thread", [self = shared_from_this()] { self->run(); });
}

void ObsReader::stop() noexcept {
    // Only signals. run() and every await notice within about one slice.
    _life.stop();
}

std::string ObsReader::_where() const {
    return _settings.obs_ip.text + ":" + std::to_string(_settings.obs_port);
}

void ObsReader::run() {
    if (!_life.begin())
        return;
    _log->log("Connecting to OBS " + _where(), "info");
    // After a lost session the pause restarts at first_retry and is not doubled. Other outcomes
    // double it after each pause, up to max_retry: r, 2r, 4r and so on. A refused password always
    // waits auth_retry, but the doubling still happens.
    auto retry = first_retry;
    while (_life.running()) {
        const Outcome outcome = _session();
        if (outcome == Outcome::lost)
            retry = first_retry;
        if (!_pause(outcome == Outcome::refused ? auth_retry : retry))
            break;
        if (outcome != Outcome::lost)
            retry = std::min(retry * 2, max_retry);
    }
    // Whatever ended the loop, the port is told the link is down.
    _port->connected(false, _status->now());
}

// Sleeps in steps of at most 100 ms. True when the whole pause passed, false as soon as the reader
// is stopped.
bool ObsReader::_pause(std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (_life.running()) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return true;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
    }
    return false;
}

// The same failure again and again (OBS not started yet) is logged once.
void ObsReader::_failed(const std::string& reason, const char* level) {
    // _session clears _last_failure after a successful Identify, so the same failure after a good
    // session is logged again.
    if (reason == _last_failure)
        return;
    _last_failure = reason;
    _log->log("OBS connect failed: " + _where() + ": " + reason, level);
}

// Returns the reason for failure, or nullopt once Identified arrives. outcome is set only to
// refused, for password problems; otherwise it keeps the caller's value.
std::optional<std::string> ObsReader::_identify(Link& link, Outcome& outcome) {
    auto running = [this] { return _life.running(); };
    link.buffer.clear();
    auto ec = await(link, running, HELLO_WAIT,
                    [&](auto handler) { link.ws.async_read(link.buffer, handler); });
    // An obs-websocket 5 server speaks first with Hello; silence points to a server that waits for
    // its client.
    if (ec == asio::error::timed_out)
        return std::string("no Hello within 5 s – not obs-websocket 5 (obs-websocket 4.x waits "
                           "for the client); ") +
               NEEDED;
    if (ec == websocket::error::message_too_big)
        return "its greeting is over 1 MiB – not obs-websocket";
    if (ec)
        return "closed before its Hello: " + ec.message();
    const std::string text = beast::buffers_to_string(link.buffer.data());
    json hello;
    try {
        hello = parse_json_lenient(text);
    } catch (const std::exception&) {
        return "sent " + shown(text) + ", not obs-websocket's Hello";
    }
    // Keys that only obs-websocket 4.x messages carry.
    if (hello.is_object() && (hello.contains("update-type") || hello.contains("message-id")))
        return std::string("this is obs-websocket 4.x; ") + NEEDED;
    if (!hello.is_object() || hello.value("op", -1) != 0 || !hello["d"].is_object())
        return "sent " + shown(text) + ", not obs-websocket's Hello";
    const json& d = hello["d"];
    json identify{{"op", 1},
                  {"d", {{"rpcVersion", 1}, {"eventSubscriptions", OBS_EVENT_SUBSCRIPTIONS}}}};
    // An authentication object means a password is required. A missing salt or challenge goes into
    // the hash as an empty string.
    if (auto auth = d.find("authentication"); auth != d.end() && auth->is_object()) {
        if (_settings.obs_password.empty()) {
            // refused makes run() wait auth_retry and logs this as an error without "retrying".
            outcome = Outcome::refused;
            return std::string("OBS asks for a password and none is set – enter the OBS "
                               "WebSocket password (OBS: Tools → WebSocket Server Settings)");
        }
        identify["d"]["authentication"] = obs_auth_response(
            _settings.obs_password, text_at(*auth, "salt"), text_at(*auth, "challenge"));
    }
    const std::string version = text_at(d, "obsWebSocketVersion");
    const std::string greeting = identify.dump();
    ec = await(link, running, WRITE_WAIT,
               [&](auto handler) { link.ws.async_write(asio::buffer(greeting), handler); });
    if (ec)
        return "closed after its Hello: " + ec.message();
    link.buffer.clear();
    // On a wrong password OBS closes the connection with 4009 rather than answering.
    ec = await(link, running, HELLO_WAIT,
               [&](auto handler) { link.ws.async_read(link.buffer, handler); });
    if (ec == websocket::error::closed) {
        const auto& reason = link.ws.reason();
        if (reason.code == CLOSE_AUTH_FAILED) {
            outcome = Outcome::refused;
            return std::string("OBS refused the password (authentication failed) – check the "
                               "OBS WebSocket password in the configuration");
        }
        if (reason.code == CLOSE_UNSUPPORTED_RPC)
            return std::string("OBS does not speak this protocol version; ") + NEEDED;
        return "OBS closed the connection (code " + std::to_string(reason.code) + " " +
               shown(std::string(reason.reason.data(), reason.reason.size())) + ")";
    }
    if (ec)
        return "no answer to Identify: " + ec.message();
    json identified;
    try {
        // Unparseable text leaves identified null, which fails the op check below.
        identified = parse_json_lenient(beast::buffers_to_string(link.buffer.data()));
    } catch (const std::exception&) {
    }
    if (!identified.is_object() || identified.value("op", -1) != 2)
        return "answered Identify with something other than Identified";
    _status->update([&](StatusFields& s) {
        s.atem_session = "obs-websocket " + quote_peer_text(text::decode_utf8_lossy(version), 20);
    });
    return std::nullopt;
}

ObsReader::Outcome ObsReader::_session() {
    // The port range is checked here, before it is cast to unsigned short for the endpoint.
    if (!_settings.obs_ip.is_text || _settings.obs_port < 1 || _settings.obs_port > 65535) {
        _failed("not an address and port");
        return Outcome::never_spoke;
    }
    beast::error_code ec;
    const auto address = asio::ip::make_address_v4(_settings.obs_ip.text, ec);
    if (ec) {
        _failed("not an IPv4 address");
        return Outcome::never_spoke;
    }
    auto running = [this] { return _life.running(); };
    Link link;
    const asio::ip::tcp::endpoint endpoint(address,
                                           static_cast<unsigned short>(_settings.obs_port));
    ec = await(link, running, connect_timeout, [&](auto handler) {
        beast::get_lowest_layer(link.ws).socket().async_connect(endpoint, handler);
    });
    // A stop during connect ends the session without logging a failure.
    if (!_life.running())
        return Outcome::never_spoke;
    if (ec) {
        _failed(ec.message() + " - retrying");
        return Outcome::never_spoke;
    }
    beast::get_lowest_layer(link.ws).socket().set_option(asio::ip::tcp::no_delay(true), ec);
    // A longer message ends its read with message_too_big, handled both in _identify and at the
    // end of the session.
    link.ws.read_message_max(MAX_MESSAGE);
    link.ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.set(beast::http::field::sec_websocket_protocol, "obswebsocket.json");
        request.set(beast::http::field::user_agent, "Lumivex");
    }));
    websocket::response_type answer;
    const std::string host = _where();
    ec = await(link, running, connect_timeout,
               [&](auto handler) { link.ws.async_handshake(answer, host, "/", handler); });
    if (!_life.running())
        return Outcome::never_spoke;
    if (ec) {
        // A non-zero status means something answered HTTP without upgrading.
        std::string why = answer.result_int() != 0
                              ? "answered HTTP " + std::to_string(answer.result_int())
                              : ec.message();
        _failed("not a WebSocket server (" + why +
                ") – is another program on this port? "
                "OBS's WebSocket server listens on 4455 by default - retrying");
        return Outcome::never_spoke;
    }
    Outcome outcome = Outcome::never_spoke;
    if (auto failure = _identify(link, outcome)) {
        // A failure caused by stopping is not logged.
        if (_life.running())
            _failed(*failure + (outcome == Outcome::refused ? "" : " - retrying"),
                    outcome == Outcome::refused ? "error" : "warn");
        return outcome;
    }

    // Identified: from here on OBS is the source.
    _last_failure.clear();
    _studio = false;
    _program_scene.reset();
    _preview_scene.reset();
    _scenes.clear();
    _groups.clear();
    _asked.clear();
    _outbox.clear();
    _reported.reset();
    _last_heard = _status->now();
    _port->connected(true);
    CameraNames names;
    // Camera N is named after obs_cameras[N-1]; empty entries get no name.
    for (std::size_t i = 0; i < _settings.obs_cameras.size(); ++i)
        if (!_settings.obs_cameras[i].empty())
            names[static_cast<std::int64_t>(i + 1)] = CameraName{_settings.obs_cameras[i], {}};
    _port->names(names);
    _log->log("OBS connected: " + _where(), "success");
    websocket::stream_base::timeout idle{};
    idle.handshake_timeout = std::chrono::seconds(5);
    // With keep-alive pings, Beast pings a quiet peer and fails the read with
    // beast::error::timeout if nothing arrives within lost_after; this is logged below as silence.
    idle.idle_timeout = lost_after;
    idle.keep_alive_pings = true; // OBS answers pings: silence then means it is gone
    link.ws.set_option(idle);
    // Queued only: the loop sends them before its first read.
    _request("GetStudioModeEnabled", "studio");
    _request("GetCurrentProgramScene", "program");
    _request("GetCurrentPreviewScene", "preview");

    std::string why;
    while (_life.running()) {
        // _outbox is emptied before the writes. If one write fails, the rest of that batch is
        // dropped along with the session.
        for (const auto& out : std::exchange(_outbox, {})) {
            ec = await(link, running, WRITE_WAIT,
                       [&](auto handler) { link.ws.async_write(asio::buffer(out), handler); });
            if (ec)
                break;
        }
        if (ec)
            break;
        link.buffer.clear();
        // The year-long deadline leaves only a stop, the idle timeout or an error to end a read.
        ec = await(link, running, std::chrono::hours(24 * 365),
                   [&](auto handler) { link.ws.async_read(link.buffer, handler); });
        if (ec)
            break;
        _last_heard = _status->now();
        _status->update([](StatusFields& s) { s.atem_packets += 1; });
        try {
            const auto text = beast::buffers_to_string(link.buffer.data());
            // handle hands back the requests it queued. They return to the outbox here and are
            // written at the top of the next pass.
            auto requests = handle(text); // what it asks of OBS, sent before the next read
            _outbox.insert(_outbox.end(), requests.begin(), requests.end());
        } catch (const std::exception& e) {
            _log->log(std::string("ERROR OBS message: ") + e.what(), "error");
        }
    }
    // When stopping there is no log and no disconnect report here; run() reports the disconnect
    // after its loop.
    if (!_life.running())
        return Outcome::lost;
    beast::error_code ignored;
    beast::get_lowest_layer(link.ws).socket().close(ignored);
    _port->connected(false, _last_heard);
    if (ec == websocket::error::message_too_big) {
        // A peer that does this on every connection is told of once per run,
        // and is retried with the growing pause, not at once.
        if (!_told_too_big)
            _log->log("OBS sent a message over 1 MiB: connection dropped - reconnecting", "warn");
        // A field of the reader, so the warning appears once per reader, not once per session.
        _told_too_big = true;
        // never_spoke rather than lost, so the pause keeps doubling instead of restarting.
        return Outcome::never_spoke;
    }
    if (ec == websocket::error::closed) {
        why = "OBS closed the connection";
    } else if (ec == beast::error::timeout) {
        why = "OBS silent for " + std::to_string(lost_after.count() / 1000) + " s";
    } else {
        why = "OBS connection lost (" + ec.message() + ")";
    }
    _log->log(why + " - reconnecting", "warn");
    return Outcome::lost;
}

std::vector<std::string> ObsReader::handle(const std::string& text) {
    json message;
    try {
        message = parse_json_lenient(text);
    } catch (const std::exception&) {
        message = nullptr;
    }
    const json* d = nullptr;
    int op = -1;
    // Only an object with an object "d" and an integer "op" is read further.
    if (message.is_object() && message["d"].is_object() && message["op"].is_number_integer()) {
        op = message["op"].get<int>();
        d = &message["d"];
    }
    // Only events (op 5) and request responses (op 7) are read. Anything else is warned about once
    // per reader, but requests already queued are still handed back.
    if (!d || (op != 5 && op != 7)) {
        if (!_told_garbage) {
            _told_garbage = true;
            _log->log("OBS sent " + shown(text) + ", not an obs-websocket 5 message: ignored",
                      "warn");
        }
        return std::exchange(_outbox, {});
    }
    if (op == 5) {
        auto data = d->find("eventData");
        _event(text_at(*d, "eventType"), data != d->end() ? *data : json::object());
    } else {
        auto status = d->find("requestStatus");
        // The request counts as successful only when requestStatus.result is exactly true.
        const bool ok =
            status != d->end() && status->is_object() && status->value("result", false) == true;
        auto data = d->find("responseData");
        _response(text_at(*d, "requestType"), text_at(*d, "requestId"), ok,
                  data != d->end() ? *data : json::object());
    }
    // Runs after every event and response, so any change, or a newly read scene, can complete a
    // report.
    _update();
    return std::exchange(_outbox, {});
}

void ObsReader::_event(const std::string& type, const json& data) {
    const std::string scene = text_at(data, "sceneName");
    if (type == "CurrentProgramSceneChanged") {
        _program_scene = scene;
    } else if (type == "CurrentPreviewSceneChanged") {
        _preview_scene = scene;
    } else if (type == "StudioModeStateChanged") {
        // The preview is forgotten on every toggle. When studio mode turns on, it is asked for
        // again; when it turns off, _update ignores the preview.
        _studio = data.is_object() && data.value("studioModeEnabled", false) == true;
        _preview_scene.reset();
        if (_studio)
            _request("GetCurrentPreviewScene", "preview");
    } else if (type == "SceneItemEnableStateChanged") {
        auto id = data.is_object() ? data.find("sceneItemId") : data.end();
        auto enabled = data.is_object() ? data.find("sceneItemEnabled") : data.end();
        // Rereads a known scene when set_enabled fails, that is, when the item id is not in the
        // stored list. An unknown scene is read once it is shown.
        if (id != data.end() && id->is_number_integer() && enabled != data.end() &&
            enabled->is_boolean() &&
            !_scenes.set_enabled(scene, id->get<std::int64_t>(), enabled->get<bool>()) &&
            _scenes.known(scene))
            _read_scene(scene, _groups.contains(scene));
    } else if (type == "SceneItemCreated" || type == "SceneItemRemoved") {
        // A scene not read yet is left alone; _update asks for it when it is shown.
        if (_scenes.known(scene))
            _read_scene(scene, _groups.contains(scene));
    } else if (type == "SceneNameChanged" || type == "InputNameChanged" || type == "SceneRemoved") {
        // Names are the keys everywhere: read the shown scenes afresh.
        const std::string old =
            text_at(data, type == "InputNameChanged" ? "oldInputName" : "oldSceneName");
        if (type == "SceneNameChanged") {
            // Comparing the optional to old matches only when the scene is set and equal to old.
            if (_program_scene == old)
                _program_scene = scene;
            if (_preview_scene == old)
                _preview_scene = scene;
        }
        // With the stored scenes and pending requests cleared, the next _update finds every shown
        // scene missing and asks for all of them again. _groups is kept so that groups are still
        // read as groups.
        _scenes.clear();
        _asked.clear();
    }
}

void ObsReader::_response(const std::string& type, const std::string& id, bool ok,
                          const json& data) {
    if (type == "GetStudioModeEnabled") {
        // A failed request counts as studio mode off.
        _studio = ok && data.is_object() && data.value("studioModeEnabled", false) == true;
    } else if (type == "GetCurrentProgramScene") {
        if (ok)
            _program_scene = text_at(data, "currentProgramSceneName");
    } else if (type == "GetCurrentPreviewScene") {
        // Fails while studio mode is off: there is no preview then, which is no error.
        if (ok)
            _preview_scene = text_at(data, "currentPreviewSceneName");
        else
            _preview_scene.reset();
    } else if (type == "GetSceneItemList" || type == "GetGroupSceneItemList") {
        // _read_scene uses the scene name as the requestId, so id is the key under which the items
        // are stored.
        _asked.erase(id);
        // A scene that has gone shows nothing.
        auto items = ok && data.is_object() && data.contains("sceneItems")
                         ? read_scene_items(data["sceneItems"])
                         : std::vector<ObsSceneItem>{};
        // Remembered so that later reads of these names use GetGroupSceneItemList.
        for (const auto& item : items)
            if (item.group)
                _groups.insert(item.source);
        // Stored even when empty, so a scene that has gone stops counting as missing and the
        // report can complete.
        _scenes.set_items(id, std::move(items));
    }
}

void ObsReader::_request(const std::string& type, const std::string& id, json data) {
    json request{{"op", 6}, {"d", {{"requestType", type}, {"requestId", id}}}};
    // requestData is added only when data is non-empty.
    if (!data.empty())
        request["d"]["requestData"] = std::move(data);
    // The replace handler swaps invalid UTF-8, for example in a scene name, for a replacement
    // character instead of throwing.
    _outbox.push_back(request.dump(-1, ' ', false, json::error_handler_t::replace));
}

void ObsReader::_read_scene(const std::string& scene, bool group) {
    // Marks the scene as asked for, so _update does not request it again while the answer is
    // pending.
    _asked.insert(scene);
    _request(group ? "GetGroupSceneItemList" : "GetSceneItemList", scene,
             json{{"sceneName", scene}});
}

void ObsReader::_update() {
    // Nothing is reported until the program scene is known.
    if (!_program_scene)
        return;
    auto program = _scenes.visible(*_program_scene);
    ObsScenes::Visible preview;
    if (_studio && _preview_scene)
        preview = _scenes.visible(*_preview_scene);
    bool complete = true;
    // Every unread scene that has not been asked for yet is requested; the report then waits for
    // the answers.
    for (const auto* missing : {&program.missing, &preview.missing})
        for (const auto& scene : *missing) {
            complete = false;
            if (!_asked.contains(scene))
                _read_scene(scene, _groups.contains(scene));
        }
    if (!complete)
        return; // reported once every scene shown is read: no half state reaches the units
    std::pair<ObsCameras, ObsCameras> cameras{
        cameras_shown(program.sources, _settings.obs_cameras),
        cameras_shown(preview.sources, _settings.obs_cameras)};
    // A result equal to the last report is not sent again.
    if (_reported == cameras)
        return;
    _reported = cameras;
    // Built from 0, then the first program and first preview cameras (0 when none), and then the
    // full sets of both.
    BusTally bus{0, cameras.first.first, cameras.second.first};
    bus.on_air = cameras.first.all;
    bus.on_preview = cameras.second.all;
    _port->tally({bus});
}

} // namespace lumivex
