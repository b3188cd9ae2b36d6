/*
 * Holds the application's shared state: the config record with its derived Settings, the live
 * status fields fed by StatusUpdate, and on-air time statistics per camera. Config, status and
 * statistics live under _lock; a separate revision counter under _revision_mutex is bumped by
 * every config hold and every status update, so wait() lets readers block until something changes.
 * snapshot and stats_snapshot read the injected clock before taking the lock and copy the fields
 * out under it. Statistics keep one store for manual switching and one per M/E, merged by camera
 * when read.
 */
#include "app/app_state.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace lumivex {

double system_wall_clock() {
    using namespace std::chrono;
    // Seconds since the epoch, with the fraction kept.
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// ordered_json keeps insertion order, so the keys come out in exactly this sequence; absent times
// become null.
nlohmann::ordered_json to_json(const StatusSnapshot& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["running"] = s.running;
    j["atem_connected"] = s.atem_connected;
    j["hollyland_connected"] = s.hollyland_connected;
    j["hollyland_clients"] = s.hollyland_clients;
    j["program"] = s.program;
    j["preview"] = s.preview;
    j["manual_mode"] = s.manual_mode;
    j["flash_running"] = s.flash_running;
    j["active_me"] = s.active_me;
    j["uptime"] = s.uptime;
    j["atem_packets"] = s.atem_packets;
    j["udp_packets"] = s.udp_packets;
    j["last_udp"] = s.last_udp;
    j["hollyland_packets"] = s.hollyland_packets;
    j["atem_session"] = s.atem_session;
    j["flash_colour"] = s.flash_colour;
    j["config_revision"] = s.config_revision;
    const auto time_or_null = [](const std::optional<double>& t) {
        return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
    };
    j["atem_changed_at"] = time_or_null(s.atem_changed_at);
    j["running_changed_at"] = time_or_null(s.running_changed_at);
    nlohmann::ordered_json names = nlohmann::ordered_json::object();
    for (const auto& [input, name] : s.camera_names)
        names[std::to_string(input)] = {{"long", name.long_name}, {"short", name.short_name}};
    j["camera_names"] = std::move(names);
    nlohmann::ordered_json units = nlohmann::ordered_json::array();
    for (const auto& unit : s.units) {
        units.push_back({{"address", unit.address},
                         {"connected_since", unit.connected_since},
                         {"last_ping", time_or_null(unit.last_ping)}});
    }
    j["units"] = std::move(units);
    return j;
}

nlohmann::ordered_json to_json(const StatsSnapshot& stats) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [cam, e] : stats) {
        nlohmann::ordered_json row = nlohmann::ordered_json::object();
        row["count"] = e.count;
        row["total"] = e.total;
        row["last"] = e.last;
        row["current"] = e.current;
        row["total_live"] = e.total_live;
        row["active"] = e.active;
        j[cam] = std::move(row);
    }
    return j;
}

std::string format_uptime(double seconds) {
    // A clock set back before the start shows as no time at all.
    if (!(seconds > 0))
        return "00:00:00";
    // Fractions are dropped and the cap keeps the cast inside long long; hours do not wrap at 24,
    // so 3661.9 gives "01:01:01" and 90061 gives "25:01:01".
    auto s = static_cast<long long>(std::min(std::floor(seconds), 9.0e18));
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", s / 3600, s % 3600 / 60, s % 60);
    return buffer;
}

AppState::AppState(std::filesystem::path config_path, WallClock clock)
    : _config_path(std::move(config_path)), _clock(std::move(clock)) {
    // The constructor holds the loaded record without _lock, as no other thread can reach the
    // object yet.
    _hold(load_config(_config_path));
}

// Settings are built before anything is replaced, so a throw from Settings::from leaves the held
// pair as it was. Both are shared pointers to const, so a reader holding the old ones keeps a
// consistent pair; the other callers hold _lock.
void AppState::_hold(Config record) {
    auto settings = std::make_shared<const Settings>(Settings::from(record));
    config = std::make_shared<const Config>(std::move(record));
    _settings = std::move(settings);
    _bump_revision();
}

void AppState::_bump_revision() {
    {
        std::lock_guard lock(_revision_mutex);
        ++_revision;
    }
    // Notified after the mutex is released, so woken waiters can take it at once.
    _revision_changed.notify_all();
}

std::uint64_t AppState::revision() const {
    std::lock_guard lock(_revision_mutex);
    return _revision;
}

