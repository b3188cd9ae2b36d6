/*
 * Runs an obs-websocket 5 server on a thread of its own, serving a fixed show of scenes, items and
 * one group held in Impl. Impl's acceptor makes one Session per connection. Each Session reads the
 * HTTP upgrade, picks JSON or MessagePack framing, sends Hello, and must get a valid Identify
 * before it serves any request. Requests and the owner's public methods both change the show
 * through Impl's setters, which broadcast events to identified sessions whose subscription mask
 * holds the event's category. Public methods post their work to the io thread with call() and
 * block on the result, so after construction only that thread touches the show and the session
 * list.
 */
#include "obs_sim.h"

#include <atomic>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "sources/obs/obs_protocol.h"

namespace lumivex::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::ordered_json;

namespace {

constexpr int ALL_EVENTS =
    0x7FF; // obs-websocket's default: every category but the high-volume ones
// Category bits, tested against each Session's subscriptions mask in broadcast; each event carries
// exactly one of them as its eventIntent.
constexpr int EVENTS_SCENES = 1 << 2;
constexpr int EVENTS_TRANSITIONS = 1 << 4;
constexpr int EVENTS_SCENE_ITEMS = 1 << 7;
constexpr int EVENTS_UI = 1 << 10;

// obs-websocket's request status codes.
constexpr int SUCCESS = 100;
// Sent as requestStatus.code; request() reports result true and attaches responseData only for
// SUCCESS.
constexpr int UNKNOWN_REQUEST_TYPE = 204;
constexpr int MISSING_REQUEST_FIELD = 300;
constexpr int INVALID_REQUEST_FIELD_TYPE = 400;
constexpr int STUDIO_MODE_NOT_ACTIVE = 506;
constexpr int RESOURCE_NOT_FOUND = 600;

// One scene item. `scene` means the source is itself a scene and `group` that that scene is a
// group. Ids are only unique within one scene: build_show reuses 1 and 2 in every scene.
struct Item {
    std::int64_t id;
    std::string source;
    bool enabled = true;
    bool scene = false;
    bool group = false;
};
// Groups share this list with plain scenes, marked by `group`, and find can filter on that flag.
struct Scene {
    std::string name;
    std::vector<Item> items;
    bool group = false;
};

// Writes n as 12 hex digits at the end of a fixed pattern, so n = 26 ends in 00000000001a. Scenes
// use their position in `scenes`, while other objects add 1000, 2000 or 3000 so that their UUIDs
// stay apart from the scenes' UUIDs.
std::string uuid_of(std::size_t n) {
    char text[40];
    std::snprintf(text, sizeof text, "5f1e0000-0000-4000-8000-%012llx",
                  static_cast<unsigned long long>(n));
    return text;
}

// 32 random bytes as 44 base64 characters, drawn afresh for each Hello's challenge and salt.
std::string random_text() {
    std::array<std::uint8_t, 32> bytes{};
    secure_random(bytes);
    return base64_encode(bytes);
}

} // namespace

// Declared ahead because Impl keeps weak_ptrs to sessions while Session holds a reference back to
// Impl.
struct Session;

// Everything the simulator shares: the io_context and its thread, the acceptor, the live sessions
// and the show. ObsSim owns it through a shared_ptr and only reaches it through call(), apart from
// the atomics.
struct ObsSim::Impl {
    Options options;
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    // Weak, so a Session lives only while its pending handlers hold shared_from_this(); each
    // accept prunes the expired entries.
    std::vector<std::weak_ptr<Session>> sessions;
    // Atomic because the owner's thread reads these without call(). `accepted` only grows;
    // `identified_now` rises on Identify and falls when an identified session's read fails.
    std::atomic<int> accepted{0};
    std::atomic<int> identified_now{0};
    // steady_clock ticks since its epoch, kept as a raw count so that it fits an atomic;
    // last_event_at turns it back into a time point.
    std::atomic<std::chrono::steady_clock::rep> last_event{0};
    // Only the accept handler on the io thread touches this, so it needs no atomic.
    int next_client = 1;

    // The show, the io thread's alone.
    std::vector<Scene> scenes; // groups among them, marked
    // Scene names. `preview` keeps its value while studio mode is off; the public preview() and
    // GetSceneList hide it then.
    std::string program, preview;
    bool studio = true;

