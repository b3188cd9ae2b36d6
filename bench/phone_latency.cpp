// Phone tally under load, in process: the real Bridge follows a simulated
// switcher and feeds 8 simulated units, while the phone listener serves 50
// paired phones (simulated event streams on loopback sockets). Cuts alternate
// between the two cameras the phones are paired with, so every cut changes
// what every phone shows. Figures: the units' p99 with the phones connected
// against a run of the same cuts with none connected (the phones must not
// slow the units), and the phones' cut-to-event latency.
//
// Cuts come --gap-ms apart once everything has arrived (a show cuts seconds
// apart), so each cut meets a machine that has finished with the one before
// in both runs.
//
// Options: --cuts 1000 --units 8 --phones 50 --gap-ms 10
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "app/bridge.h"
#include "bench_support.h"
#include "live_switcher.h"
#include "outputs/phone/phone_pairings.h"
#include "outputs/phone/phone_server.h"
#include "sim_switcher.h"
#include "sim_unit.h"

using namespace lumivex;
using namespace lumivex::bench;
using namespace std::chrono_literals;

namespace {

// What every unit and phone has received of the current cut.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable cv;
    std::int64_t expected = -1;
    std::size_t units = 0, phones = 0;
    Clock::time_point units_last{};
    std::vector<Clock::time_point> phone_times;

    void expect(std::int64_t cam) {
        std::lock_guard lock(mutex);
        expected = cam;
        units = phones = 0;
        units_last = {};
        phone_times.clear();
    }
    bool wait(std::size_t n_units, std::size_t n_phones) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 3s, [&] { return units >= n_units && phones >= n_phones; });
    }
};

// One phone's event stream, read on a thread of its own.
class Phone {
public:
    Phone(int port, const std::string& token, std::int64_t camera, Arrivals& arrivals)
        : _camera(camera), _arrivals(arrivals) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("phone cannot connect");
        std::string request = "GET /p/" + token +
                              "/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\n\r\n";
        ::send(_fd, request.data(), request.size(), MSG_NOSIGNAL);
        _thread = std::thread([this] { _read(); });
    }
    ~Phone() {
        _stop = true;
        ::shutdown(_fd, SHUT_RDWR);
        _thread.join();
        ::close(_fd);
    }
    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;

private:
    void _read() {
        std::string buffer;
        char chunk[4096];
        std::int64_t seen_for = -1; // the cut whose event this phone has counted
        while (!_stop) {
            auto n = ::recv(_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            const auto at = Clock::now();
            buffer.append(chunk, static_cast<std::size_t>(n));
            for (auto end = buffer.find("\n\n"); end != std::string::npos;
                 end = buffer.find("\n\n")) {
                const bool red =
                    buffer.substr(0, end).find("\"program\":true") != std::string::npos;
                buffer.erase(0, end + 2);
                std::lock_guard lock(_arrivals.mutex);
                if (_arrivals.expected < 0 || seen_for == _arrivals.expected)
                    continue;
                if (red == (_camera == _arrivals.expected)) {
                    seen_for = _arrivals.expected;
                    ++_arrivals.phones;
                    _arrivals.phone_times.push_back(at);
                    _arrivals.cv.notify_all();
                }
            }
        }
    }

    std::int64_t _camera;
    Arrivals& _arrivals;
    int _fd = -1;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

} // namespace

