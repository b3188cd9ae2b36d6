// Tally latency, in process: from the moment the simulated switcher sends a
// PrgI datagram until the last of N simulated units holds the whole new dump.
// Lumivex here is the real Bridge (ATEMReader + TallyCore) on loopback
// sockets; the baseline is a bare relay that receives the same datagram,
// acknowledges it and writes a prepared dump of the same size to N connections.
// The two run side by side and take turns cut by cut (or in blocks of cuts),
// so that a change in the machine's load hits both alike.
//
// Then the good units beside connections that never read: 8 units alone,
// beside 3 and beside 20 stalled connections (each replaced by a new one when
// the hub drops it), with dumps large enough that the stalled connections'
// buffers fill within a few hundred cuts.
//
// Then the TSL output: the units' dumps of a bridge that also sends TSL to 4
// receivers against those of a bridge without, and each cut's TSL message.
//
// Options: --cuts 2000 --units 1,8,64 --block 1
//          --stalled 0,3,20 --stall-cuts 2000 --stall-units 8 --stall-cameras 400
//          --stall-pace-ms 5 --tsl-cuts 2000 --tsl-units 8 --tsl-destinations 4
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "bench_support.h"
#include "app/bridge.h"
#include "sources/atem/atem_reader.h"
#include "live_switcher.h"
#include "sim_switcher.h"
#include "sim_unit.h"

using namespace lumivex;
using namespace lumivex::bench;
using namespace std::chrono_literals;

namespace {

// The dump the hub writes for cameras 1 to 16 with red `cam` and green off:
// the relay sends exactly these bytes, so both sides move the same amount.
std::string hub_dump(int cam) {
    std::string out = "PROTOCOL PREAMBLE:\nVersion: 2.3\n\nVIDEOHUB DEVICE:\nDevice present: "
                      "true\nModel name: KELVARO Lumivex\nVideo inputs: 17\nVideo outputs: "
                      "2\nVideo processing units: 0\nVideo monitoring outputs: 0\nSerial ports: "
                      "0\n\nVIDEO INPUT LABELS:\n0 NONE\n";
    for (int i = 1; i <= 16; ++i)
        out += std::to_string(i) + " CAM " + std::to_string(i) + "\n";
    out += "\nVIDEO OUTPUT LABELS:\n0 PGM\n1 PVW\n\nVIDEO OUTPUT ROUTING:\n0 " +
           std::to_string(cam) + "\n1 0\n\nEND PRELUDE:\n";
    return out;
}

// The bare relay: one UDP receive, one acknowledgement, N TCP writes.
class Relay {
public:
    explicit Relay(std::size_t units) : _units(units) {
        for (int cam = 0; cam < 10; ++cam)
            _dumps[static_cast<std::size_t>(cam)] = hub_dump(cam);
        _acceptor = std::thread([this] {
            while (_streams.size() < _units) {
                auto s = _listener.accept(1000ms);
                if (!s)
                    continue;
                s->set_no_delay(true);
                s->set_timeouts(1000ms, 1000ms);
                _streams.push_back(std::move(s));
            }
        });
    }
    ~Relay() {
        _quit = true;
        _udp.close();
        if (_acceptor.joinable())
            _acceptor.join();
        if (_loop.joinable())
            _loop.join();
        _listener.close();
    }
    int tcp_port() const { return _listener.local().port; }
    int udp_port() const { return _udp.local().port; }

    void run() {
        _acceptor.join();
        _loop = std::thread([this] {
            while (!_quit.load()) {
                std::optional<net::Datagram> d;
                try {
                    d = _udp.receive(4096, 200ms);
                } catch (...) {
                    return;
                }
                if (!d || d->data.size() < 24)
                    continue;
                const auto& p = d->data;
                _udp.send_to(
                    ATEMReader::ack(
                        static_cast<std::uint16_t>((static_cast<unsigned char>(p[2]) << 8) |
                                                   static_cast<unsigned char>(p[3])),
                        static_cast<std::uint16_t>((static_cast<unsigned char>(p[10]) << 8) |
                                                   static_cast<unsigned char>(p[11]))),
                    d->from);
                const std::size_t cam = static_cast<unsigned char>(p[23]) % 10;
                for (auto& s : _streams)
                    s->send_all(_dumps[cam]);
            }
        });
    }

private:
    std::size_t _units;
    net::UdpSocket _udp{"127.0.0.1", 0};
    net::TcpListener _listener{"127.0.0.1", 0, 128};
    std::vector<std::unique_ptr<net::TcpStream>> _streams;
    std::array<std::string, 10> _dumps;
    std::atomic<bool> _quit{false};
    std::thread _acceptor;
    std::thread _loop;
};

// Collects, per cut, when the last unit had the dump that shows `expected`.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable cv;
    std::int64_t expected = -1;
    std::size_t arrived = 0;
    Clock::time_point last{};

