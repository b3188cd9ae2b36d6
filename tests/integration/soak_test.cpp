// Soak: every fault of the peer tests at once, for LUMIVEX_SOAK_SECONDS
// (short by default, 60 for a full run), while the bridge is restarted over
// and over through the web and UDP. Afterwards the bridge stops and the
// program's descriptors and threads must come back to their baseline.
//
// Configuration survival: a process saving one record after another is
// killed at random moments; the file must always parse and hold one of them.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "fault_support.h"
#include "unit/temp_dir.h"

namespace lumivex::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int soak_seconds() {
    const char* env = std::getenv("LUMIVEX_SOAK_SECONDS");
    int s = env ? std::atoi(env) : 0;
    return s > 0 ? s : 10;
}

struct Figures {
    std::atomic<int> faults{0}, restarts{0}, web_restarts{0}, udp_restarts{0};
    std::atomic<int> tally_ok{0}, tally_missed{0};
    std::atomic<std::size_t> peak_fds{0}, peak_threads{0};
};

void raise_to(std::atomic<std::size_t>& peak, std::size_t value) {
    auto old = peak.load();
    while (value > old && !peak.compare_exchange_weak(old, value)) {
    }
}

// One round of every kind of fault.
void inject_round(Rig& rig, std::mt19937& rng, Figures& f, std::vector<int>& held) {
    for (int fd : held)
        ::close(fd);
    held.clear();
    auto count = [&](int n = 1) { f.faults += n; };
    try {
        for (int i = 0; i < 200; ++i)
            rig.switcher.send_raw(
                faults::random_datagram(rng, Rig::GARBAGE_SESSION, rig.next_garbage_id()));
        count(200);
        for (const auto& d :
             faults::malformed_datagrams(Rig::GARBAGE_SESSION, rig.next_garbage_id())) {
            rig.switcher.send_raw(d);
            count();
        }
    } catch (const std::exception&) {
        // The switcher has not been greeted yet by this run's link.
    }
    rig.session = static_cast<std::uint16_t>(0x1000 + rng() % 0x1000);
    count();
    if (rng() % 4 == 0) {
        rig.switcher.set_muted(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 1500));
        rig.switcher.set_muted(false);
        count();
    }
    for (int i = 0; i < 5; ++i) {
        if (int fd = raw_connect(rig.hub_port); fd >= 0) {
            faults::reset_close(fd);
            count();
        }
    }
    if (int fd = raw_connect(rig.hub_port); fd >= 0) {
        std::string junk = faults::random_bytes(rng, 256 * 1024);
        ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        ::close(fd);
        count();
    }
    for (int i = 0; i < 50; ++i)
        held.push_back(connect_nowait(rig.hub_port));
    count(50);
    for (int i = 0; i < 10; ++i) {
        if (int fd = raw_connect(rig.web); fd >= 0) {
            std::string half = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
            ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
            held.push_back(fd);
            count();
        }
    }
    try {
        raw_exchange(rig.web,
                     "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(64 * 1024, 'h') +
                         "\r\n\r\n",
                     10s);
    } catch (const std::exception&) {
    }
    count();
    if (int fd = raw_connect(rig.web); fd >= 0) {
        std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[256];
        ::recv(fd, buf, sizeof buf, 0);
        faults::reset_close(fd);
        count();
    }
    for (const auto& c : faults::odd_udp_commands(rng)) {
        send_udp(rig.udp_port, c);
        count();
    }
}

