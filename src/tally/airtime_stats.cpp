/*
 * Counts how often and how long each camera was on air, in one manual store and one store per M/E
 * keyed by its number as text. Each store runs at most one interval; switch_to closes it and opens
 * the next, and the setters call it only when the camera changes, so repeated reports neither
 * count nor cut intervals. snapshot() sums all stores per camera and adds the running interval's
 * time so far. Each method reads the clock before taking the lock.
 */
#include "tally/airtime_stats.h"

#include <algorithm>

namespace lumivex {

nlohmann::ordered_json to_json(const StatsSnapshot& stats) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [cam, e] : stats) {
        j[cam] = {{"count", e.count},     {"total", e.total},           {"last", e.last},
                  {"current", e.current}, {"total_live", e.total_live}, {"active", e.active}};
    }
    return j;
}

AirtimeStats::AirtimeStats(WallClock clock) : _clock(std::move(clock)) {}

// Closes the running interval at `at` and opens one for `cam` (none for 0).
void AirtimeStats::Store::switch_to(std::int64_t cam, double at) {
    // Example: camera 3 running since 100, switch_to(5, 130) adds 30 to camera "3"'s total and
    // sets its last to 30, then counts one start for "5" with started 130.
    if (running != 0) {
        CameraStat& stat = cameras[std::to_string(running)];
        if (started) {
            // Clamped at zero so a clock set back cannot take time away.
            const double d = std::max(0.0, at - *started);
            stat.total += d;
            stat.last = d;
        }
    }
    if (cam != 0) {
        cameras[std::to_string(cam)].count += 1;
        running = cam;
        started = at;
    } else {
        running = 0;
        started.reset();
    }
}

void AirtimeStats::set_manual_red(std::optional<std::int64_t> cam) {
    const double now = _clock();
    const std::int64_t c = cam.value_or(0);
    Lock lock(_lock);
    if (_manual.running != c)
        _manual.switch_to(c, now);
}

void AirtimeStats::set_source_program(int me_index, std::int64_t cam) {
    const double now = _clock();
    const std::string me = std::to_string(me_index);
    Lock lock(_lock);
    const Store* held = _by_me.find(me);
    // An M/E never seen counts as showing 0, so a 0 for it creates no store.
    if ((held ? held->running : 0) != cam)
        _by_me[me].switch_to(cam, now);
}

void AirtimeStats::end_all() {
    const double now = _clock();
    Lock lock(_lock);
    _manual.switch_to(0, now);
    for (auto& [me, store] : _by_me)
        store.switch_to(0, now);
}

void AirtimeStats::end_source(double last_heard) {
    const double now = _clock();
    Lock lock(_lock);
    for (auto& [me, store] : _by_me) {
        // An interval that began after the last data (it cannot, but a clock
        // set back could make it look so) ends where it began.
        const double at = std::min(now, std::max(last_heard, store.started.value_or(last_heard)));
        store.switch_to(0, at);
    }
}

void AirtimeStats::reset() {
    Lock lock(_lock);
    _manual = Store{};
    _by_me.clear();
}

StatsSnapshot AirtimeStats::snapshot() const {
    const double now = _clock();
    Lock lock(_lock);
    StatsSnapshot result;
    auto merge = [&](const Store& store) {
        for (const auto& [cam, stat] : store.cameras) {
            // The running camera is matched by its text key, the same form switch_to uses for
            // keys.
            const bool live = store.started && cam == std::to_string(store.running);
            const double current = live ? std::max(0.0, now - *store.started) : 0.0;
            StatsEntry& e = result[cam];
            e.count += stat.count;
            e.total += stat.total;
            // last keeps the longest last interval among stores, not the most recent one.
            e.last = std::max(e.last, stat.last);
            e.current += current;
            // Recomputed on each merge, so after all stores it is the summed total plus the summed
            // running time.
            e.total_live = e.total + e.current;
            e.active = e.active || live;
        }
    };
    for (const auto& [me, store] : _by_me)
        merge(store);
    merge(_manual);
    return result;
}

} // namespace lumivex
