// Sustained load against the real program: the simulated switcher sends
// `rate` program changes per second for `seconds` while 8 units and 4 event
// streams are connected. Checks that no datagram was lost (atem_packets equals
// what was sent) and that every unit's last dump shows the last cut; measures
// process CPU per change and the tally latency p99 under load against the
// same bridge's quiet figure (one cut at a time, no streams open).
//
// Options: --rate 1000 --seconds 10 --units 8 --streams 4 --quiet-cuts 200
#include <condition_variable>
#include <mutex>

#include "binary_support.h"
#include "live_switcher.h"
#include "sim_switcher.h"
#include "sim_unit.h"

using namespace lumivex;
using namespace lumivex::bench;

namespace {

// Every dump each unit receives: its red camera and arrival time.
struct Recorder {
    struct Unit {
        std::mutex mutex;
        std::vector<std::pair<std::int64_t, Clock::time_point>> dumps;
    };
    std::vector<std::unique_ptr<Unit>> units;
    std::mutex wake_mutex;
    std::condition_variable wake;

    std::function<void(const sim::Dump&)> observer(std::size_t i) {
        return [this, i](const sim::Dump& d) {
            {
                std::lock_guard lock(units[i]->mutex);
                units[i]->dumps.emplace_back(d.pgm, d.at);
            }
            wake.notify_all();
        };
    }
    std::size_t count(std::size_t i) {
        std::lock_guard lock(units[i]->mutex);
        return units[i]->dumps.size();
    }
    // Each unit's dump count now: units that connected at different moments
    // may hold different numbers of opening dumps.
    std::vector<std::size_t> counts() {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < units.size(); ++i)
            out.push_back(count(i));
        return out;
    }
    // Waits until every unit holds `n` dumps more than `base`.
    bool wait_all(const std::vector<std::size_t>& base, std::size_t n,
                  std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        std::unique_lock lock(wake_mutex);
        for (;;) {
            bool all = true;
            for (std::size_t i = 0; i < units.size(); ++i)
                all = all && count(i) >= base[i] + n;
            if (all)
                return true;
            if (Clock::now() >= deadline)
                return false;
            wake.wait_for(lock, 5ms);
        }
    }
    std::pair<std::int64_t, Clock::time_point> at(std::size_t unit, std::size_t index) {
        std::lock_guard lock(units[unit]->mutex);
        return units[unit]->dumps.at(index);
    }
};

} // namespace