    void observe(std::int64_t pgm, Clock::time_point at) {
        std::lock_guard lock(mutex);
        if (pgm != expected)
            return;
        ++arrived;
        last = std::max(last, at);
        cv.notify_all();
    }
    std::function<void(const sim::Dump&)> observer() {
        return [this](const sim::Dump& d) { observe(d.pgm, d.at); };
    }
    void expect(std::int64_t cam) {
        std::lock_guard lock(mutex);
        expected = cam;
        arrived = 0;
        last = {};
    }
    static constexpr auto WAIT = 3s;
    std::optional<Clock::time_point> wait_all(std::size_t n) {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, WAIT, [&] { return arrived >= n; }))
            return std::nullopt;
        return last;
    }
};

std::vector<std::unique_ptr<sim::SimUnit>> connect_units(int port, std::size_t n,
                                                         Arrivals& arrivals) {
    std::vector<std::unique_ptr<sim::SimUnit>> units;
    for (std::size_t i = 0; i < n; ++i) {
        sim::SimUnit::Options o;
        o.keep_dumps = false;
        o.on_dump = arrivals.observer();
        units.push_back(std::make_unique<sim::SimUnit>("127.0.0.1", port, o));
    }
    return units;
}

struct Side {
    std::vector<double> us;
    std::size_t lost = 0;
};

// The real bridge with its switcher link and hub, fed by its own simulated
// switcher; `extra` is laid over the configuration.
struct LiveBridge {
    std::unique_ptr<sim::LiveSwitcher> sw = std::make_unique<sim::LiveSwitcher>(
        sim::LiveSwitcher::Options{});
    std::shared_ptr<Status> state = std::make_shared<Status>();
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    std::shared_ptr<Bridge> bridge;
    int hub_port = free_tcp_port();

    LiveBridge(const std::filesystem::path& config_file, const Config& extra) {
        bridge = std::make_shared<Bridge>(std::make_shared<ConfigStore>(config_file), state,
                                          std::make_shared<AirtimeStats>(), log);
        Config cfg = DEFAULT_CONFIG;
        cfg["atem_ip"] = "127.0.0.1";
        cfg["atem_local_ip"] = "127.0.0.1";
        cfg["atem_port"] = sw->port();
        cfg["hollyland_bind_ip"] = "127.0.0.1";
        cfg["videohub_port"] = hub_port;
        cfg["udp_control_bind_ip"] = "127.0.0.1";
        cfg.update(extra);
        if (!bridge->start(cfg))
            throw std::runtime_error("the bridge did not start");
        if (!sw->wait_connected(5s))
            throw std::runtime_error("the bridge did not connect to the switcher");
    }
    // The bridge's own objects stay alive through its shared pointers while
    // its threads end.
    ~LiveBridge() { bridge->stop(); }
    LiveBridge(const LiveBridge&) = delete;
    LiveBridge& operator=(const LiveBridge&) = delete;
};