    void trace(const std::string& line) const {
        if (options.trace)
            options.trace(line);
    }
    // Returns the first scene with that name. When `group` is given, the scene's group flag must
    // match too, so a group can never become program or preview, and only groups answer
    // GetGroupSceneItemList.
    Scene* find(const std::string& name, std::optional<bool> group = std::nullopt) {
        for (auto& s : scenes)
            if (s.name == name && (!group || s.group == *group))
                return &s;
        return nullptr;
    }
    // Gives scenes.size() for an unknown name, which uuid_of still turns into a UUID.
    std::size_t index_of(const std::string& name) const {
        for (std::size_t i = 0; i < scenes.size(); ++i)
            if (scenes[i].name == name)
                return i;
        return scenes.size();
    }
    void build_show();
    void accept();
    void broadcast(int category, const std::string& type, const json& data);

    // The show's changes, with their events.
    bool set_program(const std::string& scene);
    bool set_preview(const std::string& scene);
    void set_studio(bool on);
    bool set_enabled(Scene& scene, Item& item, bool enabled);
    bool transition();

    // Runs `f` on the io thread and returns its result.
    template <class F> auto call(F f) -> decltype(f()) {
        std::promise<decltype(f())> done;
        asio::post(ioc, [&] {
            if constexpr (std::is_void_v<decltype(f())>) {
                f();
                done.set_value();
            } else {
                done.set_value(f());
            }
        });
        return done.get_future().get();
    }
};

// One client connection. Each pending async handler holds a shared_ptr to it, so it is freed once
// no read or write is outstanding.
struct Session : std::enable_shared_from_this<Session> {
    Session(ObsSim::Impl& sim_, tcp::socket socket, int id_)
        : sim(sim_), ws(std::move(socket)), id(id_) {}

    ObsSim::Impl& sim;
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
    http::request<http::string_body> upgrade;
    // One outgoing frame. When `close` is set, `text` is unused and the entry sends a WebSocket
    // close frame instead.
    struct Out {
        std::string text;
        std::optional<websocket::close_reason> close;
    };
    // Writes go out one at a time in queue order: the front stays queued while its write is in
    // flight.
    std::deque<Out> queue;
    bool identified = false;
    // Set by close(). It stops further reads and keeps broadcast from queuing events to this
    // session.
    bool closing = false;
    bool msgpack = false;
    // Every category but the high-volume ones until Identify or Reidentify sends an integer mask
    // of its own.
    int subscriptions = ALL_EVENTS;
    int id;
    // Filled only by hello() when a password is set, and checked against the client's Identify.
    std::string challenge, salt;

    std::string who() const { return "client " + std::to_string(id); }

