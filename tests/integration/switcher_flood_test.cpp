// A flood of garbage datagrams from the switcher's own address while the
// switcher cuts four times a second: the link's receive buffer must keep the
// real packets from being crowded out, so that (with the switcher's resends)
// every unit still sees nearly every cut. Prints the share lost and the delay.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "live_switcher.h"

namespace lumivex::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SwitcherFlood, CutsSurviveAFloodFromTheSwitchersAddress) {
    if (under_wine())
        GTEST_SKIP() << "Wine makes every receive a round trip to its wineserver, so the link "
                        "takes far fewer datagrams a second than a native program and a flood "
                        "at loopback speed outruns any buffer";
    sim::LiveSwitcher::Options options;
    options.cameras = 8;
    sim::LiveSwitcher live(options);
    Rig rig([&](json& cfg) { cfg["atem_port"] = live.port(); });
    auto started = rig.post("/api/start", rig.config.dump());
    ASSERT_EQ(started.body, R"({"ok":true})");
    ASSERT_TRUE(live.wait_connected(20s));

    std::mutex mutex;
    std::condition_variable shown_more;
    std::vector<std::pair<std::int64_t, Clock::time_point>> shown;
    sim::SimUnit::Options unit_options;
    unit_options.keep_dumps = false;
    unit_options.on_dump = [&](const sim::Dump& d) {
        std::lock_guard lock(mutex);
        if (shown.empty() || shown.back().first != d.pgm) {
            shown.emplace_back(d.pgm, d.at);
            shown_more.notify_all();
        }
    };
    sim::SimUnit unit("127.0.0.1", rig.hub_port, unit_options);
    ASSERT_TRUE(unit.wait_dumps(1, 10s));
    auto clients = live.client_list();
    ASSERT_FALSE(clients.empty());
    const net::Endpoint link = clients.front().endpoint;

    // Garbage from 127.0.0.1, the switcher's address, as fast as one thread sends.
    // The benchmark figure is taken with LUMIVEX_FLOOD_DATAGRAMS=2000000 (about a minute).
    std::size_t flood = SANITIZED ? 100'000 : 300'000;
    if (const char* n = std::getenv("LUMIVEX_FLOOD_DATAGRAMS"))
        flood = std::stoul(n);
    std::atomic<bool> flooding{true};
    std::atomic<std::size_t> sent{0};
    std::thread flooder([&] {
        std::mt19937 rng{2026};
        std::vector<std::string> garbage;
        for (std::uint16_t id = 1; garbage.size() < 4096; ++id)
            garbage.push_back(faults::random_datagram(rng, Rig::GARBAGE_SESSION, id));
        net::UdpSocket sock("127.0.0.1", 0);
        for (std::size_t i = 0; i < flood; ++i) {
            try {
                sock.send_to(garbage[i % garbage.size()], link);
                ++sent;
            } catch (const std::exception&) {
                // A full send queue: that datagram is not sent.
            }
        }
        flooding = false;
    });

    // Cuts four times a second while the flood lasts, each to a new camera.
    std::vector<std::pair<int, Clock::time_point>> cuts;
    int camera = 1;
    do {
        camera = camera % 8 + 1;
        cuts.emplace_back(camera, Clock::now());
        live.set_program(0, camera);
        std::this_thread::sleep_for(250ms);
    } while (flooding);
    flooder.join();
    // The link works through what the flood queued, and the switcher resends
    // what was not acknowledged: the packets are walked in order, so once the
    // last cut shows, every earlier one that will ever show has.
    {
        std::unique_lock lock(mutex);
        const auto [last_camera, last_cut] = cuts.back();
        shown_more.wait_for(lock, 60s, [&] {
            return !shown.empty() && shown.back().first == last_camera &&
                   shown.back().second >= last_cut;
        });
    }

    // Each cut counts as seen when the unit showed its camera, in order.
    std::vector<double> delays_ms;
    std::size_t seen = 0;
    {
        std::lock_guard lock(mutex);
        std::size_t at = 0;
        for (const auto& [cam, when] : cuts) {
            std::size_t i = at;
            while (i < shown.size() && (shown[i].first != cam || shown[i].second < when))
                ++i;
            if (i == shown.size())
                continue;
            ++seen;
            delays_ms.push_back(
                std::chrono::duration<double, std::milli>(shown[i].second - when).count());
            at = i + 1;
        }
    }
    std::sort(delays_ms.begin(), delays_ms.end());
    auto pct = [&](double p) {
        return delays_ms.empty()
                   ? 0.0
                   : delays_ms[std::min(delays_ms.size() - 1,
                                        static_cast<std::size_t>(p * delays_ms.size()))];
    };
    const double lost =
        100.0 * static_cast<double>(cuts.size() - seen) / static_cast<double>(cuts.size());
    std::printf("[flood] %zu garbage datagrams sent to the link, %zu cuts: %.1f %% lost; "
                "delay p50 %.1f ms, p99 %.1f ms, max %.1f ms; switcher resent %llu\n",
                sent.load(), cuts.size(), lost, pct(0.5), pct(0.99),
                delays_ms.empty() ? 0.0 : delays_ms.back(),
                static_cast<unsigned long long>(live.resends()));
    EXPECT_LE(lost, 1.0);
    EXPECT_TRUE(live.connected());
}

} // namespace
} // namespace lumivex::testing