void run_for(std::size_t n, long cuts, long block, const std::filesystem::path& dir) {
    // Lumivex: the real bridge with its switcher link and hub.
    LiveBridge lumivex_bridge(dir / "config_v5.json", Config::object());
    auto& sw = lumivex_bridge.sw;
    Arrivals lumivex_arrivals;
    auto lumivex_units = connect_units(lumivex_bridge.hub_port, n, lumivex_arrivals);

    Relay relay(n);
    Arrivals relay_arrivals;
    auto relay_units = connect_units(relay.tcp_port(), n, relay_arrivals);
    relay.run();
    // A switcher with a receive thread of its own, as on the Lumivex side, so
    // that the acknowledgement wakes a thread on both sides alike.
    sim::SimSwitcher sender(sim::SimSwitcher::Options{"127.0.0.1", 0, false, false});
    const net::Endpoint relay_at{"127.0.0.1", static_cast<std::uint16_t>(relay.udp_port())};
    // Let the initial dumps and the switcher's state settle.
    std::this_thread::sleep_for(500ms);

    Side lumivex, baseline;
    std::uint16_t relay_id = 1;
    const long warmup = std::min<long>(50, cuts / 10);
    long done = 0;
    // 2..9: never the opening camera 1, never the same twice in a row.
    auto cycle = [](int& cam) { return cam = cam >= 9 ? 2 : cam + 1; };
    int lumivex_cam = 1;
    int relay_cam = 1;
    while (done < cuts + warmup) {
        const long chunk = std::min(block, cuts + warmup - done);
        for (long i = 0; i < chunk; ++i) {
            const int c = cycle(lumivex_cam);
            lumivex_arrivals.expect(c);
            auto sent = sw->send_commands(sim::SimSwitcher::PrgI(0, c));
            auto got = sent ? lumivex_arrivals.wait_all(n) : std::nullopt;
            if (done + i >= warmup) {
                if (got)
                    lumivex.us.push_back(micros(*got - *sent));
                else
                    ++lumivex.lost;
            }
        }
        for (long i = 0; i < chunk; ++i) {
            const int c = cycle(relay_cam);
            relay_arrivals.expect(c);
            std::string packet =
                sim::SimSwitcher::packet(0x8001, relay_id++, sim::SimSwitcher::PrgI(0, c));
            packet[0] = static_cast<char>(packet[0] | 0x08);
            auto sent = Clock::now();
            sender.send_to(packet, relay_at);
            auto got = relay_arrivals.wait_all(n);
            if (done + i >= warmup) {
                if (got)
                    baseline.us.push_back(micros(*got - sent));
                else
                    ++baseline.lost;
            }
        }
        done += chunk;
    }

    auto l = percentiles(lumivex.us);
    auto b = percentiles(baseline.us);
    const std::string name = "1 tally latency, N=" + std::to_string(n);
    const bool goal = n == 8;
    row(name, "Lumivex p50 / p99 / max (µs)",
        fixed(l.p50) + " / " + fixed(l.p99) + " / " + fixed(l.max));
    row(name, "baseline p50 / p99 / max (µs)",
        fixed(b.p50) + " / " + fixed(b.p99) + " / " + fixed(b.max));
    row(name, "ratio p50", fixed(b.p50 > 0 ? l.p50 / b.p50 : 0, 2), goal ? "≤ 1.5" : "");
    row(name, "ratio p99", fixed(b.p99 > 0 ? l.p99 / b.p99 : 0, 2), goal ? "≤ 2.0" : "");
    if (lumivex.lost || baseline.lost)
        row(name, "cuts without a full delivery in 3 s (Lumivex / baseline)",
            std::to_string(lumivex.lost) + " / " + std::to_string(baseline.lost));
}

// Connections that never read, kept at `count` for the whole run: the hub
// drops each once a dump could not be sent to it within 1 s (its log says
// so), and a new one takes its place, as a unit that keeps reconnecting and
// then hangs would.
class Stallers {
public:
    Stallers(int port, int count, std::shared_ptr<EventLog> log)
        : _port(port), _log(std::move(log)), _seen(_log->snapshot(0).seq) {
        for (int i = 0; i < count; ++i)
            _fds[open_one()] = 0;
        _thread = std::thread([this] { loop(); });
    }
    ~Stallers() {
        _quit = true;
        _thread.join();
        for (auto& [fd, port] : _fds)
            ::close(fd);
    }
    std::size_t replaced() const { return _replaced.load(); }

private:
    int open_one() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 1024; // before connecting, so that the advertised window stays small
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(_port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error(std::string("stalled connection: ") + std::strerror(errno));
        return fd;
    }
    static int local_port(int fd) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }
    void loop() {
        for (auto& [fd, port] : _fds)
            port = local_port(fd);
        const std::string gone = "Hollyland disconnected: 127.0.0.1:";
        while (!_quit.load()) {
            auto snap = _log->wait(_seen, 50ms);
            const std::size_t fresh = std::min<std::size_t>(snap.seq - _seen, snap.entries.size());
            _seen = snap.seq;
            for (std::size_t i = snap.entries.size() - fresh; i < snap.entries.size(); ++i) {
                const std::string& m = snap.entries[i].message;
                if (!m.starts_with(gone))
                    continue;
                const int port = std::stoi(m.substr(gone.size()));
                for (auto it = _fds.begin(); it != _fds.end(); ++it) {
                    if (it->second != port)
                        continue;
                    ::close(it->first);
                    _fds.erase(it);
                    int fd = open_one();
                    _fds[fd] = local_port(fd);
                    ++_replaced;
                    break;
                }
            }
        }
    }

    int _port;
    std::shared_ptr<EventLog> _log;
    std::uint64_t _seen;
    std::map<int, int> _fds; // descriptor to local port; the loop thread's once it runs
    std::atomic<bool> _quit{false};
    std::atomic<std::size_t> _replaced{0};
    std::thread _thread;
};