    // Caps incoming messages at 1 MiB. The HTTP upgrade is read by hand, rather than through
    // async_accept alone, so its subprotocol header can be inspected before the handshake answer
    // is built.
    void start() {
        ws.read_message_max(1024 * 1024);
        http::async_read(ws.next_layer(), buffer, upgrade,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->on_upgrade(ec);
                         });
    }
    void on_upgrade(beast::error_code ec) {
        if (ec || !websocket::is_upgrade(upgrade)) {
            sim.trace(who() + ": not a WebSocket request, closed");
            beast::error_code ignored;
            ws.next_layer().close(ignored);
            return;
        }
        // Answers the subprotocol the client asks for, as OBS does: JSON in
        // text frames, or MessagePack in binary ones (obs-websocket-js's default).
        const std::string asked(upgrade[http::field::sec_websocket_protocol]);
        // Substring search, because the header may list several protocols. JSON wins when both are
        // listed: "obswebsocket.msgpack, obswebsocket.json" gives JSON. With neither listed, no
        // subprotocol is echoed and JSON is used.
        const bool json_asked = asked.find("obswebsocket.json") != std::string::npos;
        msgpack = !json_asked && asked.find("obswebsocket.msgpack") != std::string::npos;
        const char* chosen = json_asked ? "obswebsocket.json"
                             : msgpack  ? "obswebsocket.msgpack"
                                        : nullptr;
        // The decorator shapes the handshake response that async_accept sends below.
        ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& r) {
            if (chosen)
                r.set(http::field::sec_websocket_protocol, chosen);
            r.set(http::field::server, "obs-websocket (Lumivex simulator)");
        }));
        // On a handshake error the handler returns without starting a read, so the last reference
        // to the Session drops.
        ws.async_accept(upgrade, [self = shared_from_this()](beast::error_code ec) {
            if (ec)
                return;
            self->hello();
            self->read();
        });
    }
    // Sends op 0. It carries an authentication object only when a password is set, which tells the
    // client that Identify must answer it.
    void hello() {
        json d{{"obsWebSocketVersion", sim.options.version}, {"rpcVersion", 1}};
        if (!sim.options.password.empty()) {
            challenge = random_text();
            salt = random_text();
            d["authentication"] = {{"challenge", challenge}, {"salt", salt}};
        }
        send(json{{"op", 0}, {"d", d}});
    }
    void read() {
        // Cleared before each read so a message never carries bytes from the one before it.
        buffer.clear();
        ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            // Any read error ends the session, whether the peer left, drop_clients closed the
            // socket or a close frame completed. Resetting `identified` keeps the counter from
            // being decremented twice.
            if (ec) {
                if (self->identified)
                    --self->sim.identified_now;
                self->identified = false;
                self->sim.trace(self->who() + " disconnected");
                return;
            }
            self->on_message(beast::buffers_to_string(self->buffer.data()));
            // No new read starts once close() has queued a close frame.
            if (!self->closing)
                self->read();
        });
    }
    // MessagePack bytes or compact JSON. The `replace` handler keeps invalid UTF-8 in a name from
    // throwing. The write chain starts only when the queue was empty; otherwise the running
    // write's completion picks up this entry.
    void send(const json& message) {
        if (msgpack) {
            const auto bytes = json::to_msgpack(message);
            queue.push_back({std::string(bytes.begin(), bytes.end()), {}});
        } else {
            queue.push_back({message.dump(-1, ' ', false, json::error_handler_t::replace), {}});
        }
        if (queue.size() == 1)
            write_next();
    }
    // Queued behind any pending frames, so answers sent earlier still go out before the close
    // frame.
    void close(int code, const std::string& reason) {
        sim.trace(who() + " closed with " + std::to_string(code) + ": " + reason);
        closing = true;
        queue.push_back(
            {{}, websocket::close_reason(static_cast<websocket::close_code>(code), reason)});
        if (queue.size() == 1)
            write_next();
    }
    // Writes the front entry and pops it in the completion handler, which then starts the next
    // one. After an error the remaining entries stay queued and no further write starts.
    void write_next() {
        auto self = shared_from_this();
        auto done = [self](beast::error_code ec, auto&&...) {
            self->queue.pop_front();
            if (!ec && !self->queue.empty())
                self->write_next();
        };
        Out& out = queue.front();
        if (out.close) {
            ws.async_close(*out.close, done);
        } else {
            // Set per frame: binary frames for MessagePack and text frames for JSON, matching the
            // negotiated subprotocol.
            ws.binary(msgpack);
            ws.async_write(asio::buffer(out.text), done);
        }
    }
    void on_message(const std::string& text);
    void request(const json& d);
};

// Both decoders run with exceptions off, so malformed input yields a discarded value and closes
// the connection with 4002, never a throw.
void Session::on_message(const std::string& text) {
    json message =
        msgpack ? json::from_msgpack(text, true, false) : json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object())
        return close(4002, "Unable to decode the message as JSON.");
    if (!message.contains("op")) {
        // What a client of the old protocol sends ("request-type", "message-id").
        if (message.contains("request-type"))
            sim.trace(who() + " speaks obs-websocket 4.x; obs-websocket 5 (OBS 28 or later) "
                              "is needed");
        return close(4003, "Your request is missing an `op`. This is obs-websocket 5: clients "
                           "of the 4.x protocol need updating.");
    }
    const json& d = message.contains("d") && message["d"].is_object() ? message["d"] : json();
    // A missing or non-integer op becomes -1, which before Identify closes with 4007 and
    // afterwards is only traced.
    const int op = message["op"].is_number_integer() ? message["op"].get<int>() : -1;
    // Before Identify, only op 1 is accepted. Each failed check closes the connection with its own
    // code, and the subscriptions are kept only when all checks pass.
    if (!identified) {
        if (op != 1)
            return close(4007, "The session is not identified yet.");
        if (d.value("rpcVersion", 0) != 1)
            return close(4010, "Your requested RPC version is not supported by this server.");
        if (!sim.options.password.empty()) {
            const auto given = d.contains("authentication") && d["authentication"].is_string()
                                   ? d["authentication"].get<std::string>()
                                   : std::string();
            // The expected answer is derived from the password and this session's salt and
            // challenge. A missing or non-string answer compares as an empty string and fails.
            if (given != obs_auth_response(sim.options.password, salt, challenge))
                return close(4009, "Authentication failed.");
        }
        if (d.contains("eventSubscriptions") && d["eventSubscriptions"].is_number_integer())
            subscriptions = d["eventSubscriptions"].get<int>();
        identified = true;
        ++sim.identified_now;
        sim.trace(who() + " identified");
        return send(json{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}});
    }
    // Reidentify changes only the subscription mask, and is answered with op 2 as Identify is.
    if (op == 3) { // Reidentify
        if (d.contains("eventSubscriptions") && d["eventSubscriptions"].is_number_integer())
            subscriptions = d["eventSubscriptions"].get<int>();
        return send(json{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}});
    }
    // Op 6 is a request. Any other op is traced and ignored, and the connection stays open.
    if (op == 6)
        return request(d);
    sim.trace(who() + " sent op " + std::to_string(op) + ": not served here");
}

