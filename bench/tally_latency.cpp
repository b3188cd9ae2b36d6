// Tally latency, in process: from the moment the simulated switcher sends a
// PrgI datagram until the last of N simulated units holds the whole new dump.
// Lumivex here is the real Bridge (ATEMReader + HollylandVideoHub) on loopback
// sockets; the baseline is a bare relay that receives the same datagram,
// acknowledges it and writes a prepared dump of the same size to N connections.
// The two run side by side and take turns cut by cut (or in blocks of cuts),
// so that a change in the machine's load hits both alike.
//
// Options: --cuts 2000 --units 1,8,64 --block 1
#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "bench_support.h"
#include "bridge.h"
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
                    ATEMReader::_ack(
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

    std::function<void(const sim::Dump&)> observer() {
        return [this](const sim::Dump& d) {
            std::lock_guard lock(mutex);
            if (d.pgm != expected)
                return;
            ++arrived;
            last = std::max(last, d.at);
            cv.notify_all();
        };
    }
    void expect(std::int64_t cam) {
        std::lock_guard lock(mutex);
        expected = cam;
        arrived = 0;
        last = {};
    }
    std::optional<Clock::time_point> wait_all(std::size_t n) {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, 3s, [&] { return arrived >= n; }))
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

void run_for(std::size_t n, long cuts, long block, const std::filesystem::path& dir) {
    // Lumivex: the real bridge with its switcher link and hub.
    sim::LiveSwitcher::Options so;
    auto sw = std::make_unique<sim::LiveSwitcher>(so);
    auto state = std::make_shared<AppState>(dir / "config_v5.json", system_wall_clock);
    auto log = std::make_shared<EventLog>();
    auto bridge = std::make_shared<Bridge>(state, log);
    Config cfg = DEFAULT_CONFIG;
    const int hub_port = free_tcp_port();
    cfg["atem_ip"] = "127.0.0.1";
    cfg["atem_local_ip"] = "127.0.0.1";
    cfg["atem_port"] = sw->port();
    cfg["hollyland_bind_ip"] = "127.0.0.1";
    cfg["videohub_port"] = hub_port;
    cfg["udp_control_bind_ip"] = "127.0.0.1";
    if (!bridge->start(cfg))
        throw std::runtime_error("the bridge did not start");
    if (!sw->wait_connected(5s))
        throw std::runtime_error("the bridge did not connect to the switcher");
    Arrivals lumivex_arrivals;
    auto lumivex_units = connect_units(hub_port, n, lumivex_arrivals);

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
    bridge->stop();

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
    // The units and the relay go before the bridge's threads have ended; the
    // bridge's own objects stay alive through its shared pointers.
}

} // namespace

int main(int argc, char** argv) {
    try {
        Args args(argc, argv, {{"cuts", "2000"}, {"units", "1,8,64"}, {"block", "1"}});
        auto dir = std::filesystem::temp_directory_path() /
                   ("lumivex-bench-latency-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        for (int n : args.list("units"))
            run_for(static_cast<std::size_t>(n), args.number("cuts"), args.number("block"), dir);
        std::filesystem::remove_all(dir);
    } catch (const std::exception& e) {
        std::cerr << "tally latency benchmark: " << e.what() << "\n";
        return 1;
    }
}
