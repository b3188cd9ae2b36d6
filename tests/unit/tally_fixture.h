// Shared set-up for the tally path's tests: a configuration store with its own
// file in a fresh directory, a status, statistics, an event log, and helpers to
// await log lines.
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

#include "app/bridge.h"
#include "app/event_log.h"
#include "app/status.h"
#include "config/config.h"
#include "config/config_store.h"
#include "outputs/videohub/videohub_output.h"
#include "platform/socket.h"
#include "tally/airtime_stats.h"
#include "tally/tally_core.h"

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
inline bool wait_status(const Status& state, const std::function<bool(const StatusSnapshot&)>& pred,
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

// A bridge run's tally path without the bridge: a core, the Videohub output
// attached to it and a source port, with the calls the tests make of them.
struct TestHub {
    Settings settings;
    std::shared_ptr<TallyCore> core;
    std::shared_ptr<VideohubOutput> output;
    std::shared_ptr<SourcePort> port;
    OneShotEvent& bound;
    std::chrono::milliseconds& flash_phase;

    TestHub(const Settings& s, std::shared_ptr<Status> status, std::shared_ptr<AirtimeStats> stats,
            std::shared_ptr<EventLog> log)
        : settings(s), core(std::make_shared<TallyCore>(s, status, stats, log)),
          output(std::make_shared<VideohubOutput>(s, status, log)), port(core->attach_source()),
          bound(output->server().bound), flash_phase(core->flash_phase) {
        core->attach_output(output);
    }
    // The run of a started bridge, with the test as its source from now on.
    explicit TestHub(Bridge& bridge)
        : settings(*bridge.config->settings()), core(bridge.core()),
          output(std::dynamic_pointer_cast<VideohubOutput>(bridge.service("Videohub server"))),
          port(core->attach_source()), bound(output->server().bound),
          flash_phase(core->flash_phase) {}
    // The accept loop on the caller's thread, as the output's own thread runs it.
    void start() {
        output->server().serve(settings.hollyland_bind_ip.text, settings.videohub_port);
    }
    // The run ends: the units are dropped and a flash stops blinking.
    void stop() {
        output->stop();
        core->stop();
    }
    bool running() const { return output->server().running(); }
    std::optional<std::string> bind_error() const { return output->server().bind_error(); }
    int listening_port() const { return output->server().listening_port(); }
    // The source reports M/E 1's program and preview.
    void set_atem(std::optional<std::int64_t> program, std::optional<std::int64_t> preview) {
        port->tally({BusTally{0, program, preview}});
    }
    void set_manual_red(std::int64_t cam) { core->set_manual_red(cam); }
    void set_manual_green(std::int64_t cam) { core->set_manual_green(cam); }
    void clear_manual_green() { core->clear_manual_green(); }
    void manual_off() { core->manual_off(); }
    void auto_() { core->auto_(); }
    void flash_current_red() { core->flash_current_red(); }
    void flash_current_green() { core->flash_current_green(); }
    TallyModel tally() const { return core->tally(); }
    // The dump the units are to show now.
    std::string payload() const {
        const auto r = VideohubOutput::route(core->view(), settings);
        return VideohubServer::status_dump(r.inputs_top, r.pgm, r.pvw);
    }
    // Every unit gets the current dump again.
    void broadcast() { core->reconfigure(settings); }
};

inline std::shared_ptr<TestHub> hub_of(Bridge& bridge) {
    return std::make_shared<TestHub>(bridge);
}

struct TallyFixture : ::testing::Test {
    std::filesystem::path dir = fresh_dir("lumivex-tally");
    std::shared_ptr<ConfigStore> config = std::make_shared<ConfigStore>(dir / "config_v5.json");
    std::shared_ptr<Status> status = std::make_shared<Status>();
    std::shared_ptr<AirtimeStats> stats = std::make_shared<AirtimeStats>();
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();

    void SetUp() override { config->save(loopback_config(), false); }

    // The settings in force.
    Settings settings() const { return *config->settings(); }

    std::shared_ptr<TestHub> make_hub() const {
        return std::make_shared<TestHub>(settings(), status, stats, log);
    }

    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    void configure(const std::function<void(Config&)>& change,
                   int videohub_port = free_tcp_port()) {
        Config cfg = loopback_config(videohub_port);
        change(cfg);
        config->save(cfg, false);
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
        return lumivex::testing::wait_status(*status, pred, timeout);
    }
};

} // namespace lumivex::testing