int main(int argc, char** argv) {
    try {
        Args args(argc, argv,
                  {{"rate", "1000"},
                   {"seconds", "10"},
                   {"units", "8"},
                   {"streams", "4"},
                   {"quiet-cuts", "200"}});
        const long rate = args.number("rate");
        const double seconds = args.real("seconds");
        const auto unit_count = static_cast<std::size_t>(args.number("units"));
        const long stream_count = args.number("streams");
        const long quiet_cuts = args.number("quiet-cuts");
        const auto changes = static_cast<std::size_t>(static_cast<double>(rate) * seconds);

        sim::LiveSwitcher sw(sim::LiveSwitcher::Options{});
        testing::LumivexProcess program;
        const int web_port = program.wait_for_port();
        const int hub_port = free_tcp_port();
        start_bridge(web_port, loopback_config(sw.port(), hub_port));
        if (!sw.wait_connected(5s))
            throw std::runtime_error("the bridge did not connect to the switcher");

        Recorder rec;
        std::vector<std::unique_ptr<sim::SimUnit>> units;
        for (std::size_t i = 0; i < unit_count; ++i) {
            rec.units.push_back(std::make_unique<Recorder::Unit>());
            sim::SimUnit::Options o;
            o.keep_dumps = false;
            o.on_dump = rec.observer(i);
            units.push_back(std::make_unique<sim::SimUnit>("127.0.0.1", hub_port, o));
        }
        std::this_thread::sleep_for(500ms); // initial dumps and the switcher's state

        int cam = 1;
        auto next_cam = [&] { return cam = cam >= 9 ? 2 : cam + 1; };
        // Latency of dump `index` on every unit against a send time.
        auto latency_of = [&](const std::vector<std::size_t>& base, std::size_t index,
                              Clock::time_point sent, std::int64_t expected, std::size_t& wrong) {
            Clock::time_point last{};
            for (std::size_t u = 0; u < unit_count; ++u) {
                auto [pgm, at] = rec.at(u, base[u] + index);
                if (pgm != expected)
                    ++wrong;
                last = std::max(last, at);
            }
            return micros(last - sent);
        };

        // Quiet: one cut at a time, nothing else going on.
        std::vector<double> quiet_us;
        std::size_t wrong = 0;
        for (long i = 0; i < quiet_cuts; ++i) {
            auto base = rec.counts();
            const int c = next_cam();
            auto sent = sw.send_commands(sim::SimSwitcher::PrgI(0, c));
            if (!sent || !rec.wait_all(base, 1, 3s))
                throw std::runtime_error("a quiet cut did not reach every unit");
            quiet_us.push_back(latency_of(base, 0, *sent, c, wrong));
            std::this_thread::sleep_for(5ms);
        }

        // Load: streams open, then `rate` changes a second on a fixed schedule.
        std::vector<std::unique_ptr<EventStream>> streams;
        for (long i = 0; i < stream_count; ++i)
            streams.push_back(std::make_unique<EventStream>(web_port));
        std::this_thread::sleep_for(1500ms);

        auto base = rec.counts();
        std::vector<std::pair<Clock::time_point, int>> sends;
        sends.reserve(changes);
        const double cpu_before = process_cpu_us(program.pid());
        const auto sched_before = process_sched(program.pid());
        const auto start = Clock::now();
        for (std::size_t k = 0; k < changes; ++k) {
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                            static_cast<double>(k) / static_cast<double>(rate))));
            const int c = next_cam();
            auto sent = sw.send_commands(sim::SimSwitcher::PrgI(0, c));
            if (!sent)
                throw std::runtime_error("the switcher lost its bridge during the load");
            sends.emplace_back(*sent, c);
        }
        const double send_seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const bool delivered = rec.wait_all(base, changes, 30s);
        const double cpu_after = process_cpu_us(program.pid());
        const auto sched_after = process_sched(program.pid());
        // Acknowledgements still on their way must not count as resends.
        std::this_thread::sleep_for(1s);
        const std::uint64_t events_seen = [&] {
            std::uint64_t n = 0;
            for (auto& s : streams)
                n += s->events();
            return n;
        }();
        streams.clear();

        std::vector<double> load_us;
        std::size_t load_wrong = 0;
        if (delivered)
            for (std::size_t k = 0; k < changes; ++k)
                load_us.push_back(latency_of(base, k, sends[k].first, sends[k].second, load_wrong));
        bool last_ok = true;
        for (auto& u : units) {
            auto d = u->last_dump();
            last_ok = last_ok && d && d->pgm == sends.back().second;
        }
        auto st = status(web_port);
        const std::uint64_t packets = st["atem_packets"].get<std::uint64_t>();
        const std::uint64_t sent_total = sw.datagrams_sent();

        auto q = percentiles(quiet_us);
        auto l = percentiles(load_us);
        const std::string name = "2 sustained load";
        row(name, "changes sent / in seconds",
            std::to_string(changes) + " / " + fixed(send_seconds, 2),
            std::to_string(rate) + "/s for " + fixed(seconds, 0) + " s");
        row(name, "datagrams sent / atem_packets",
            std::to_string(sent_total) + " / " + std::to_string(packets) +
                (sent_total == packets ? " (none lost)" : " (LOST)") +
                (sw.resends() ? ", " + std::to_string(sw.resends()) + " resends" : ""),
            "equal");
        row(name, "every unit's last dump shows the last cut", last_ok && delivered ? "yes" : "NO",
            "yes");
        row(name, "dumps not showing their own cut (quiet / load)",
            std::to_string(wrong) + " / " + std::to_string(load_wrong), "0 / 0");
        row(name, "process CPU per change (µs)",
            fixed((cpu_after - cpu_before) / static_cast<double>(changes), 1));
        row(name, "latency quiet p50 / p99 (µs)", fixed(q.p50) + " / " + fixed(q.p99));
        row(name, "latency under load p50 / p99 / max (µs)",
            delivered ? fixed(l.p50) + " / " + fixed(l.p99) + " / " + fixed(l.max)
                      : "not all dumps arrived");
        row(name, "p99 load / quiet", fixed(q.p99 > 0 ? l.p99 / q.p99 : 0, 2), "≤ 2.0");
        row(name, "events received by the streams", std::to_string(events_seen));
        // A large wait means the bridge was ready to run but the machine's
        // other work held the CPUs: latency then says more about the machine.
        row(name, "bridge threads on a CPU / waiting for one (ms)",
            fixed(sched_after.run_ms - sched_before.run_ms) + " / " +
                fixed(sched_after.wait_ms - sched_before.wait_ms));
        units.clear();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "sustained load benchmark: " << e.what() << "\n";
        return 1;
    }
}
