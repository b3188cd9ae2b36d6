// A lossy switcher, side by side: the real Lumivex program (its units read by
// simulated units) and atem-connection, the ATEM client library that
// Companion and TallyArbiter use, follow one simulated switcher that loses
// and reorders a share of its datagrams while it cuts at random, through the
// 15-bit packet id wrap. Each cut puts a new camera on program, so every red
// tally names the cut that brought it.
//
// Per side: the time from each cut until every observer shows it or a later
// one (p50, p99, max), the share of the run in which an observer shows an
// older cut than the switcher's, and how often one went back to an older cut.
// atem-connection runs in Node (tests/atem/follow.mjs, installed by
// scripts/peer-tests); without it only Lumivex is measured.
//
// Options: --cuts 1000 --units 4 --loss 5 --reorder 5 --dup 0 --gap-ms 50 --seed 1
#include <condition_variable>
#include <csignal>
#include <limits>
#include <mutex>
#include <random>
#include <spawn.h>
#include <sys/wait.h>

#include "binary_support.h"
#include "live_switcher.h"
#include "sim_switcher.h"
#include "sim_unit.h"

extern char** environ;

using namespace lumivex;
using namespace lumivex::bench;

namespace {

// What one observer showed, in order: the program and when it arrived.
struct Timeline {
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, Clock::time_point>> shown;

    void add(std::int64_t program, Clock::time_point at) {
        std::lock_guard lock(mutex);
        shown.emplace_back(program, at);
    }
    std::vector<std::pair<std::int64_t, Clock::time_point>> copy() {
        std::lock_guard lock(mutex);
        return shown;
    }
    std::optional<std::int64_t> last() {
        std::lock_guard lock(mutex);
        return shown.empty() ? std::nullopt : std::optional(shown.back().first);
    }
};

// tests/atem/follow.mjs in Node, reporting atem-connection's view.
class Follower {
public:
    Follower(const std::string& script, int port, Timeline& timeline) : _timeline(timeline) {
        int out[2], in[2];
        if (::pipe(out) != 0 || ::pipe(in) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string port_text = std::to_string(port);
        char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                        port_text.data(), nullptr};
        const int rc = posix_spawnp(&_pid, "node", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        _stdin = in[1];
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot run node");
        }
        _reader = std::thread([this, fd = out[0]] { _read(fd); });
    }
    ~Follower() {
        ::close(_stdin); // the script ends when its input closes
        int status = 0;
        for (int i = 0; i < 300 && ::waitpid(_pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(10ms);
        if (::waitpid(_pid, &status, WNOHANG) == 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, &status, 0);
        }
        if (_reader.joinable())
            _reader.join();
    }
    bool wait_ready(std::chrono::milliseconds timeout) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] { return _ready; });
    }
    std::size_t disconnects() {
        std::lock_guard lock(_mutex);
        return _disconnects;
    }

private:
    void _read(int fd) {
        std::string buffer;
        char chunk[4096];
        for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
            buffer.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
                _line(buffer.substr(0, end));
                buffer.erase(0, end + 1);
            }
        }
        ::close(fd);
    }
    void _line(const std::string& line) {
        std::lock_guard lock(_mutex);
        if (line == "ready") {
            _ready = true;
            _changed.notify_all();
        } else if (line == "disconnected") {
            ++_disconnects;
        } else {
            long long ns = 0, program = 0, preview = 0;
            if (std::sscanf(line.c_str(), "%lld %lld %lld", &ns, &program, &preview) == 3)
                _timeline.add(program, Clock::time_point(std::chrono::nanoseconds(ns)));
        }
    }

    Timeline& _timeline;
    pid_t _pid = -1;
    int _stdin = -1;
    std::thread _reader;
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _ready = false;
    std::size_t _disconnects = 0;
};

struct Figures {
    Percentiles settle; // microseconds
    double behind_share = 0;
    std::size_t back_steps = 0;
};