// Each branch either fills `answer` or calls fail(). Every request gets exactly one op 7 reply
// built from the final code, comment and answer.
void Session::request(const json& d) {
    const std::string type = d.value("requestType", "");
    // requestId is echoed back as it came, of any JSON type, or as "" when absent.
    const json id = d.contains("requestId") ? d["requestId"] : json("");
    const json& data = d.contains("requestData") && d["requestData"].is_object() ? d["requestData"]
                                                                                 : json::object();
    sim.trace(who() + " → " + type);
    int code = SUCCESS;
    std::string comment;
    json answer = json::object();
    // The last call wins, since it overwrites both the code and the comment.
    auto fail = [&](int c, std::string why) {
        code = c;
        comment = std::move(why);
    };
    // Reads a required string of requestData: a missing field fails with 300 and a non-string with
    // 400, and both give nullopt.
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (!data.contains(key)) {
            fail(MISSING_REQUEST_FIELD,
                 std::string("Your request is missing the `") + key + "` field.");
            return std::nullopt;
        }
        if (!data[key].is_string()) {
            fail(INVALID_REQUEST_FIELD_TYPE,
                 std::string("The field `") + key + "` is not a string.");
            return std::nullopt;
        }
        return data[key].get<std::string>();
    };
    // `group` picks which kind of scene find accepts. A missing name and an unknown name fail with
    // different codes.
    auto scene_named = [&](bool group) -> Scene* {
        auto name = text("sceneName");
        if (!name)
            return nullptr;
        Scene* s = sim.find(*name, group);
        if (!s)
            fail(RESOURCE_NOT_FOUND,
                 std::string("No source was found by the name of `") + *name + "`.");
        return s;
    };
    // A missing and a non-integer sceneItemId are both reported as missing (300). An unknown id
    // fails with 600.
    auto item_of = [&](Scene& s) -> Item* {
        if (!data.contains("sceneItemId") || !data["sceneItemId"].is_number_integer()) {
            fail(MISSING_REQUEST_FIELD, "Your request is missing the `sceneItemId` field.");
            return nullptr;
        }
        for (auto& item : s.items)
            if (item.id == data["sceneItemId"].get<std::int64_t>())
                return &item;
        fail(RESOURCE_NOT_FOUND, "No scene items were found in the specified scene by that ID.");
        return nullptr;
    };
    // Fills the plain keys and the prefixed ones with the same values: "currentProgramScene" adds
    // currentProgramSceneName and currentProgramSceneUuid.
    auto scene_answer = [&](const std::string& name, const char* current) {
        const auto uuid = uuid_of(sim.index_of(name));
        answer = {{"sceneName", name},
                  {"sceneUuid", uuid},
                  {std::string(current) + "Name", name},
                  {std::string(current) + "Uuid", uuid}};
    };

    if (type == "GetVersion") {
        // availableRequests lists exactly the request types handled by the branches below.
        answer = {{"obsVersion", "30.2.3"},
                  {"obsWebSocketVersion", sim.options.version},
                  {"rpcVersion", 1},
                  {"availableRequests",
                   {"GetVersion", "GetStudioModeEnabled", "SetStudioModeEnabled", "GetSceneList",
                    "GetCurrentProgramScene", "SetCurrentProgramScene", "GetCurrentPreviewScene",
                    "SetCurrentPreviewScene", "GetSceneItemList", "GetGroupSceneItemList",
                    "GetSceneItemId", "GetSceneItemEnabled", "SetSceneItemEnabled",
                    "TriggerStudioModeTransition", "GetInputList"}},
                  {"supportedImageFormats", json::array()},
                  {"platform", "linux"},
                  {"platformDescription", "Lumivex OBS simulator"}};
    } else if (type == "GetStudioModeEnabled") {
        answer = {{"studioModeEnabled", sim.studio}};
    } else if (type == "SetStudioModeEnabled") {
        // A non-boolean value is reported as a missing field (300), not as a wrong type.
        if (!data.contains("studioModeEnabled") || !data["studioModeEnabled"].is_boolean())
            fail(MISSING_REQUEST_FIELD, "Your request is missing the `studioModeEnabled` field.");
        else
            sim.set_studio(data["studioModeEnabled"].get<bool>());
    } else if (type == "GetSceneList") {
        json list = json::array();
        // Counts the non-group scenes. build_show's six scenes hold one group, so 5 are shown:
        // Wide gets sceneIndex 4 and Slides gets 0. Slides' UUID is uuid_of(5), because UUIDs use
        // the position in the full list.
        std::size_t shown = 0;
        for (const auto& s : sim.scenes)
            shown += !s.group;
        std::size_t n = 0;
        for (std::size_t i = 0; i < sim.scenes.size(); ++i) {
            if (sim.scenes[i].group)
                continue;
            // OBS counts sceneIndex from the bottom of its list.
            list.push_back({{"sceneIndex", shown - 1 - n++},
                            {"sceneName", sim.scenes[i].name},
                            {"sceneUuid", uuid_of(i)}});
        }
        answer = {{"currentProgramSceneName", sim.program},
                  {"currentProgramSceneUuid", uuid_of(sim.index_of(sim.program))},
                  {"currentPreviewSceneName", sim.studio ? json(sim.preview) : json(nullptr)},
                  {"currentPreviewSceneUuid",
                   sim.studio ? json(uuid_of(sim.index_of(sim.preview))) : json(nullptr)},
                  {"scenes", list}};
    } else if (type == "GetCurrentProgramScene") {
        scene_answer(sim.program, "currentProgramScene");
    } else if (type == "GetCurrentPreviewScene") {
        if (!sim.studio)
            fail(STUDIO_MODE_NOT_ACTIVE, "Studio mode is not active.");
        else
            scene_answer(sim.preview, "currentPreviewScene");
    } else if (type == "SetCurrentProgramScene" || type == "SetCurrentPreviewScene") {
        const bool program = type == "SetCurrentProgramScene";
        if (!program && !sim.studio) {
            fail(STUDIO_MODE_NOT_ACTIVE, "Studio mode is not active.");
        } else if (Scene* s = scene_named(false)) {
            // The return value can be ignored: scene_named has already found a non-group scene,
            // and studio mode was checked for the preview case.
            program ? sim.set_program(s->name) : sim.set_preview(s->name);
        }
    } else if (type == "GetSceneItemList" || type == "GetGroupSceneItemList") {
        // GetGroupSceneItemList finds only groups and GetSceneItemList only plain scenes.
        if (Scene* s = scene_named(type == "GetGroupSceneItemList")) {
            json items = json::array();
            for (std::size_t i = 0; i < s->items.size(); ++i) {
                const Item& item = s->items[i];
                items.push_back(
                    {{"inputKind", item.scene ? json(nullptr) : json("v4l2_input")},
                     {"isGroup", item.scene ? json(item.group) : json(nullptr)},
                     {"sceneItemBlendMode", "OBS_BLEND_NORMAL"},
                     {"sceneItemEnabled", item.enabled},
                     {"sceneItemId", item.id},
                     {"sceneItemIndex", i},
                     {"sceneItemLocked", false},
                     {"sceneItemTransform", json::object()},
                     {"sourceName", item.source},
                     {"sourceType", item.scene ? "OBS_SOURCE_TYPE_SCENE" : "OBS_SOURCE_TYPE_INPUT"},
                     {"sourceUuid", uuid_of(1000 + std::hash<std::string>{}(item.source) % 1000)}});
            }
            answer = {{"sceneItems", items}};
        }
    } else if (type == "GetSceneItemId") {
        if (Scene* s = scene_named(false)) {
            if (auto source = text("sourceName")) {
                // Set to 600 first and cleared on a match, so a missing source leaves the failure
                // in place.
                fail(RESOURCE_NOT_FOUND, "No scene items were found in the specified scene.");
                for (const auto& item : s->items)
                    if (item.source == *source) {
                        code = SUCCESS;
                        comment.clear();
                        answer = {{"sceneItemId", item.id}};
                        break;
                    }
            }
        }
    } else if (type == "GetSceneItemEnabled" || type == "SetSceneItemEnabled") {
        // find without a group filter, so the items of groups can be read and set here too.
        auto name = text("sceneName");
        Scene* s = name ? sim.find(*name) : nullptr;
        // A missing name has already failed inside text(). `s` is then null and item_of is
        // skipped.
        if (name && !s)
            fail(RESOURCE_NOT_FOUND, "No source was found by the name of `" + *name + "`.");
        if (Item* item = s ? item_of(*s) : nullptr) {
            if (type == "GetSceneItemEnabled")
                answer = {{"sceneItemEnabled", item->enabled}};
            else if (!data.contains("sceneItemEnabled") || !data["sceneItemEnabled"].is_boolean())
                fail(MISSING_REQUEST_FIELD,
                     "Your request is missing the `sceneItemEnabled` field.");
            else
                sim.set_enabled(*s, *item, data["sceneItemEnabled"].get<bool>());
        }
    } else if (type == "TriggerStudioModeTransition") {
        // Fails only when studio mode is off.
        if (!sim.transition())
            fail(STUDIO_MODE_NOT_ACTIVE, "Studio mode is not active.");
    } else if (type == "GetInputList") {
        json inputs = json::array();
        // `seen` keeps each input once across scenes. The UUID uses the count after insertion, so
        // the first input gets uuid_of(2001).
        std::set<std::string> seen;
        for (const auto& s : sim.scenes)
            for (const auto& item : s.items)
                if (!item.scene && seen.insert(item.source).second)
                    inputs.push_back({{"inputKind", "v4l2_input"},
                                      {"inputName", item.source},
                                      {"inputUuid", uuid_of(2000 + seen.size())},
                                      {"unversionedInputKind", "v4l2_input"}});
        answer = {{"inputs", inputs}};
    } else {
        fail(UNKNOWN_REQUEST_TYPE, "Your request type is not valid.");
    }
    // `result` is true only for SUCCESS.
    json status{{"result", code == SUCCESS}, {"code", code}};
    if (!comment.empty())
        status["comment"] = comment;
    json out{{"requestType", type}, {"requestId", id}, {"requestStatus", status}};
    // responseData is left out on failure, and for setters that leave `answer` empty.
    if (code == SUCCESS && !answer.empty())
        out["responseData"] = answer;
    send(json{{"op", 7}, {"d", out}});
}

