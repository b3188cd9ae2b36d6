// Shared set-up for the tally path's tests: a state with its own configuration
// file in a fresh directory, an event log, and helpers to await log lines.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "app/event_log.h"
#include "platform/socket.h"
#include "app/app_state.h"

namespace lumivex::testing {

using namespace std::chrono_literals;

inline std::filesystem::path fresh_dir(const std::string& prefix) {
    static std::atomic<int> counter{0};
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() /
               (prefix + "-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    return dir;
}

// A TCP port that was free a moment ago: a started bridge refuses port 0.
inline int free_tcp_port() {
    net::TcpListener probe("127.0.0.1", 0, 1);
    return probe.local().port;
}

// A configuration whose addresses are all loopback and whose ports are given
// (the units' port a free one unless given).
inline Config loopback_config(int videohub_port = free_tcp_port(), int atem_port = 9910) {
    Config cfg = DEFAULT_CONFIG;
    cfg["atem_ip"] = "127.0.0.1";
    cfg["atem_port"] = atem_port;
    cfg["atem_local_ip"] = "127.0.0.1";
    cfg["hollyland_bind_ip"] = "127.0.0.1";
    cfg["videohub_port"] = videohub_port;
    cfg["udp_control_enabled"] = false;
    cfg["udp_control_bind_ip"] = "127.0.0.1";
    return cfg;
}

// Waits until the status satisfies `pred`, waking on each change of the state.
inline bool wait_status(const AppState& state,
                        const std::function<bool(const StatusSnapshot&)>& pred,
                        std::chrono::milliseconds timeout = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto seen = state.revision();
        if (pred(state.snapshot()))
            return true;
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= 0s)
            return false;
        state.wait(seen, left);
    }
}

struct TallyFixture : ::testing::Test {
    std::filesystem::path dir = fresh_dir("lumivex-tally");
    std::shared_ptr<AppState> state = std::make_shared<AppState>(dir / "config_v5.json");
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();

    void SetUp() override { state->set_config(normalize(loopback_config()), false); }

    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    void configure(const std::function<void(Config&)>& change,
                   int videohub_port = free_tcp_port()) {
        Config cfg = loopback_config(videohub_port);
        change(cfg);
        state->set_config(normalize(cfg), false);
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (auto& e : log->snapshot().entries)
            out.push_back(e.message);
        return out;
    }

    std::vector<std::string> lines_at(const std::string& level) const {
        std::vector<std::string> out;
        for (auto& e : log->snapshot().entries)
            if (e.level == level)
                out.push_back(e.message);
        return out;
    }

    bool has_line(const std::string& message) const {
        for (auto& m : messages())
            if (m == message)
                return true;
        return false;
    }

    std::size_t count_line(const std::string& message) const {
        std::size_t n = 0;
        for (auto& m : messages())
            n += m == message;
        return n;
    }

    // Waits until the log holds `message` (at least `times` times).
    bool wait_line(const std::string& message, std::chrono::milliseconds timeout = 3000ms,
                   std::size_t times = 1) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto snap = log->snapshot();
            std::size_t n = 0;
            for (auto& e : snap.entries)
                n += e.message == message;
            if (n >= times)
                return true;
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= 0s)
                return false;
            log->wait(snap.seq, std::chrono::duration<double>(left));
        }
    }

    // Waits until the status satisfies `pred`, waking on each change of the state.
    bool wait_status(const std::function<bool(const StatusSnapshot&)>& pred,
                     std::chrono::milliseconds timeout = 3000ms) const {
        return lumivex::testing::wait_status(*state, pred, timeout);
    }
};

} // namespace lumivex::testing