int main(int argc, char** argv) {
    Args args(argc, argv, {{"cuts", "1000"}, {"units", "8"}, {"phones", "50"}, {"gap-ms", "10"}});
    const long cuts = args.number("cuts");
    const auto n_units = static_cast<std::size_t>(args.number("units"));
    const auto n_phones = static_cast<std::size_t>(args.number("phones"));
    const auto gap = std::chrono::milliseconds(args.number("gap-ms"));
    const auto dir = std::filesystem::temp_directory_path() /
                     ("lumivex-bench-phones-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    sim::LiveSwitcher sw(sim::LiveSwitcher::Options{});
    auto bridge = std::make_shared<Bridge>(
        std::make_shared<ConfigStore>(dir / "config.json"), std::make_shared<Status>(),
        std::make_shared<AirtimeStats>(), std::make_shared<EventLog>());
    const int hub_port = free_tcp_port();
    const int phone_port = free_tcp_port();
    Config cfg = DEFAULT_CONFIG;
    cfg["atem_ip"] = "127.0.0.1";
    cfg["atem_port"] = sw.port();
    cfg["atem_local_ip"] = "127.0.0.1";
    cfg["hollyland_bind_ip"] = "127.0.0.1";
    cfg["videohub_port"] = hub_port;
    cfg["udp_control_bind_ip"] = "127.0.0.1";
    cfg["phone_enabled"] = true;
    cfg["phone_ip"] = "127.0.0.1";
    cfg["phone_port"] = phone_port;
    if (!bridge->start(cfg) || !sw.wait_connected(5s)) {
        std::cerr << "the bridge did not start or connect\n";
        return 1;
    }
    auto phones_server = std::make_shared<PhoneServer>(bridge->config, bridge->status, bridge->log,
                                                       std::filesystem::path(LUMIVEX_WEB_DIR));
    phones_server->apply(bridge->config->settings()->phone);
    PhonePairings pairings(bridge->config, bridge->status);
    std::vector<std::pair<std::string, std::int64_t>> tokens;
    for (std::size_t i = 0; i < n_phones; ++i) {
        const std::int64_t cam = 2 + static_cast<std::int64_t>(i % 2);
        tokens.emplace_back(pairings.pair(cam).token, cam);
    }

    Arrivals arrivals;
    std::vector<std::unique_ptr<sim::SimUnit>> units;
    for (std::size_t i = 0; i < n_units; ++i) {
        sim::SimUnit::Options o;
        o.keep_dumps = false;
        o.on_dump = [&arrivals](const sim::Dump& d) {
            std::lock_guard lock(arrivals.mutex);
            if (d.pgm != arrivals.expected)
                return;
            ++arrivals.units;
            arrivals.units_last = std::max(arrivals.units_last, d.at);
            arrivals.cv.notify_all();
        };
        units.push_back(std::make_unique<sim::SimUnit>("127.0.0.1", hub_port, o));
    }
    std::this_thread::sleep_for(500ms);

    // A block of cuts; the units' latencies, and the phones' when `phones` is set.
    std::int64_t cam = 2;
    auto run = [&](long count, std::size_t phones, std::vector<double>& unit_us,
                   std::vector<double>* phone_us, std::size_t& lost) {
        for (long i = 0; i < count; ++i) {
            cam = cam == 2 ? 3 : 2;
            std::this_thread::sleep_for(gap);
            arrivals.expect(cam);
            auto sent = sw.send_commands(sim::SimSwitcher::PrgI(0, static_cast<int>(cam)));
            if (!sent || !arrivals.wait(n_units, phones)) {
                ++lost;
                continue;
            }
            std::lock_guard lock(arrivals.mutex);
            unit_us.push_back(micros(arrivals.units_last - *sent));
            if (phone_us)
                for (auto at : arrivals.phone_times)
                    phone_us->push_back(micros(at - *sent));
        }
    };

    // Blocks with and without the phones take turns, so that the machine's
    // other load falls on both alike.
    std::vector<double> alone_us, with_us, phone_us, ignored_us;
    std::size_t lost_alone = 0, lost_with = 0, ignored_lost = 0;
    run(std::min<long>(50, cuts / 10), 0, ignored_us, nullptr, ignored_lost); // warm-up
    const long block = std::max<long>(1, std::min<long>(100, cuts / 4));
    for (long done = 0; done < cuts; done += block) {
        const long count = std::min(block, cuts - done);
        run(count, 0, alone_us, nullptr, lost_alone);
        std::vector<std::unique_ptr<Phone>> phones;
        for (const auto& [token, camera] : tokens)
            phones.push_back(std::make_unique<Phone>(phone_port, token, camera, arrivals));
        std::this_thread::sleep_for(300ms); // every stream has sent its first state
        run(count, n_phones, with_us, &phone_us, lost_with);
    }

    const auto a = percentiles(alone_us);
    const auto w = percentiles(with_us);
    const auto p = percentiles(phone_us);
    const std::string name = "6 phone tally, " + std::to_string(n_units) + " units + " +
                             std::to_string(n_phones) + " phones";
    row(name, "units p99 without / with phones (µs)", fixed(a.p99) + " / " + fixed(w.p99));
    row(name, "units p99 with / without phones", fixed(a.p99 > 0 ? w.p99 / a.p99 : 0, 2), "≤ 1.1");
    row(name, "phones cut-to-event p50 / p99 / max (ms)",
        fixed(p.p50 / 1000.0, 2) + " / " + fixed(p.p99 / 1000.0, 2) + " / " +
            fixed(p.max / 1000.0, 2),
        "p99 < 20");
    if (lost_alone || lost_with)
        row(name, "cuts without every delivery in 3 s (without / with phones)",
            std::to_string(lost_alone) + " / " + std::to_string(lost_with));
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::fflush(stdout);
    std::_Exit(0); // detached threads may still be ending their time-outs
}