// Good units' latency beside `stalled` connections that never read.
Percentiles run_beside_stalled(int stalled, std::size_t n, long cuts, long cameras,
                               std::chrono::milliseconds pace, const std::filesystem::path& dir,
                               std::optional<double> p99_alone) {
    LiveBridge live(dir / "config_v5.json", Config{{"input_last", cameras}});
    auto& [sw, state, log, bridge, hub_port] = live;
    Arrivals arrivals;
    auto units = connect_units(hub_port, n, arrivals);
    auto stallers = std::make_unique<Stallers>(hub_port, stalled, log);
    const auto everyone = static_cast<std::int64_t>(n) + stalled;
    for (int i = 0; i < 500 && state->snapshot().hollyland_clients < everyone; ++i)
        state->wait(state->revision(), 10ms);
    std::this_thread::sleep_for(300ms);

    std::vector<double> us;
    std::size_t lost = 0;
    const long warmup = std::min<long>(50, cuts / 10);
    int cam = 1;
    for (long i = 0; i < cuts + warmup; ++i) {
        cam = cam >= 9 ? 2 : cam + 1;
        arrivals.expect(cam);
        auto sent = sw->send_commands(sim::SimSwitcher::PrgI(0, cam));
        auto got = sent ? arrivals.wait_all(n) : std::nullopt;
        if (i >= warmup) {
            // A cut the good units did not show within the wait counts as
            // that long: it is a gap in their tally at least as wide.
            us.push_back(got ? micros(*got - *sent) : micros(Arrivals::WAIT));
            lost += !got;
        }
        // A switcher's pace: the run outlasts the 1 s after which the hub
        // drops a stalled connection, again and again.
        std::this_thread::sleep_for(pace);
    }
    const std::size_t replaced = stallers->replaced();
    stallers.reset();

    auto p = percentiles(us);
    const std::string name = "1b tally latency, " + std::to_string(n) + " units beside " +
                             std::to_string(stalled) + " stalled connections";
    row(name, "p50 / p99 / max (µs; a cut not shown within 3 s counts as 3 s)",
        fixed(p.p50) + " / " + fixed(p.p99) + " / " + fixed(p.max));
    row(name, "largest gap from a cut to the good units' dump (ms)", fixed(p.max / 1000.0, 1));
    if (p99_alone && stalled > 0) {
        row(name, "p99 against none stalled", fixed(*p99_alone > 0 ? p.p99 / *p99_alone : 0, 2),
            "≤ 1.5");
        row(name, "stalled connections dropped by the hub (and replaced)", std::to_string(replaced),
            "> 0");
    }
    if (lost)
        row(name, "cuts without a full delivery in 3 s", std::to_string(lost), "0");
    return p;
}

// --- 1c: the TSL output beside the units --------------------------------------

