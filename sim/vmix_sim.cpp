/*
 * Simulates the vMix TCP text API. An accept thread hands each connection to its own detached
 * reader thread, which splits the incoming bytes into lines, answers each line under the State
 * mutex and, after a FUNCTION that changed the mix, sends the new tally to every subscriber. State
 * holds the input titles, the program and preview inputs, the clients with their subscription
 * flag, and the log of received lines; the helpers named with a _locked suffix are only called
 * with that mutex held. Owner calls change the same fields under the same mutex, broadcast tally
 * the same way and notify the condition variable that wait_until sleeps on. stop raises the
 * stopped flag, closes the listener and shuts every stream, so both kinds of thread leave their
 * loops.
 */
#include "vmix_sim.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <thread>

namespace lumivex::sim {

using namespace std::chrono_literals;

// Owned by shared_ptr jointly with the accept thread and every client thread, so it lives until
// the last of them returns.
struct VmixSim::State {
    Options options;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Read without the mutex by the thread loops; accept_clients checks it again under the mutex
    // before registering a client.
    std::atomic<bool> stopped{false};
    std::unique_ptr<net::TcpListener> listener;
    std::vector<std::string> titles;
    int program = 1;
    int preview = 2;
    struct Client {
        std::shared_ptr<net::TcpStream> stream;
        bool subscribed = false;
    };
    // Keyed by ids from next_client, which only grows, so an id is never reused after its client
    // leaves.
    std::map<int, Client> clients;
    int next_client = 1;
    // Every non-empty line a client sent other than QUIT, in arrival order; nothing here clears
    // it.
    std::vector<std::string> received;
    // A client's FUNCTION changed the mix: its answer goes out first, then
    // the new tally, as vMix sends them.
    bool tally_pending = false;

    void trace(const std::string& line) {
        if (options.trace)
            options.trace(line);
    }

    // Preview is written before program, so program wins when both name the same input: with four
    // titles, program 1 and preview 2 give "1200", and program = preview = 3 gives "0010". A bus
    // outside 1..size leaves every digit at 0.
    std::string tally_locked() const {
        std::string digits(titles.size(), '0');
        if (preview >= 1 && preview <= static_cast<int>(titles.size()))
            digits[preview - 1] = '2';
        if (program >= 1 && program <= static_cast<int>(titles.size()))
            digits[program - 1] = '1';
        return digits;
    }

    std::string xml_locked() const {
        // Replaces the five XML special characters so titles can go into both attributes and
        // element text.
        auto escape = [](const std::string& text) {
            std::string out;
            for (char c : text) {
                switch (c) {
                case '&':
                    out += "&amp;";
                    break;
                case '<':
                    out += "&lt;";
                    break;
                case '>':
                    out += "&gt;";
                    break;
                case '"':
                    out += "&quot;";
                    break;
                case '\'':
                    out += "&apos;";
                    break;
                default:
                    out += c;
                }
            }
            return out;
        };
        std::string x = "<vmix><version>" + options.version +
                        "</version><edition>4K</edition><preset>C:\\Shows\\Lumivex.vmix</preset>"
                        "<inputs>";
        for (std::size_t i = 0; i < titles.size(); ++i) {
            // The key's last group is the input number zero-padded to 12 digits, so input 3 ends
            // in "000000000003".
            const std::string n = std::to_string(i + 1);
            const std::string title = escape(titles[i]);
            x +=
                "<input key=\"0b3f5c1e-0000-4000-8000-" + std::string(12 - n.size(), '0') + n +
                "\" number=\"" + n + "\" type=\"Capture\" title=\"" + title + "\" shortTitle=\"" +
                title +
                "\" state=\"Running\" position=\"0\" duration=\"0\" loop=\"False\" muted=\"False\" "
                "volume=\"100\" balance=\"0\" solo=\"False\" audiobusses=\"M\" meterF1=\"0\" "
                "meterF2=\"0\" gainDb=\"0\">" +
                title + "</input>";
        }
        x += "</inputs><overlays><overlay number=\"1\"/><overlay number=\"2\"/><overlay "
             "number=\"3\"/><overlay number=\"4\"/></overlays><preview>" +
             std::to_string(preview) + "</preview><active>" + std::to_string(program) +
             "</active><fadeToBlack>False</fadeToBlack><transitions><transition number=\"1\" "
             "effect=\"Fade\" duration=\"500\"/></transitions><recording>False</recording>"
             "<external>False</external><streaming>False</streaming><playList>False</playList>"
             "<multiCorder>False</multiCorder><fullscreen>False</fullscreen><audio><master "
             "volume=\"100\" muted=\"False\" headphonesVolume=\"100\"/></audio></vmix>";
        return x;
    }