std::uint64_t AppState::wait(std::uint64_t seen, std::chrono::duration<double> timeout) const {
    std::unique_lock lock(_revision_mutex);
    // Returns at once when the revision already differs from seen; on a timeout the unchanged
    // revision comes back and the caller compares it with seen.
    _revision_changed.wait_for(lock, timeout, [&] { return _revision != seen; });
    return _revision;
}

Config AppState::get_config() const {
    std::lock_guard lock(_lock);
    return *config;
}

std::shared_ptr<const Settings> AppState::settings() const {
    std::lock_guard lock(_lock);
    return _settings;
}

Config AppState::set_config(const Config& cfg, bool persist) {
    std::lock_guard lock(_lock);
    // The save comes first: when it fails, the held record stays as it was.
    // Without persist the record has just come from save_config; normalising it
    // again changes nothing and keeps the held record's invariants whatever
    // a caller passes.
    _hold(persist ? save_config(cfg, _config_path) : normalize(cfg));
    // Separate from the wait revision: it counts config changes only and reaches pages through
    // snapshot.
    ++config_revision;
    return *config;
}

int AppState::set_me(std::int64_t index, bool persist) {
    // Clamped to the four M/Es: 7 becomes 3 and -1 becomes 0. With persist the record is held
    // twice, once unsaved and once as save_config returns it, and each hold bumps the wait
    // revision.
    int me = static_cast<int>(std::clamp<std::int64_t>(index, 0, 3));
    std::lock_guard lock(_lock);
    Config changed = *config;
    changed["me_index"] = me;
    _hold(std::move(changed));
    // Counted once the new index is in force: pages reload it even when the
    // save below fails and the file keeps the old one.
    ++config_revision;
    // The new index stays held even when the save below fails.
    if (persist)
        _hold(save_config(*config, _config_path));
    return me;
}

void AppState::update(const StatusUpdate& u) {
    // The clock is read only for the changes that are stamped.
    const double now = u.running || u.atem_connected ? _clock() : 0.0;
    std::lock_guard lock(_lock);
    // Stamped only on a real change: a repeated running=true keeps the first time.
    if (u.running && *u.running != running_) {
        running_ = *u.running;
        running_changed_at = now;
    }
    if (u.atem_connected && *u.atem_connected != atem_connected) {
        atem_connected = *u.atem_connected;
        atem_changed_at = now;
    }
    if (u.hollyland_clients)
        hollyland_clients = *u.hollyland_clients;
    if (u.program)
        program = *u.program;
    if (u.preview)
        preview = *u.preview;
    if (u.manual_mode)
        manual_mode = *u.manual_mode;
    if (u.flash_running)
        flash_running = *u.flash_running;
    if (u.started_at)
        started_at = *u.started_at;
    // Counters add; every other field is replaced only when the update carries it.
    atem_packets += u.add_atem_packets;
    udp_packets += u.add_udp_packets;
    if (u.last_udp)
        last_udp = *u.last_udp;
    hollyland_packets += u.add_hollyland_packets;
    if (u.atem_session)
        atem_session_ = *u.atem_session;
    if (u.flash_colour)
        flash_colour = *u.flash_colour;
    if (u.camera_names)
        camera_names = *u.camera_names;
    if (u.units)
        units = *u.units;
    // Bumped even for an update that changed nothing, so a waiter wakes on every call.
    _bump_revision();
}

bool AppState::running() const {
    std::lock_guard lock(_lock);
    return running_;
}

std::string AppState::atem_session() const {
    std::lock_guard lock(_lock);
    return atem_session_;
}

StatusSnapshot AppState::snapshot() const {
    double now = _clock();
    std::lock_guard lock(_lock);
    StatusSnapshot s;
    s.running = running_;
    s.atem_connected = atem_connected;
    // A derived field: connected whenever at least one Hollyland client is counted.
    s.hollyland_connected = hollyland_clients > 0;
    s.hollyland_clients = hollyland_clients;
    s.program = program;
    // Preview shows as 0 while send_preview is off, and the active M/E is reported 1-based.
    s.preview = _settings->send_preview ? preview : 0;
    s.manual_mode = manual_mode;
    s.flash_running = flash_running;
    s.active_me = _settings->me_index + 1;
    s.uptime = started_at ? format_uptime(now - *started_at) : "00:00:00";
    s.atem_packets = atem_packets;
    s.udp_packets = udp_packets;
    s.last_udp = last_udp;
    s.hollyland_packets = hollyland_packets;
    s.atem_session = atem_session_;
    // The colour is blanked while no flash runs.
    s.flash_colour = flash_running ? flash_colour : std::string();
    s.config_revision = config_revision;
    s.atem_changed_at = atem_changed_at;
    s.running_changed_at = running_changed_at;
    s.camera_names = camera_names;
    s.units = units;
    return s;
}

