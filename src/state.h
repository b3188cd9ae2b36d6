// AppState: what the system currently knows. The configuration in force, the
// bridge's status, diagnostic counters and the airtime statistics, all behind
// one reentrant mutex.
//
// Lock order: comes after the Bridge lock, the hub's tally and client locks;
// only the EventLog mutex comes after it. While holding it, AppState calls
// nothing but save_config (file access); it never logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.h"

namespace lumivex {

// Seconds since the epoch, with fraction.
using WallClock = std::function<double()>;
double system_wall_clock();

// A set of status changes applied in one locked step. Counters take increases.
// Every member has an initializer, so designated initializers may name only
// the fields they set without -Wextra complaining.
struct StatusUpdate {
    std::optional<bool> running{};
    std::optional<bool> atem_connected{};
    std::optional<std::int64_t> hollyland_clients{};
    std::optional<std::int64_t> program{};
    std::optional<std::int64_t> preview{};
    std::optional<bool> manual_mode{};
    std::optional<bool> flash_running{};
    std::optional<double> started_at{};
    std::uint64_t add_atem_packets = 0;
    std::uint64_t add_udp_packets = 0;
    std::optional<std::string> last_udp{};
    std::uint64_t add_hollyland_packets = 0;
    std::optional<std::string> atem_session{};
};

struct StatusSnapshot {
    bool running = false;
    bool atem_connected = false;
    bool hollyland_connected = false;
    std::int64_t hollyland_clients = 0;
    std::int64_t program = 0;
    std::int64_t preview = 0;
    bool manual_mode = false;
    bool flash_running = false;
    int active_me = 1;
    std::string uptime = "00:00:00";
    std::uint64_t atem_packets = 0;
    std::uint64_t udp_packets = 0;
    std::string last_udp;
    std::uint64_t hollyland_packets = 0;
    std::string atem_session;
};
nlohmann::ordered_json to_json(const StatusSnapshot& status);

// "HH:MM:SS" for whole seconds; hours do not wrap.
std::string format_uptime(double seconds);

// One camera's record in a statistics store.
struct CameraStat {
    std::int64_t count = 0;
    double total = 0.0;
    double last = 0.0;
};

// A map that keeps first-insertion order; small enough for linear lookup.
template <class V> class InsertionOrderedMap {
public:
    V& operator[](const std::string& key) {
        for (auto& [k, v] : _items)
            if (k == key) return v;
        return _items.emplace_back(key, V{}).second;
    }
    const V* find(const std::string& key) const {
        for (auto& [k, v] : _items)
            if (k == key) return &v;
        return nullptr;
    }
    V* find(const std::string& key) {
        for (auto& [k, v] : _items)
            if (k == key) return &v;
        return nullptr;
    }
    void clear() { _items.clear(); }
    bool empty() const { return _items.empty(); }
    std::size_t size() const { return _items.size(); }
    auto begin() const { return _items.begin(); }
    auto end() const { return _items.end(); }
    auto begin() { return _items.begin(); }
    auto end() { return _items.end(); }

private:
    std::vector<std::pair<std::string, V>> _items;
};

struct StatsEntry {
    std::int64_t count = 0;
    double total = 0.0;
    double last = 0.0;
    double current = 0.0;
    double total_live = 0.0;
    bool active = false;
};
using StatsSnapshot = InsertionOrderedMap<StatsEntry>;
nlohmann::ordered_json to_json(const StatsSnapshot& stats);

class AppState {
public:
    explicit AppState(std::filesystem::path config_path = CONFIG_PATH(),
                      WallClock clock = system_wall_clock);

    Config get_config() const;
    // A shared, immutable view of the configuration in force; cheap for hot paths.
    std::shared_ptr<const Config> config_view() const;
    Config set_config(const Config& cfg, bool persist = true);
    int set_me(std::int64_t index, bool persist = true);

    void update(const StatusUpdate& changes);
    bool running() const;
    std::string atem_session() const;
    std::vector<std::int64_t> current_inputs() const;
    StatusSnapshot snapshot() const;
    double now() const { return _clock(); }

    // Airtime statistics.
    void update_red_stats(std::optional<std::int64_t> cam);
    void update_me_red_stats(int me_index, std::int64_t cam);
    void reset_red_stats();
    StatsSnapshot stats_snapshot() const;

private:
    static void _merge_stat(StatsSnapshot& result, const std::string& cam, const CameraStat& stat,
                            double current = 0.0, bool active = false);

    mutable std::recursive_mutex _lock;
    std::filesystem::path _config_path;
    WallClock _clock;
    std::shared_ptr<const Config> config;

    bool running_ = false;
    bool atem_connected = false;
    std::int64_t hollyland_clients = 0;
    std::int64_t program = 0;
    std::int64_t preview = 0;
    bool manual_mode = false;
    bool flash_running = false;
    std::optional<double> started_at;
    std::uint64_t atem_packets = 0;
    std::uint64_t udp_packets = 0;
    std::string last_udp;
    std::uint64_t hollyland_packets = 0;
    std::string atem_session_;

    InsertionOrderedMap<CameraStat> red_stats;
    std::int64_t red_active_cam = 0;
    std::optional<double> red_active_started_at;
    InsertionOrderedMap<InsertionOrderedMap<CameraStat>> me_red_stats;
    InsertionOrderedMap<std::int64_t> me_active_cam;
    InsertionOrderedMap<std::optional<double>> me_active_started_at;
};

} // namespace lumivex