    // Send failures are swallowed: a client thread's own receive will fail and remove the client.
    static void send(const std::shared_ptr<net::TcpStream>& stream, const std::string& bytes) {
        try {
            stream->send_all(bytes);
        } catch (const std::exception&) {
            // A client that has gone is dropped by its reader.
        }
    }

    // Tells every subscriber the new tally; under the mutex so that changes
    // reach each client in the order they were made.
    void tally_changed_locked() {
        // Built once for all subscribers; only subscribed clients get it, and the waiters are
        // woken even when nobody is subscribed.
        const std::string line = "TALLY OK " + tally_locked() + "\r\n";
        for (auto& [id, client] : clients)
            if (client.subscribed) {
                send(client.stream, line);
                trace("[" + std::to_string(id) + "] → TALLY OK " + tally_locked());
            }
        changed.notify_all();
    }

    // A client's input: a number, or an input's title.
    int input_of_locked(const std::string& value) const {
        // An all-digit value under six characters is a number, which keeps stoi in range; anything
        // else is matched exactly against the titles, first match winning. With default titles "3"
        // gives 3, "Camera 2" gives 2, and "" or an unknown title gives 0, which no function
        // accepts.
        if (!value.empty() && std::all_of(value.begin(), value.end(), ::isdigit) &&
            value.size() < 6)
            return std::stoi(value);
        for (std::size_t i = 0; i < titles.size(); ++i)
            if (titles[i] == value)
                return static_cast<int>(i + 1);
        return 0;
    }

    bool valid_locked(int input) const {
        return input >= 1 && input <= static_cast<int>(titles.size());
    }

    std::string function_locked(const std::string& name, const std::string& query) {
        // Looked up even for functions without Input; a missing Input gives 0, so CutDirect or
        // PreviewInput without it returns the "Input not found" error.
        const int input = input_of_locked(query_value(query, "Input"));
        if (name == "Cut" || name == "Fade" || name == "Merge" || name == "Stinger1") {
            // With Input the named input goes to preview and the swap puts it on program: program
            // 1, preview 2, "Cut Input=4" leaves program 4 and preview 1. Without Input it is a
            // plain swap.
            if (!query_value(query, "Input").empty()) {
                if (!valid_locked(input))
                    return "FUNCTION ER Input not found";
                preview = input;
            }
            std::swap(program, preview);
        } else if (name == "CutDirect" || name == "ActiveInput") {
            if (!valid_locked(input))
                return "FUNCTION ER Input not found";
            program = input;
        } else if (name == "PreviewInput") {
            if (!valid_locked(input))
                return "FUNCTION ER Input not found";
            preview = input;
        } else {
            // Errors return before tally_pending is set, so a failed function changes nothing and
            // sends no tally.
            return "FUNCTION ER Function not found";
        }
        // Only flagged here, so the reader thread can send the FUNCTION answer first and the tally
        // after it.
        tally_pending = true;
        return "FUNCTION OK Completed";
    }

