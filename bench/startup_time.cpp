// Start-up time of the real program: from exec until "/api/status" first
// answers 200, median of `runs` runs. The port is read from /proc as soon as
// the program listens, so the measurement does not wait for the browser opener.
//
// Options: --runs 20
#include "binary_support.h"

using namespace lumivex;
using namespace lumivex::bench;

int main(int argc, char** argv) {
    try {
        Args args(argc, argv, {{"runs", "20"}});
        std::vector<double> ms;
        std::vector<double> run_ms;
        std::vector<double> wait_ms;
        for (long run = 0; run < args.number("runs"); ++run) {
            Clock::time_point exec_at;
            testing::ProcessOptions options;
            options.prepare = [&](testing::Sandbox&) { exec_at = Clock::now(); };
            testing::LumivexProcess program(options);
            const auto deadline = Clock::now() + 20s;
            int port = 0;
            std::optional<Clock::time_point> ready;
            while (!ready && Clock::now() < deadline && program.running()) {
                if (!port)
                    port = listening_port(program.pid());
                if (port) {
                    try {
                        if (testing::http_get(port, "/api/status").status == 200)
                            ready = Clock::now();
                    } catch (...) {
                        // not serving yet
                    }
                }
                if (!ready)
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            if (!ready)
                throw std::runtime_error("the program did not answer /api/status: " +
                                         program.stderr_text());
            ms.push_back(std::chrono::duration<double, std::milli>(*ready - exec_at).count());
            // How much of that was the program's own work, and how much it
            // waited for a CPU that other processes had.
            auto sched = process_sched(program.pid());
            run_ms.push_back(sched.run_ms);
            wait_ms.push_back(sched.wait_ms);
        }
        auto p = percentiles(ms);
        row("4 start-up",
            "exec → first 200 of /api/status, median of " + std::to_string(ms.size()) + " (ms)",
            fixed(p.p50, 1) + " (max " + fixed(p.max, 1) + ")", "< 50 ms");
        row("4 start-up", "of which on a CPU / waiting for a CPU, medians (ms)",
            fixed(percentiles(run_ms).p50, 1) + " / " + fixed(percentiles(wait_ms).p50, 1));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "start-up benchmark: " << e.what() << "\n";
        return 1;
    }
}