namespace {

// Closes the running interval of `old` and opens one for `cam`: the update
// rule shared by the manual store and each M/E of the switcher store.
void switch_camera(InsertionOrderedMap<CameraStat>& store, std::int64_t& running,
                   std::optional<double>& started, std::int64_t cam, double now) {
    // Camera 2 on since 10.0 and a switch to 3 at 14.5 adds 4.5 to the total of "2" and sets its
    // last to 4.5, then counts "3" once and starts it at 14.5. Camera 0 closes the interval
    // without opening one; a clock set back counts as 0 seconds.
    std::int64_t old = running;
    if (old != 0) {
        CameraStat& stat = store[std::to_string(old)];
        if (started) {
            double d = std::max(0.0, now - *started);
            stat.total += d;
            stat.last = d;
        }
    }
    if (cam != 0) {
        store[std::to_string(cam)].count += 1;
        running = cam;
        started = now;
    } else {
        running = 0;
        started.reset();
    }
}

} // namespace

void AppState::update_red_stats(std::optional<std::int64_t> cam) {
    double now = _clock();
    std::int64_t c = cam.value_or(0);
    std::lock_guard lock(_lock);
    // The same camera again returns early, so repeated reports do not raise its count; no camera
    // is the same as 0.
    if (red_active_cam == c)
        return;
    switch_camera(red_stats, red_active_cam, red_active_started_at, c, now);
}

void AppState::update_me_red_stats(int me_index, std::int64_t cam) {
    double now = _clock();
    std::string me = std::to_string(me_index);
    std::lock_guard lock(_lock);
    const std::int64_t* held = me_active_cam.find(me);
    // An M/E never seen counts as 0; the lookups below create its entries only once a change is
    // certain.
    if ((held ? *held : 0) == cam)
        return;
    auto& store = me_red_stats[me];
    std::int64_t& running = me_active_cam[me];
    std::optional<double>& started = me_active_started_at[me];
    switch_camera(store, running, started, cam, now);
}

void AppState::reset_red_stats() {
    std::lock_guard lock(_lock);
    red_stats.clear();
    me_red_stats.clear();
    me_active_cam.clear();
    me_active_started_at.clear();
    red_active_cam = 0;
    red_active_started_at.reset();
}

void AppState::_merge_stat(StatsSnapshot& result, const std::string& cam, const CameraStat& stat,
                           double current, bool active) {
    // A camera in several stores adds up its counts, totals and current time, takes the largest
    // last and is active when any store has it running. Camera "2" with total 10 on one M/E, 5 in
    // manual and live for 3 gives total 15, current 3 and total_live 18.
    StatsEntry& e = result[cam];
    e.count += stat.count;
    e.total += stat.total;
    e.last = std::max(e.last, stat.last);
    e.current += current;
    e.total_live = e.total + e.current;
    e.active = e.active || active;
}

StatsSnapshot AppState::stats_snapshot() const {
    double now = _clock();
    std::lock_guard lock(_lock);
    StatsSnapshot result;
    auto merge_store = [&](const InsertionOrderedMap<CameraStat>& store, std::int64_t running,
                           const std::optional<double>& started) {
        for (const auto& [cam, stat] : store) {
            // Only the camera running in this store gets a current interval, measured from that
            // store's own start time.
            bool live = started && cam == std::to_string(running);
            double current = live ? std::max(0.0, now - *started) : 0.0;
            _merge_stat(result, cam, stat, current, live);
        }
    };
    // The M/E stores merge first and the manual store last.
    for (const auto& [me, store] : me_red_stats) {
        const std::int64_t* running = me_active_cam.find(me);
        const std::optional<double>* started = me_active_started_at.find(me);
        merge_store(store, running ? *running : 0, started ? *started : std::nullopt);
    }
    merge_store(red_stats, red_active_cam, red_active_started_at);
    return result;
}

} // namespace lumivex