// Builds the fixed show. "Picture in picture" holds the scene Wide and the group Guests as items.
// Guests is a group, so it never appears in GetSceneList and cannot become program.
void ObsSim::Impl::build_show() {
    auto cam = [](std::int64_t id, const char* name, bool enabled = true) {
        return Item{id, name, enabled, false, false};
    };
    scenes = {
        {"Wide", {cam(1, "Camera 1"), cam(2, "Logo")}},
        {"Close-up", {cam(1, "Camera 2"), cam(2, "Camera 4", false)}}, // a hidden camera
        {"Two-shot", {cam(1, "Camera 2"), cam(2, "Camera 3")}},
        // A nested scene and a group: their cameras show through.
        {"Picture in picture",
         {Item{1, "Wide", true, true, false}, Item{2, "Guests", true, true, true}}},
        {"Guests", {cam(1, "Camera 4"), cam(2, "Camera 3", false)}, true},
        {"Slides", {cam(1, "Slides")}},
    };
    program = "Wide";
    preview = "Close-up";
    // Preview starts at Close-up even with studio mode off; turning studio mode on later resets it
    // to program.
    studio = options.studio_mode;
}

// Re-arms itself after each connection or non-abort error, and stops once the acceptor is closed.
void ObsSim::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open())
            return;
        if (!ec) {
            const int id = next_client++;
            ++accepted;
            beast::error_code ignored;
            const auto from = socket.remote_endpoint(ignored);
            socket.set_option(tcp::no_delay(true), ignored);
            trace("client " + std::to_string(id) + " connected from " + from.address().to_string() +
                  ":" + std::to_string(from.port()));
            auto session = std::make_shared<Session>(*this, std::move(socket), id);
            // Dead entries are pruned before the new session is added, so the list tracks live
            // sessions only.
            std::erase_if(sessions, [](const auto& w) { return w.expired(); });
            sessions.push_back(session);
            session->start();
        }
        accept();
    });
}

