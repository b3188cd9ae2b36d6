// Tally latency per source, in process: from the moment the simulated source
// announces a cut until the last of N simulated units holds the new dump. The
// real Bridge follows a simulated ATEM switcher in one run and a simulated
// vMix in another and a simulated OBS in a third (a change of program scene);
// they take turns cut by cut, so that the machine's load hits all alike, and
// vMix's and OBS's figures are printed beside the switcher's.
//
// Options: --cuts 2000 --units 8
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "app/bridge.h"
#include "bench_support.h"
#include "live_switcher.h"
#include "obs_sim.h"
#include "sim_switcher.h"
#include "sim_unit.h"
#include "vmix_sim.h"

using namespace lumivex;
using namespace lumivex::bench;
using namespace std::chrono_literals;

namespace {

// Per cut, when the last unit had the dump that shows `expected` on program.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable cv;
    std::int64_t expected = -1;
    std::size_t arrived = 0;
    Clock::time_point last{};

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
    std::vector<std::unique_ptr<sim::SimUnit>> connect(int port, std::size_t n) {
        std::vector<std::unique_ptr<sim::SimUnit>> units;
        for (std::size_t i = 0; i < n; ++i) {
            sim::SimUnit::Options o;
            o.keep_dumps = false;
            o.on_dump = [this](const sim::Dump& d) {
                std::lock_guard lock(mutex);
                if (d.pgm != expected)
                    return;
                ++arrived;
                last = std::max(last, d.at);
                cv.notify_all();
            };
            units.push_back(std::make_unique<sim::SimUnit>("127.0.0.1", port, o));
        }
        return units;
    }
};

// A bridge on loopback with the given settings laid over the defaults.
struct Run {
    std::shared_ptr<Bridge> bridge;
    int hub_port = free_tcp_port();

    Run(const std::filesystem::path& file, const Config& extra) {
        bridge = std::make_shared<Bridge>(
            std::make_shared<ConfigStore>(file), std::make_shared<Status>(),
            std::make_shared<AirtimeStats>(), std::make_shared<EventLog>());
        Config cfg = DEFAULT_CONFIG;
        cfg["atem_ip"] = "127.0.0.1";
        cfg["atem_local_ip"] = "127.0.0.1";
        cfg["hollyland_bind_ip"] = "127.0.0.1";
        cfg["videohub_port"] = hub_port;
        cfg["udp_control_bind_ip"] = "127.0.0.1";
        cfg.update(extra);
        if (!bridge->start(cfg))
            throw std::runtime_error("the bridge did not start");
    }
    ~Run() { bridge->stop(); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
};

} // namespace

