// AppState: what the system currently knows. The configuration in force (as
// its record and as typed Settings), the bridge's status, diagnostic counters
// and the airtime statistics, all behind one reentrant mutex. Every change of
// the status or the configuration raises a revision number that threads can
// wait on.
//
// Lock order: comes after the Bridge lock, the hub's tally and client locks;
// then the revision mutex; only the EventLog mutex comes after them. While
// holding its lock, AppState calls nothing but save_config (file access); it
// never logs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/settings.h"

namespace lumivex {

// Seconds since the epoch, with fraction.
using WallClock = std::function<double()>;
double system_wall_clock();

// An input's names as the switcher gives them; either may be empty.
struct CameraName {
    std::string long_name;
    std::string short_name;
    bool operator==(const CameraName&) const = default;
};
// The switcher's names, by input number.
using CameraNames = std::map<std::int64_t, CameraName>;

// One connected unit, as the status lists it. Times are wall-clock seconds.
struct UnitStatus {
    std::string address; // "ip:port"
    double connected_since = 0.0;
    std::optional<double> last_ping; // the last PING: answered
    bool operator==(const UnitStatus&) const = default;
};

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
    std::optional<std::string> flash_colour{};      // "red", "green" or "" (none)
    std::optional<CameraNames> camera_names{};      // replaces the whole set
    std::optional<std::vector<UnitStatus>> units{}; // oldest first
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
    // Fields for the pages, after the original fifteen.
    std::string flash_colour; // "" unless a flash runs
    std::uint64_t config_revision = 0;
    std::optional<double> atem_changed_at;    // when atem_connected last changed
    std::optional<double> running_changed_at; // when running last changed
    CameraNames camera_names;
    std::vector<UnitStatus> units;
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
            if (k == key)
                return v;
        return _items.emplace_back(key, V{}).second;
    }
    const V* find(const std::string& key) const {
        for (auto& [k, v] : _items)
            if (k == key)
                return &v;
        return nullptr;
    }
    V* find(const std::string& key) {
        for (auto& [k, v] : _items)
            if (k == key)
                return &v;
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
    // The configuration in force as typed values; shared and immutable, so
    // readers on hot paths take it without copying.
    std::shared_ptr<const Settings> settings() const;
    Config set_config(const Config& cfg, bool persist = true);
    int set_me(std::int64_t index, bool persist = true);

    void update(const StatusUpdate& changes);
    bool running() const;
    std::string atem_session() const;
    StatusSnapshot snapshot() const;
    double now() const { return _clock(); }

    // A number that grows with every change of the status or the configuration.
    std::uint64_t revision() const;
    // Blocks while the revision still equals `seen`, at most `timeout`; returns
    // the revision then. Like EventLog::wait, it does not say which happened.
    std::uint64_t wait(std::uint64_t seen, std::chrono::duration<double> timeout) const;

    // Airtime statistics.
    void update_red_stats(std::optional<std::int64_t> cam);
    void update_me_red_stats(int me_index, std::int64_t cam);
    void reset_red_stats();
    StatsSnapshot stats_snapshot() const;

private:
    static void _merge_stat(StatsSnapshot& result, const std::string& cam, const CameraStat& stat,
                            double current = 0.0, bool active = false);

    // Takes a normalised record as the one in force; under _lock.
    void _hold(Config record);
    void _bump_revision();

    mutable std::recursive_mutex _lock;
    std::filesystem::path _config_path;
    WallClock _clock;
    std::shared_ptr<const Config> config;
    std::shared_ptr<const Settings> _settings;

    mutable std::mutex _revision_mutex;
    mutable std::condition_variable _revision_changed;
    std::uint64_t _revision = 0;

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
    std::string flash_colour;
    std::uint64_t config_revision = 0; // raised by every save of the configuration
    std::optional<double> atem_changed_at;
    std::optional<double> running_changed_at;
    CameraNames camera_names;
    std::vector<UnitStatus> units;

    InsertionOrderedMap<CameraStat> red_stats;
    std::int64_t red_active_cam = 0;
    std::optional<double> red_active_started_at;
    InsertionOrderedMap<InsertionOrderedMap<CameraStat>> me_red_stats;
    InsertionOrderedMap<std::int64_t> me_active_cam;
    InsertionOrderedMap<std::optional<double>> me_active_started_at;
};

} // namespace lumivex