    // The answer to one request line; empty for none.
    std::string answer_locked(int id, const std::string& line) {
        // Logged before parsing, so unknown and malformed commands are recorded too.
        received.push_back(line);
        changed.notify_all();
        trace("[" + std::to_string(id) + "] ← " + line);
        const auto space = line.find(' ');
        std::string command = line.substr(0, space);
        // Only the command word is upper-cased; the argument stays case-sensitive, so "subscribe
        // TALLY" is accepted but "SUBSCRIBE tally" is rejected.
        std::transform(command.begin(), command.end(), command.begin(), ::toupper);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (command == "TALLY")
            return "TALLY OK " + tally_locked() + "\r\n";
        if (command == "SUBSCRIBE" || command == "UNSUBSCRIBE") {
            if (rest != "TALLY" && rest != "ACTS")
                return command + " ER Invalid subscription\r\n";
            // ACTS is acknowledged but changes nothing; only TALLY sets or clears the client's
            // flag.
            if (rest == "TALLY")
                clients[id].subscribed = command == "SUBSCRIBE";
            changed.notify_all();
            return command + " OK " + rest + "\r\n";
        }
        if (command == "XML") {
            const std::string body = xml_locked() + "\r\n";
            // The announced length counts the body together with its trailing CRLF.
            return "XML " + std::to_string(body.size()) + "\r\n" + body;
        }
        if (command == "VERSION")
            return "VERSION OK " + options.version + "\r\n";
        if (command == "FUNCTION") {
            // The function name ends at the first space and the rest is its query: "FUNCTION Cut"
            // gives name "Cut" and an empty query.
            const auto gap = rest.find(' ');
            return function_locked(rest.substr(0, gap),
                                   gap == std::string::npos ? "" : rest.substr(gap + 1)) +
                   "\r\n";
        }
        return command + " ER Unknown command\r\n";
    }
};

namespace {

// Reads chunks into a buffer, answers each complete line in order and removes the client when the
// peer closes, a receive throws, QUIT arrives, the simulator stops, or more than 64 KiB collects
// without a newline.
void serve_client(std::shared_ptr<VmixSim::State> state, int id,
                  std::shared_ptr<net::TcpStream> stream) {
    constexpr std::size_t MAX_REQUEST = 64 * 1024;
    std::string pending;
    char buffer[4096];
    while (!state->stopped.load()) {
        std::optional<std::size_t> got;
        try {
            got = stream->receive(buffer, sizeof buffer);
        } catch (const std::exception&) {
            break;
        }
        // An empty result is not closure: the loop goes round and checks stopped again; only zero
        // bytes means the peer has closed.
        if (!got)
            continue;
        if (*got == 0)
            break;
        pending.append(buffer, *got);
        bool quit = false;
        // Lines after QUIT in the same chunk are dropped unanswered.
        for (std::size_t lf; !quit && (lf = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, lf);
            pending.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty())
                continue;
            if (line == "QUIT") {
                quit = true;
                break;
            }
            // The lock is held across the reply and the tally so that, for every client, answers
            // and tallies go out in the order the changes were made.
            std::lock_guard lock(state->mutex);
            const std::string reply = state->answer_locked(id, line);
            if (!reply.empty())
                VmixSim::State::send(stream, reply);
            if (state->tally_pending) {
                state->tally_pending = false;
                state->tally_changed_locked();
            }
        }
        // Checked after every complete line has been removed, so only an unterminated tail counts
        // towards the limit.
        if (quit || pending.size() > MAX_REQUEST)
            break;
    }
    stream->shutdown();
    // Erased under the mutex and the waiters are woken, so clients() and subscribers() drop the
    // entry as soon as the reader ends.
    std::lock_guard lock(state->mutex);
    state->clients.erase(id);
    state->trace("[" + std::to_string(id) + "] disconnected");
    state->changed.notify_all();
}

void accept_clients(std::shared_ptr<VmixSim::State> state) {
    while (!state->stopped.load()) {
        std::unique_ptr<net::TcpStream> accepted;
        try {
            // The 500 ms wait lets the loop notice stopped; a throw, as when stop closes the
            // listener, ends the thread.
            accepted = state->listener->accept(500ms);
        } catch (const std::exception&) {
            return;
        }
        if (!accepted)
            continue;
        std::shared_ptr<net::TcpStream> stream = std::move(accepted);
        stream->set_timeouts(500ms, 2000ms);
        stream->set_no_delay(true);
        int id = 0;
        {
            std::lock_guard lock(state->mutex);
            // stop sets stopped before drop_clients takes this mutex, so a client registered here
            // is either shut by drop_clients or never registered at all.
            if (state->stopped.load()) {
                stream->shutdown();
                return;
            }
            id = state->next_client++;
            state->clients[id].stream = stream;
            state->trace("[" + std::to_string(id) + "] connected from " + stream->peer().ip + ":" +
                         std::to_string(stream->peer().port));
            // Sent under the mutex before the reader thread starts, so the greeting precedes every
            // reply and tally to this client.
            VmixSim::State::send(stream, "VERSION OK " + state->options.version + "\r\n");
            state->changed.notify_all();
        }
        std::thread(serve_client, state, id, stream).detach();
    }
}

} // namespace

// Walks the '&'-separated pairs and decodes the first whose key matches exactly: '+' becomes a
// space and %XX a byte. "Input=Camera+2&Duration=500" with key Input gives "Camera 2"; a missing
// key, or one without '=', gives an empty string.
std::string query_value(const std::string& query, const std::string& key) {
    std::size_t at = 0;
    while (at <= query.size()) {
        std::size_t end = query.find('&', at);
        if (end == std::string::npos)
            end = query.size();
        const std::string pair = query.substr(at, end - at);
        const auto eq = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == key) {
            std::string out;
            const std::string v = pair.substr(eq + 1);
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (v[i] == '+') {
                    out += ' ';
                } else if (v[i] == '%' && i + 2 < v.size() &&
                           std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
                           std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
                    out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    out += v[i];
                }
            }
            return out;
        }
        at = end + 1;
    }
    return {};
}