// `sent[k]` is when cut k left; cut k put program `first + k` on air.
Figures measure(const std::vector<Clock::time_point>& sent, std::int64_t first,
                std::vector<Timeline*> observers) {
    Figures f;
    const std::size_t cuts = sent.size();
    auto index_of = [&](std::int64_t program) { return program - first; };
    // First time each observer shows cut k or a later one.
    std::vector<Clock::time_point> settled(cuts, Clock::time_point::min());
    // Changes of every observer's shown cut, for the share of time behind.
    std::vector<std::pair<Clock::time_point, std::pair<std::size_t, std::int64_t>>> events;
    for (std::size_t o = 0; o < observers.size(); ++o) {
        // Before the first cut every observer shows the opening state.
        std::int64_t newest = std::numeric_limits<std::int64_t>::min();
        std::size_t next = 0; // the first cut this observer has not yet shown
        for (auto [program, at] : observers[o]->copy()) {
            const std::int64_t k = index_of(program);
            events.push_back({at, {o, k}});
            if (k < newest)
                ++f.back_steps;
            newest = std::max(newest, k);
            for (; next < cuts && static_cast<std::int64_t>(next) <= newest; ++next)
                settled[next] = std::max(settled[next], at);
        }
        for (; next < cuts; ++next)
            settled[next] = Clock::time_point::max(); // never shown
    }
    std::vector<double> us;
    for (std::size_t k = 0; k < cuts; ++k)
        if (settled[k] != Clock::time_point::max())
            us.push_back(micros(std::max(settled[k], sent[k]) - sent[k]));
    f.settle = percentiles(us);

    // Sweep from the first cut to the moment the last one was everywhere.
    std::sort(events.begin(), events.end());
    const auto start = sent.front();
    const auto end = settled.back() == Clock::time_point::max() ? Clock::now() : settled.back();
    std::vector<std::int64_t> shown(observers.size(), std::numeric_limits<std::int64_t>::min());
    std::size_t e = 0, k = 0;
    std::int64_t switcher = -1;
    Clock::duration behind{};
    for (auto t = start; t < end;) {
        while (e < events.size() && events[e].first <= t) {
            shown[events[e].second.first] = events[e].second.second;
            ++e;
        }
        while (k < cuts && sent[k] <= t)
            switcher = static_cast<std::int64_t>(k++);
        auto next = end;
        if (e < events.size())
            next = std::min(next, events[e].first);
        if (k < cuts)
            next = std::min(next, sent[k]);
        if (*std::min_element(shown.begin(), shown.end()) < switcher)
            behind += next - t;
        t = next;
    }
    f.behind_share =
        std::chrono::duration<double>(behind) / std::chrono::duration<double>(end - start);
    return f;
}

void rows(const std::string& name, const std::string& who, const Figures& f) {
    row(name, who + " cut → shown p50 / p99 / max (ms)",
        fixed(f.settle.p50 / 1000, 1) + " / " + fixed(f.settle.p99 / 1000, 1) + " / " +
            fixed(f.settle.max / 1000, 1));
    row(name, who + " share of time behind the switcher", fixed(f.behind_share * 100, 2) + " %");
    row(name, who + " older cut shown after a newer one", std::to_string(f.back_steps), "0");
}

} // namespace