// A TSL receiver on 127.0.0.1: hands each message that shows an address on
// program (3.1 tally 1; 5.0 red or amber) to its arrivals.
class TslReceiver {
public:
    TslReceiver(bool v31, Arrivals& arrivals) : _v31(v31), _arrivals(arrivals) {
        _fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error(std::string("TSL receiver: ") + std::strerror(errno));
        _port = ntohs(addr.sin_port);
        _thread = std::thread([this] { loop(); });
    }
    ~TslReceiver() {
        _quit = true;
        _thread.join();
        ::close(_fd);
    }
    TslReceiver(const TslReceiver&) = delete;
    TslReceiver& operator=(const TslReceiver&) = delete;
    int port() const { return _port; }

private:
    void loop() {
        std::array<unsigned char, 2048> buf{};
        while (!_quit.load()) {
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::recv(_fd, buf.data(), buf.size(), 0);
            const auto at = Clock::now();
            if (auto address = on_program(buf.data(), n))
                _arrivals.observe(*address, at);
        }
    }
    std::optional<std::int64_t> on_program(const unsigned char* m, ssize_t n) const {
        if (_v31) // 0x80 + address, control (bit 0: tally 1), 16 characters
            return n == 18 && (m[1] & 0x01) ? std::optional<std::int64_t>(m[0] & 0x7F)
                                            : std::nullopt;
        // Byte count, version, flags, screen, then index and control (the
        // right-hand lamp in bits 0-1: 1 red, 3 amber), little-endian.
        if (n < 12)
            return std::nullopt;
        const unsigned lamp = m[8] & 0x03;
        return lamp == 1 || lamp == 3 ? std::optional<std::int64_t>(m[6] | m[7] << 8)
                                      : std::nullopt;
    }

    const bool _v31;
    Arrivals& _arrivals;
    int _fd = -1;
    int _port = 0;
    std::atomic<bool> _quit{false};
    std::thread _thread;
};

double process_cpu_seconds() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Two real bridges with `units` units each, one also sending TSL to
// `destinations` receivers (half 3.1, half 5.0, over UDP), take turns cut by
// cut: the units' dumps with and without TSL, and each cut's TSL message at
// the last receiver. Then the process's CPU per cut, each bridge alone.
void run_tsl(std::size_t units, std::size_t destinations, long cuts,
             const std::filesystem::path& dir) {
    std::vector<std::unique_ptr<Arrivals>> tsl_arrivals;
    std::vector<std::unique_ptr<TslReceiver>> receivers;
    Config targets = Config::array();
    for (std::size_t i = 0; i < destinations; ++i) {
        const bool v31 = i % 2 == 0;
        tsl_arrivals.push_back(std::make_unique<Arrivals>());
        receivers.push_back(std::make_unique<TslReceiver>(v31, *tsl_arrivals.back()));
        targets.push_back({{"ip", "127.0.0.1"},
                           {"port", receivers.back()->port()},
                           {"protocol", v31 ? "3.1" : "5.0"},
                           {"transport", "udp"}});
    }
    LiveBridge with(dir / "config_tsl.json", Config{{"tsl_enabled", true},
                                                     {"tsl_destinations", targets}});
    LiveBridge without(dir / "config_plain.json", Config::object());
    Arrivals with_units_arrivals, without_units_arrivals;
    auto with_units = connect_units(with.hub_port, units, with_units_arrivals);
    auto without_units = connect_units(without.hub_port, units, without_units_arrivals);
    std::this_thread::sleep_for(500ms);

    std::vector<double> with_us, without_us, tsl_us;
    std::size_t lost = 0;
    int with_cam = 1, without_cam = 1;
    auto cycle = [](int& cam) { return cam = cam >= 9 ? 2 : cam + 1; };
    // One cut on the bridge with TSL: when its units and when its last TSL
    // receiver showed it, if they did.
    auto cut_with = [&](std::vector<double>* units_us, std::vector<double>* to_tsl_us) {
        const int c = cycle(with_cam);
        with_units_arrivals.expect(c);
        for (auto& a : tsl_arrivals)
            a->expect(c);
        auto sent = with.sw->send_commands(sim::SimSwitcher::PrgI(0, c));
        auto got = sent ? with_units_arrivals.wait_all(units) : std::nullopt;
        std::optional<Clock::time_point> tsl_last = sent ? std::optional(*sent) : std::nullopt;
        for (auto& a : tsl_arrivals) {
            auto at = tsl_last ? a->wait_all(1) : std::nullopt;
            tsl_last = at ? std::optional(std::max(*tsl_last, *at)) : std::nullopt;
        }
        if (!units_us)
            return;
        if (got && tsl_last) {
            units_us->push_back(micros(*got - *sent));
            to_tsl_us->push_back(micros(*tsl_last - *sent));
        } else {
            ++lost;
        }
    };
    auto cut_without = [&](std::vector<double>* units_us) {
        const int c = cycle(without_cam);
        without_units_arrivals.expect(c);
        auto sent = without.sw->send_commands(sim::SimSwitcher::PrgI(0, c));
        auto got = sent ? without_units_arrivals.wait_all(units) : std::nullopt;
        if (units_us && got)
            units_us->push_back(micros(*got - *sent));
        else if (units_us)
            ++lost;
    };
    const long warmup = std::min<long>(50, cuts / 10);
    for (long i = 0; i < cuts + warmup; ++i) {
        const bool counted = i >= warmup;
        cut_with(counted ? &with_us : nullptr, &tsl_us);
        cut_without(counted ? &without_us : nullptr);
    }
    // CPU: the whole process (switchers, bridges, units, receivers), one
    // bridge cutting at a time; the difference is what TSL costs.
    const long cpu_cuts = std::max<long>(cuts / 4, 1);
    double t0 = process_cpu_seconds();
    for (long i = 0; i < cpu_cuts; ++i)
        cut_with(nullptr, nullptr);
    const double with_cpu = (process_cpu_seconds() - t0) / static_cast<double>(cpu_cuts) * 1e6;
    t0 = process_cpu_seconds();
    for (long i = 0; i < cpu_cuts; ++i)
        cut_without(nullptr);
    const double without_cpu = (process_cpu_seconds() - t0) / static_cast<double>(cpu_cuts) * 1e6;

    auto w = percentiles(with_us);
    auto wo = percentiles(without_us);
    auto t = percentiles(tsl_us);
    const std::string name = "1c TSL beside " + std::to_string(units) + " units, " +
                             std::to_string(destinations) + " TSL destinations";
    row(name, "units' dump with TSL p50 / p99 / max (µs)",
        fixed(w.p50) + " / " + fixed(w.p99) + " / " + fixed(w.max));
    row(name, "units' dump without TSL p50 / p99 / max (µs)",
        fixed(wo.p50) + " / " + fixed(wo.p99) + " / " + fixed(wo.max));
    row(name, "units' dump ratio p50 (with / without TSL)",
        fixed(wo.p50 > 0 ? w.p50 / wo.p50 : 0, 2), "≤ 1.05");
    row(name, "units' dump ratio p99 (with / without TSL)",
        fixed(wo.p99 > 0 ? w.p99 / wo.p99 : 0, 2));
    row(name, "switcher datagram → last TSL message p50 / p99 / max (µs)",
        fixed(t.p50) + " / " + fixed(t.p99) + " / " + fixed(t.max), "p99 < 2000");
    row(name, "CPU per cut, whole process, with / without TSL (µs)",
        fixed(with_cpu) + " / " + fixed(without_cpu));
    if (lost)
        row(name, "cuts without a full delivery in 3 s", std::to_string(lost), "0");
}

} // namespace