TEST(Soak, FaultsAndRestartsLeaveNoDescriptorsOrThreadsBehind) {
    const int seconds = soak_seconds();
    Rig rig;
    pid_t pid = rig.process.pid();
    // Baseline: the program after one run of the bridge has ended.
    rig.start();
    ASSERT_EQ(rig.post("/api/stop").status, 200);
    std::this_thread::sleep_for(3s);
    const std::size_t base_fds = fd_count(pid), base_threads = thread_count(pid);
    rig.start();

    Figures f;
    std::atomic<bool> done{false};
    auto until = Clock::now() + std::chrono::seconds(seconds);

    std::thread sampler([&] {
        while (!done) {
            raise_to(f.peak_fds, fd_count(pid));
            raise_to(f.peak_threads, thread_count(pid));
            std::this_thread::sleep_for(100ms);
        }
    });
    std::thread restarter([&] {
        std::mt19937 rng(7);
        for (int i = 0; !done; ++i) {
            try {
                if (i % 2 == 0) {
                    if (rig.post("/api/start", rig.config.dump()).body == R"({"ok":true})") {
                        ++f.restarts;
                        ++f.web_restarts;
                    }
                } else {
                    // A restart drops every unit of the old hub: a probe sees it.
                    sim::SimUnit probe("127.0.0.1", rig.hub_port);
                    if (probe.wait_dumps(1, 5s)) {
                        send_udp(rig.udp_port, "start");
                        if (probe.wait_closed(5s)) {
                            ++f.restarts;
                            ++f.udp_restarts;
                        }
                    }
                }
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 50));
        }
    });
    std::thread tally([&] {
        int cam = 1;
        while (!done) {
            try {
                sim::SimUnit u("127.0.0.1", rig.hub_port);
                if (u.wait_dumps(1, 3s) && rig.tally_reaches(u, cam = cam % 16 + 1, 3s))
                    ++f.tally_ok;
                else
                    ++f.tally_missed;
            } catch (const std::exception&) {
                ++f.tally_missed; // between a stop and the next start
                std::this_thread::sleep_for(50ms);
            }
        }
    });

    std::mt19937 rng(12345);
    std::vector<int> held;
    while (Clock::now() < until)
        inject_round(rig, rng, f, held);
    done = true;
    restarter.join();
    tally.join();
    sampler.join();
    for (int fd : held)
        ::close(fd);

    // Still serving: a fresh start, a unit, a tally change.
    rig.start();
    auto good = rig.unit();
    EXPECT_TRUE(rig.tally_reaches(*good, 16));
    good.reset();

    ASSERT_EQ(rig.post("/api/stop").status, 200);
    auto stopped = Clock::now();
    bool recovered = wait_for(
        [&] { return fd_count(pid) <= base_fds && thread_count(pid) <= base_threads; }, 15s);
    auto recovery =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count();

    std::printf("[soak] %d s: %d faults injected, %d restarts (%d web, %d udp), tally delivered "
                "%d times (%d missed around restarts), peak %zu fds / %zu threads, baseline %zu / "
                "%zu, back to %zu / %zu in %lld ms\n",
                seconds, f.faults.load(), f.restarts.load(), f.web_restarts.load(),
                f.udp_restarts.load(), f.tally_ok.load(), f.tally_missed.load(), f.peak_fds.load(),
                f.peak_threads.load(), base_fds, base_threads, fd_count(pid), thread_count(pid),
                static_cast<long long>(recovery));
    EXPECT_TRUE(recovered) << "descriptors or threads leaked";
    // Deliveries during the churn depend on how often a restart lands inside a
    // check's window, which a loaded machine changes; they are reported above.
    // That the tally reaches units after all the faults is asserted on the fresh start.
    EXPECT_GT(f.web_restarts.load(), 0);
    EXPECT_GT(f.udp_restarts.load(), 0);
    if (seconds >= 60) {
        EXPECT_GE(f.restarts.load(), 100);
    }
    EXPECT_TRUE(rig.process.running());
}

TEST(ConfigSurvival, KilledDuringSavesTheFileHoldsOneSavedRecord) {
    TempDir dir;
    auto path = dir.path / "config_v5.json";
    auto record = [](int i) {
        Config cfg = DEFAULT_CONFIG;
        cfg["udp_control_port"] = 10000 + i;
        cfg["atem_ip"] = "127.0.0." + std::to_string(1 + i % 200);
        return normalize(cfg);
    };
    save_config(record(0), path);

    // Temporary names in the folder: what a killed writer left behind.
    auto temporary_names = [&] { return count_entries(dir.path.string()) - 1; };
    std::mt19937 rng(99);
    int kills = 0, saves_seen = 0, kills_leaving_a_name = 0;
    std::size_t names_before = 0;
    for (int round = 0; round < 200; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child must never return into the test framework: it would
            // run the remaining tests and remove this test's directory.
            try {
                for (int i = 1;; i = i % 5000 + 1)
                    save_config(record(i), path);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "saving child: %s\n", e.what());
            }
            ::_exit(3);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ++kills;
        ASSERT_TRUE(WIFSIGNALED(status))
            << "round " << round << ": the saving child stopped by itself";

        std::string text = read_text_file(path);
        json on_disk;
        ASSERT_NO_THROW(on_disk = json::parse(text))
            << "round " << round << ": exists " << std::filesystem::exists(path) << ", "
            << count_entries(dir.path.string()) << " entries, child status " << status << ": "
            << text;
        ASSERT_TRUE(on_disk.contains("udp_control_port")) << text;
        int i = on_disk["udp_control_port"].get<int>() - 10000;
        ASSERT_TRUE(i >= 0 && i <= 5000) << text;
        EXPECT_EQ(on_disk, json(record(i))) << "round " << round;
        saves_seen += i > 0;
        const std::size_t names = temporary_names();
        kills_leaving_a_name += names > names_before;
        names_before = names;
    }
    // A kill can leave a name only in the instant between linking the
    // written file and renaming it; the next save removes such names.
    const std::size_t left_at_end = temporary_names();
    save_config(record(1), path);
    EXPECT_EQ(temporary_names(), 0u) << "the next save did not remove what the kills left";
    std::printf("[config] %d kills during saves: the file always parsed and held a saved record "
                "(%d times a later one than the first); %d kills left a temporary name for the "
                "next save to remove, %zu after the last kill, 0 after one more save\n",
                kills, saves_seen, kills_leaving_a_name, left_at_end);
}

} // namespace
} // namespace lumivex::testing