int main(int argc, char** argv) {
    try {
        Args args(argc, argv,
                  {{"cuts", "1000"},
                   {"units", "4"},
                   {"loss", "5"},
                   {"reorder", "5"},
                   {"dup", "0"},
                   {"gap-ms", "50"},
                   {"seed", "1"}});
        const auto cuts = static_cast<std::size_t>(args.number("cuts"));
        const auto unit_count = static_cast<std::size_t>(args.number("units"));
        const double gap_ms = args.real("gap-ms");
        const auto seed = static_cast<std::uint32_t>(args.number("seed"));

        sim::LiveSwitcher::Options so;
        so.faults = {args.real("loss"), args.real("dup"), args.real("reorder"), seed};
        // Each session passes the wrap about a third of the way through.
        so.first_id =
            static_cast<std::uint16_t>(32768 - std::min<std::size_t>(cuts / 3 + 5, 32000));
        sim::LiveSwitcher sw(so);

        testing::LumivexProcess program;
        const int web_port = program.wait_for_port();
        const int hub_port = free_tcp_port();
        // Camera numbers up to one per cut, so that each red tally names its cut.
        constexpr std::int64_t FIRST = 3;
        auto cfg = loopback_config(sw.port(), hub_port);
        cfg["input_last"] = static_cast<std::int64_t>(cuts) + FIRST;
        cfg["send_preview"] = true;
        start_bridge(web_port, cfg);
        if (!sw.wait_connected(10s))
            throw std::runtime_error("the bridge did not connect to the switcher");

        std::vector<std::unique_ptr<Timeline>> unit_lines;
        std::vector<std::unique_ptr<sim::SimUnit>> units;
        for (std::size_t i = 0; i < unit_count; ++i) {
            unit_lines.push_back(std::make_unique<Timeline>());
            sim::SimUnit::Options o;
            o.keep_dumps = false;
            o.on_dump = [t = unit_lines.back().get()](const sim::Dump& d) { t->add(d.pgm, d.at); };
            units.push_back(std::make_unique<sim::SimUnit>("127.0.0.1", hub_port, o));
        }

        Timeline atem_line;
        std::unique_ptr<Follower> follower;
        const std::string script = std::string(LUMIVEX_SOURCE_ROOT) + "/tests/atem/follow.mjs";
        if (std::filesystem::exists(std::string(LUMIVEX_SOURCE_ROOT) +
                                    "/tests/atem/node_modules/atem-connection")) {
            try {
                follower = std::make_unique<Follower>(script, sw.port(), atem_line);
                if (!follower->wait_ready(20s))
                    throw std::runtime_error("atem-connection did not connect");
            } catch (const std::exception& e) {
                std::cerr << "lossy switcher benchmark: " << e.what() << "\n";
                follower.reset();
            }
        }
        std::this_thread::sleep_for(500ms); // opening dumps and heartbeats settle

        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> gap(gap_ms / 2, gap_ms * 1.5);
        std::uniform_int_distribution<std::int64_t> preview(1, static_cast<std::int64_t>(cuts) +
                                                                   FIRST);
        std::vector<Clock::time_point> sent;
        for (std::size_t k = 0; k < cuts; ++k) {
            const auto pgm = FIRST + static_cast<std::int64_t>(k);
            auto at = sw.send_commands(sim::SimSwitcher::PrgI(0, static_cast<int>(pgm)) +
                                       sim::SimSwitcher::PrvI(0, static_cast<int>(preview(rng))));
            if (!at)
                throw std::runtime_error("the switcher lost its clients");
            sent.push_back(*at);
            std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(gap(rng)));
        }
        const std::int64_t last = FIRST + static_cast<std::int64_t>(cuts) - 1;
        auto everywhere = [&] {
            bool all = !follower || atem_line.last() == last;
            for (auto& t : unit_lines)
                all = all && t->last() == last;
            return all;
        };
        for (auto deadline = Clock::now() + 30s; !everywhere() && Clock::now() < deadline;)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(300ms); // a late duplicate or resend would show now

        std::vector<Timeline*> unit_views;
        for (auto& t : unit_lines)
            unit_views.push_back(t.get());
        const auto lumivex = measure(sent, FIRST, unit_views);
        const auto faults = sw.faults_injected();
        const std::string name = "6 lossy switcher";
        row(name, "cuts / datagrams sent / lost / held back / sent twice",
            std::to_string(cuts) + " / " + std::to_string(sw.datagrams_sent()) + " / " +
                std::to_string(faults.dropped) + " / " + std::to_string(faults.held) + " / " +
                std::to_string(faults.duplicated),
            fixed(so.faults.loss, 0) + " % lost, " + fixed(so.faults.reorder, 0) + " % reordered");
        row(name, "resends by the switcher", std::to_string(sw.resends()));
        row(name, "each session's packet ids",
            "from " + std::to_string(so.first_id) + " through 32767 → 0");
        rows(name, "Lumivex (" + std::to_string(unit_count) + " units)", lumivex);
        if (follower) {
            const auto atem = measure(sent, FIRST, {&atem_line});
            rows(name, "atem-connection", atem);
            row(name, "p99 Lumivex / atem-connection",
                fixed(atem.settle.p99 > 0 ? lumivex.settle.p99 / atem.settle.p99 : 0, 2), "≤ 1.2");
            if (follower->disconnects())
                row(name, "atem-connection disconnects", std::to_string(follower->disconnects()));
        } else {
            row(name, "atem-connection", "not installed (scripts/peer-tests installs it)");
        }
        follower.reset();
        units.clear();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "lossy switcher benchmark: " << e.what() << "\n";
        return 1;
    }
}