int main(int argc, char** argv) {
    Args args(argc, argv, {{"cuts", "2000"}, {"units", "8"}});
    const long cuts = args.number("cuts");
    const auto n = static_cast<std::size_t>(args.number("units"));
    const auto dir = std::filesystem::temp_directory_path() /
                     ("lumivex-bench-sources-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    sim::LiveSwitcher sw(sim::LiveSwitcher::Options{});
    sim::VmixSim::Options vmix_options;
    vmix_options.inputs = 16; // the default camera range
    sim::VmixSim vmix(vmix_options);
    Run atem(dir / "atem.json", Config{{"atem_port", sw.port()}});
    Run vmix_run(
        dir / "vmix.json",
        Config{{"tally_source", "vmix"}, {"vmix_ip", "127.0.0.1"}, {"vmix_port", vmix.port()}});
    sim::ObsSim obs(sim::ObsSim::Options{});
    Run obs_run(dir / "obs.json",
                Config{{"tally_source", "obs"},
                       {"obs_ip", "127.0.0.1"},
                       {"obs_port", obs.port()},
                       {"obs_cameras", {"Camera 1", "Camera 2", "Camera 3", "Camera 4"}}});
    if (!sw.wait_connected(5s) ||
        !vmix.wait_until([&] { return vmix.subscribers() == 1; }, 5000ms) ||
        !obs.wait_until([&] { return obs.identified() == 1; }, 5000ms)) {
        std::cerr << "a source did not connect\n";
        return 1;
    }
    Arrivals atem_arrivals, vmix_arrivals, obs_arrivals;
    auto atem_units = atem_arrivals.connect(atem.hub_port, n);
    auto vmix_units = vmix_arrivals.connect(vmix_run.hub_port, n);
    auto obs_units = obs_arrivals.connect(obs_run.hub_port, n);
    std::this_thread::sleep_for(500ms); // the first dumps settle

    std::vector<double> atem_us, vmix_us, obs_us;
    std::size_t atem_lost = 0, vmix_lost = 0, obs_lost = 0;
    const long warmup = std::min<long>(50, cuts / 10);
    int cam = 1;
    for (long i = 0; i < cuts + warmup; ++i) {
        cam = cam >= 9 ? 2 : cam + 1; // 2..9, never twice in a row
        atem_arrivals.expect(cam);
        auto sent = sw.send_commands(sim::SimSwitcher::PrgI(0, cam));
        auto got = sent ? atem_arrivals.wait_all(n) : std::nullopt;
        if (i >= warmup) {
            if (got)
                atem_us.push_back(micros(*got - *sent));
            else
                ++atem_lost;
        }
        vmix_arrivals.expect(cam);
        const auto cut_at = Clock::now();
        got = vmix.set_program(cam) ? vmix_arrivals.wait_all(n) : std::nullopt;
        if (i >= warmup) {
            if (got)
                vmix_us.push_back(micros(*got - cut_at));
            else
                ++vmix_lost;
        }
        // OBS: Wide (camera 1) and Close-up (camera 2) by turns, as scene changes.
        const bool wide = i % 2 == 0;
        obs_arrivals.expect(wide ? 1 : 2);
        got = obs.set_program(wide ? "Wide" : "Close-up") ? obs_arrivals.wait_all(n) : std::nullopt;
        if (i >= warmup) {
            // From the event's going out, as the switcher's from its datagram's.
            if (got)
                obs_us.push_back(micros(*got - obs.last_event_at()));
            else
                ++obs_lost;
        }
    }

    const auto a = percentiles(atem_us);
    const auto v = percentiles(vmix_us);
    const std::string name = "1 tally latency per source, N=" + std::to_string(n);
    row(name, "switcher p50 / p99 / max (µs)",
        fixed(a.p50) + " / " + fixed(a.p99) + " / " + fixed(a.max));
    row(name, "vMix p50 / p99 / max (µs)",
        fixed(v.p50) + " / " + fixed(v.p99) + " / " + fixed(v.max));
    row(name, "vMix p99 / switcher p99", fixed(a.p99 > 0 ? v.p99 / a.p99 : 0, 2),
        n == 8 ? "≤ 1.2" : "");
    row(name, "vMix p99 (ms)", fixed(v.p99 / 1000.0, 2), n == 8 ? "< 5" : "");
    const auto o = percentiles(obs_us);
    row(name, "OBS p50 / p99 / max (µs)",
        fixed(o.p50) + " / " + fixed(o.p99) + " / " + fixed(o.max));
    row(name, "OBS p99 / switcher p99", fixed(a.p99 > 0 ? o.p99 / a.p99 : 0, 2),
        n == 8 ? "≤ 1.2" : "");
    row(name, "OBS p99 (ms)", fixed(o.p99 / 1000.0, 2), n == 8 ? "< 5" : "");
    if (atem_lost || vmix_lost || obs_lost)
        row(name, "cuts without a full delivery in 3 s (switcher / vMix / OBS)",
            std::to_string(atem_lost) + " / " + std::to_string(vmix_lost) + " / " +
                std::to_string(obs_lost));
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::fflush(stdout);
    std::_Exit(0); // the bridges' detached threads may still be ending their time-outs
}