// Stamps the time before any session is served. Each session that is identified, not closing and
// subscribed to the category gets its own copy, encoded in its own format.
void ObsSim::Impl::broadcast(int category, const std::string& type, const json& data) {
    last_event.store(std::chrono::steady_clock::now().time_since_epoch().count());
    if (options.trace)
        trace("event " + type + " " + data.dump(-1, ' ', false, json::error_handler_t::replace));
    for (auto& weak : sessions)
        if (auto s = weak.lock();
            s && s->identified && !s->closing && (s->subscriptions & category))
            s->send(
                json{{"op", 5},
                     {"d", {{"eventType", type}, {"eventIntent", category}, {"eventData", data}}}});
}

// Refuses unknown names and groups. It broadcasts even when the scene is already program.
bool ObsSim::Impl::set_program(const std::string& scene) {
    if (!find(scene, false))
        return false;
    program = scene;
    broadcast(EVENTS_SCENES, "CurrentProgramSceneChanged",
              {{"sceneName", scene}, {"sceneUuid", uuid_of(index_of(scene))}});
    return true;
}

bool ObsSim::Impl::set_preview(const std::string& scene) {
    if (!studio || !find(scene, false))
        return false;
    preview = scene;
    broadcast(EVENTS_SCENES, "CurrentPreviewSceneChanged",
              {{"sceneName", scene}, {"sceneUuid", uuid_of(index_of(scene))}});
    return true;
}