VmixSim::VmixSim(Options options) : _state(std::make_shared<State>()) {
    _state->options = std::move(options);
    // At least one input, each titled "Camera N" after its 1-based number.
    for (int i = 1; i <= std::max(1, _state->options.inputs); ++i)
        _state->titles.push_back("Camera " + std::to_string(i));
    _state->listener =
        std::make_unique<net::TcpListener>(_state->options.host, _state->options.port, 16);
    // Read back from the listener, so port 0 in Options reports the port actually bound.
    _port = _state->listener->local().port;
    std::thread(accept_clients, _state).detach();
}

VmixSim::~VmixSim() {
    // The detached threads may go on using State briefly after this returns; stop only asks them
    // to end.
    stop();
}

bool VmixSim::set_program(int input) {
    std::lock_guard lock(_state->mutex);
    if (!_state->valid_locked(input))
        return false;
    _state->program = input;
    // Broadcast even when the input was already on program.
    _state->tally_changed_locked();
    return true;
}

bool VmixSim::set_preview(int input) {
    std::lock_guard lock(_state->mutex);
    if (!_state->valid_locked(input))
        return false;
    _state->preview = input;
    _state->tally_changed_locked();
    return true;
}

// No check: a bus already outside the inputs stays outside and shows no digit in the tally.
void VmixSim::cut() {
    std::lock_guard lock(_state->mutex);
    std::swap(_state->program, _state->preview);
    _state->tally_changed_locked();
}

// Only the XML shows titles, so no tally is sent.
bool VmixSim::rename(int input, const std::string& title) {
    std::lock_guard lock(_state->mutex);
    if (!_state->valid_locked(input))
        return false;
    _state->titles[input - 1] = title;
    return true;
}

// Grows with titles numbered by position and shrinks from the end. Program and preview are left as
// they are: after program 5 and set_inputs(4) the tally has no 1 digit.
void VmixSim::set_inputs(int count) {
    std::lock_guard lock(_state->mutex);
    count = std::max(1, count);
    while (static_cast<int>(_state->titles.size()) < count)
        _state->titles.push_back("Camera " + std::to_string(_state->titles.size() + 1));
    _state->titles.resize(count);
    _state->tally_changed_locked();
}

int VmixSim::program() const {
    std::lock_guard lock(_state->mutex);
    return _state->program;
}

int VmixSim::preview() const {
    std::lock_guard lock(_state->mutex);
    return _state->preview;
}

int VmixSim::inputs() const {
    std::lock_guard lock(_state->mutex);
    return static_cast<int>(_state->titles.size());
}

std::string VmixSim::tally() const {
    std::lock_guard lock(_state->mutex);
    return _state->tally_locked();
}

std::string VmixSim::xml() const {
    std::lock_guard lock(_state->mutex);
    return _state->xml_locked();
}

int VmixSim::clients() const {
    std::lock_guard lock(_state->mutex);
    return static_cast<int>(_state->clients.size());
}

int VmixSim::subscribers() const {
    std::lock_guard lock(_state->mutex);
    return static_cast<int>(std::count_if(_state->clients.begin(), _state->clients.end(),
                                          [](const auto& c) { return c.second.subscribed; }));
}

std::vector<std::string> VmixSim::received() const {
    std::lock_guard lock(_state->mutex);
    return _state->received;
}

// pred runs without the lock because it usually calls this object's getters, which lock the same
// non-recursive mutex. Each wait lasts at most 50 ms, so a change that lands between pred and the
// wait is still seen; at the deadline pred gets a final try.
bool VmixSim::wait_until(const std::function<bool()>& pred,
                         std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(_state->mutex);
    for (;;) {
        lock.unlock();
        if (pred())
            return true;
        lock.lock();
        if (_state->changed.wait_until(
                lock, std::min(deadline, std::chrono::steady_clock::now() + 50ms)) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            return pred();
        }
    }
}

void VmixSim::send_raw(const std::string& bytes) {
    // Streams are copied out under the lock so the sends below can run without it.
    std::vector<std::shared_ptr<net::TcpStream>> streams;
    {
        std::lock_guard lock(_state->mutex);
        for (auto& [id, client] : _state->clients)
            streams.push_back(client.stream);
    }
    // Outside the lock: a large send may wait for the client to read.
    for (auto& stream : streams)
        State::send(stream, bytes);
}

// Only shuts the streams; each reader thread then sees the end and removes its own client.
void VmixSim::drop_clients() {
    std::lock_guard lock(_state->mutex);
    for (auto& [id, client] : _state->clients)
        client.stream->shutdown();
}

// Flag first, then the listener, then the streams, so neither kind of thread serves a new
// connection or line once this returns.
void VmixSim::stop() {
    _state->stopped = true;
    _state->listener->close();
    drop_clients();
}

} // namespace lumivex::sim
