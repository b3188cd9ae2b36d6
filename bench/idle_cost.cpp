// Idle cost of the real program: bridge running, 8 units connected, 2 event
// streams open, the switcher sending only its 500 ms heartbeat. Prints the CPU
// used over the period as a share of one core, and the resident memory.
//
// Options: --seconds 60 --units 8 --streams 2
#include "binary_support.h"
#include "live_switcher.h"
#include "sim_unit.h"

using namespace lumivex;
using namespace lumivex::bench;

int main(int argc, char** argv) {
    try {
        Args args(argc, argv, {{"seconds", "60"}, {"units", "8"}, {"streams", "2"}});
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

        const std::uint64_t packets_before = status(web_port)["atem_packets"];
        const double cpu_before = process_cpu_us(program.pid());
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double cpu_after = process_cpu_us(program.pid());
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const long rss = process_rss_kb(program.pid());
        const std::uint64_t packets_after = status(web_port)["atem_packets"];

        const std::string name = "3 idle (" + fixed(elapsed, 0) + " s)";
        row(name, "CPU, % of one core",
            fixed((cpu_after - cpu_before) / (elapsed * 1e6) * 100.0, 3), "< 0.5 %");
        row(name, "resident memory (MB)", fixed(static_cast<double>(rss) / 1024.0, 1), "< 20 MB");
        row(name, "switcher packets in the period", std::to_string(packets_after - packets_before),
            "≈ 2 per second");
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "idle benchmark: " << e.what() << "\n";
        return 1;
    }
}