int main(int argc, char** argv) {
    try {
        Args args(argc, argv,
                  {{"cuts", "2000"},
                   {"units", "1,8,64"},
                   {"block", "1"},
                   {"stalled", "0,3,20"},
                   {"stall-cuts", "2000"},
                   {"stall-units", "8"},
                   {"stall-cameras", "400"},
                   {"stall-pace-ms", "5"},
                   {"tsl-cuts", "2000"},
                   {"tsl-units", "8"},
                   {"tsl-destinations", "4"}});
        auto dir = std::filesystem::temp_directory_path() /
                   ("lumivex-bench-latency-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        for (int n : args.list("units"))
            run_for(static_cast<std::size_t>(n), args.number("cuts"), args.number("block"), dir);
        std::optional<double> p99_alone;
        for (int stalled : args.list("stalled")) {
            auto p = run_beside_stalled(
                stalled, static_cast<std::size_t>(args.number("stall-units")),
                args.number("stall-cuts"), args.number("stall-cameras"),
                std::chrono::milliseconds(args.number("stall-pace-ms")), dir, p99_alone);
            if (stalled == 0)
                p99_alone = p.p99;
        }
        if (args.number("tsl-cuts") > 0)
            run_tsl(static_cast<std::size_t>(args.number("tsl-units")),
                    static_cast<std::size_t>(args.number("tsl-destinations")),
                    args.number("tsl-cuts"), dir);
        std::filesystem::remove_all(dir);
    } catch (const std::exception& e) {
        std::cerr << "tally latency benchmark: " << e.what() << "\n";
        return 1;
    }
}