// Without a change of state, no event is sent.
void ObsSim::Impl::set_studio(bool on) {
    if (on == studio)
        return;
    studio = on;
    if (on)
        preview = program; // OBS opens studio mode with the program scene on preview
    broadcast(EVENTS_UI, "StudioModeStateChanged", {{"studioModeEnabled", on}});
}

// Always true: callers pass an item they have already found. The event is broadcast even when the
// state is unchanged.
bool ObsSim::Impl::set_enabled(Scene& scene, Item& item, bool enabled) {
    item.enabled = enabled;
    broadcast(EVENTS_SCENE_ITEMS, "SceneItemEnableStateChanged",
              {{"sceneName", scene.name},
               {"sceneUuid", uuid_of(index_of(scene.name))},
               {"sceneItemId", item.id},
               {"sceneItemEnabled", enabled}});
    return true;
}

// Sends SceneTransitionStarted, CurrentProgramSceneChanged, CurrentPreviewSceneChanged, then
// SceneTransitionEnded. From Wide on program and Close-up on preview, Close-up goes to program and
// Wide to preview.
bool ObsSim::Impl::transition() {
    if (!studio)
        return false;
    broadcast(EVENTS_TRANSITIONS, "SceneTransitionStarted",
              {{"transitionName", "Cut"}, {"transitionUuid", uuid_of(3000)}});
    const std::string old = program;
    set_program(preview);
    // The old program goes to preview, as OBS's setting to swap preview and
    // output scenes after a transition does (and a switcher's cut).
    set_preview(old);
    broadcast(EVENTS_TRANSITIONS, "SceneTransitionEnded",
              {{"transitionName", "Cut"}, {"transitionUuid", uuid_of(3000)}});
    return true;
}

// The show is built before the io thread starts, so this needs no posting. bind and listen throw
// on failure, before any thread exists.
ObsSim::ObsSim(Options options) : _impl(std::make_shared<Impl>()) {
    _impl->options = std::move(options);
    _impl->build_show();
    tcp::endpoint at(asio::ip::make_address(_impl->options.host),
                     static_cast<unsigned short>(_impl->options.port));
    _impl->acceptor.open(at.protocol());
#ifndef _WIN32
    // A restart right after a quit binds again (old connections wait out their
    // TIME_WAIT); a port another program listens on still fails. Windows's
    // SO_REUSEADDR would take a busy port: it is left alone there.
    _impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
    _impl->acceptor.bind(at);
    _impl->acceptor.listen();
    // With port 0 the system picks the port, read back here.
    _port = _impl->acceptor.local_endpoint().port();
    _impl->accept();
    // accept() has already queued work, so run() does not return at once. The raw pointer stays
    // valid because the destructor joins the thread before _impl goes away.
    _impl->thread = std::thread([impl = _impl.get()] { impl->ioc.run(); });
}

