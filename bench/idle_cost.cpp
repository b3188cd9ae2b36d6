// Idle cost of the real program: bridge running, 8 units connected, 2 event
// streams open, the switcher sending only its 500 ms heartbeat. Prints the CPU
// used over the period as a share of one core, and the resident memory.
//
// Run through a launcher (the Windows build under Wine, see
// tests/integration/process.h), it also counts Wine's own processes of the
// session (the wineserver above all, which does the program's socket work):
// every process whose WINEPREFIX is this one's.
//
// Options: --seconds 60 --units 8 --streams 2 --name "3 idle"
#include <dirent.h>

#include <cstdlib>

#include "binary_support.h"
#include "live_switcher.h"
#include "sim_unit.h"

using namespace lumivex;
using namespace lumivex::bench;

namespace {

// Processes other than `program` whose environment holds WINEPREFIX=`prefix`.
std::vector<pid_t> wine_helpers(pid_t program, const std::string& prefix) {
    std::vector<pid_t> out;
    const std::string wanted = "WINEPREFIX=" + prefix;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return out;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == program)
            continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/environ", std::ios::binary);
        for (std::string var; std::getline(in, var, '\0');)
            if (var == wanted) {
                out.push_back(static_cast<pid_t>(pid));
                break;
            }
    }
    ::closedir(proc);
    return out;
}

// CPU time in microseconds from the scheduler's nanosecond counts: the tick
// counts of /proc/PID/stat are too coarse for a tenth of a per cent. An idle
// program keeps its threads, so summing the live ones misses nothing.
double cpu_us(const std::vector<pid_t>& pids) {
    double sum = 0;
    for (pid_t pid : pids)
        sum += process_sched(pid).run_ms * 1000.0; // a process that ended adds 0
    return sum;
}

} // namespace

int main(int argc, char** argv) {
    try {
        Args args(argc, argv,
                  {{"seconds", "60"}, {"units", "8"}, {"streams", "2"}, {"name", "3 idle"}});
        const double seconds = args.real("seconds");

        sim::LiveSwitcher sw(sim::LiveSwitcher::Options{});
        testing::LumivexProcess program;
        const int web_port = program.wait_for_port();
        const int hub_port = free_tcp_port();
        start_bridge(web_port, loopback_config(sw.port(), hub_port));
        if (!sw.wait_connected(5s))
            throw std::runtime_error("the bridge did not connect to the switcher");
        std::vector<std::unique_ptr<sim::SimUnit>> units;
        for (long i = 0; i < args.number("units"); ++i)
            units.push_back(std::make_unique<sim::SimUnit>("127.0.0.1", hub_port));
        std::vector<std::unique_ptr<EventStream>> streams;
        for (long i = 0; i < args.number("streams"); ++i)
            streams.push_back(std::make_unique<EventStream>(web_port));
        std::this_thread::sleep_for(2s); // connections settled, start-up work done

        const char* prefix = std::getenv("WINEPREFIX");
        const std::vector<pid_t> helpers = testing::under_wine() && prefix
                                               ? wine_helpers(program.pid(), prefix)
                                               : std::vector<pid_t>{};

        const std::uint64_t packets_before = status(web_port)["atem_packets"];
        const double cpu_before = cpu_us({program.pid()});
        const double helpers_before = cpu_us(helpers);
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double cpu_after = cpu_us({program.pid()});
        const double helpers_after = cpu_us(helpers);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const long rss = process_rss_kb(program.pid());
        const std::uint64_t packets_after = status(web_port)["atem_packets"];

        const std::string name = args.text("name") + " (" + fixed(elapsed, 0) + " s)";
        auto share = [&](double us) { return fixed(us / (elapsed * 1e6) * 100.0, 3); };
        row(name, "CPU, % of one core", share(cpu_after - cpu_before), "< 0.5 %");
        if (testing::under_wine())
            row(name,
                "CPU of Wine's own " + std::to_string(helpers.size()) +
                    " processes (wineserver, services), % of one core",
                share(helpers_after - helpers_before), "");
        row(name, "resident memory (MB)", fixed(static_cast<double>(rss) / 1024.0, 1), "< 20 MB");
        row(name, "switcher packets in the period", std::to_string(packets_after - packets_before),
            "≈ 2 per second");
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "idle benchmark: " << e.what() << "\n";
        return 1;
    }
}