// Posts the closing of the acceptor and of every session's socket, then stops the io_context and
// joins its thread.
ObsSim::~ObsSim() {
    Impl& impl = *_impl;
    asio::post(impl.ioc, [&impl] {
        beast::error_code ignored;
        impl.acceptor.close(ignored);
        for (auto& weak : impl.sessions)
            if (auto s = weak.lock())
                beast::get_lowest_layer(s->ws).close(ignored);
    });
    impl.ioc.stop();
    impl.thread.join();
}

// Runs on the io thread, so these changes broadcast exactly as a client's request would.
bool ObsSim::set_program(const std::string& scene) {
    return _impl->call([&] { return _impl->set_program(scene); });
}
bool ObsSim::set_preview(const std::string& scene) {
    return _impl->call([&] { return _impl->set_preview(scene); });
}
void ObsSim::set_studio_mode(bool on) {
    _impl->call([&] { _impl->set_studio(on); });
}
// Changes the first item whose source matches; groups' items are reachable, since find has no
// group filter. Unknown scenes and sources give false.
bool ObsSim::set_visible(const std::string& scene, const std::string& source, bool visible) {
    return _impl->call([&] {
        Scene* s = _impl->find(scene);
        if (!s)
            return false;
        for (auto& item : s->items)
            if (item.source == source)
                return _impl->set_enabled(*s, item, visible);
        return false;
    });
}
// Flips the first matching item's state, with the same lookup as set_visible.
bool ObsSim::toggle(const std::string& scene, const std::string& source) {
    return _impl->call([&] {
        Scene* s = _impl->find(scene);
        if (!s)
            return false;
        for (auto& item : s->items)
            if (item.source == source)
                return _impl->set_enabled(*s, item, !item.enabled);
        return false;
    });
}
bool ObsSim::transition() {
    return _impl->call([&] { return _impl->transition(); });
}
std::string ObsSim::program() const {
    return _impl->call([&] { return _impl->program; });
}
std::string ObsSim::preview() const {
    // Empty while studio mode is off, even though Impl keeps the old preview.
    return _impl->call([&] { return _impl->studio ? _impl->preview : std::string(); });
}
bool ObsSim::studio_mode() const {
    return _impl->call([&] { return _impl->studio; });
}
// Groups come back with " (group)" after the name.
std::vector<std::string> ObsSim::scenes() const {
    return _impl->call([&] {
        std::vector<std::string> out;
        for (const auto& s : _impl->scenes)
            out.push_back(s.group ? s.name + " (group)" : s.name);
        return out;
    });
}
// An unknown scene gives an empty list.
std::vector<std::string> ObsSim::items(const std::string& scene) const {
    return _impl->call([&] {
        std::vector<std::string> out;
        if (Scene* s = _impl->find(scene))
            for (const auto& item : s->items)
                out.push_back(item.source + (item.enabled ? "" : " (hidden)"));
        return out;
    });
}
// Before any event this is steady_clock's epoch, since the stored count starts at 0.
std::chrono::steady_clock::time_point ObsSim::last_event_at() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(_impl->last_event.load()));
}
int ObsSim::connections() const {
    return _impl->accepted.load();
}
int ObsSim::identified() const {
    return _impl->identified_now.load();
}
// Polls pred on the caller's thread every 5 ms until it holds or the timeout passes. A pred that
// is already true returns true at once, even with a zero timeout.
bool ObsSim::wait_until(const std::function<bool()>& pred,
                        std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
// Closes the TCP sockets without a close frame. Each session's pending read then fails, which
// lowers the identified count.
void ObsSim::drop_clients() {
    _impl->call([&] {
        beast::error_code ignored;
        for (auto& weak : _impl->sessions)
            if (auto s = weak.lock())
                beast::get_lowest_layer(s->ws).close(ignored);
    });
}

} // namespace lumivex::sim
