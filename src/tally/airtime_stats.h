// AirtimeStats: how long and how often each camera was on air. Two kinds of
// store: the manual one (the operator's red) and one per M/E of the source
// (its program bus, whatever the operator shows). Each store runs at most one
// interval at a time; the snapshot adds the running interval's time so far.
//
// Ownership: one for the process, made by main and shared (shared_ptr) with
// each bridge run's tally core. Lock order: its mutex is taken after the
// core's tally lock and before the Status and EventLog locks; nothing is
// called out under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/status.h"
#include "util/thread_annotations.h"

namespace lumivex {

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

// One camera's record in a store.
struct CameraStat {
    std::int64_t count = 0;
    double total = 0.0;
    double last = 0.0;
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

class AirtimeStats {
public:
    explicit AirtimeStats(WallClock clock = system_wall_clock);

    // The operator's red camera (0 or none: nothing on air in the manual store).
    void set_manual_red(std::optional<std::int64_t> cam) EXCLUDES(_lock);
    // The program camera of one M/E of the source (0: none).
    void set_source_program(int me_index, std::int64_t cam) EXCLUDES(_lock);
    // The bridge stopped: every running interval ends now.
    void end_all() EXCLUDES(_lock);
    // The source was lost: its stores' intervals end at `last_heard`, the time
    // of its last data, never later than now.
    void end_source(double last_heard) EXCLUDES(_lock);
    void reset() EXCLUDES(_lock);
    StatsSnapshot snapshot() const EXCLUDES(_lock);
    double now() const { return _clock(); }

private:
    struct Store {
        InsertionOrderedMap<CameraStat> cameras;
        std::int64_t running = 0; // the camera whose interval runs, 0 for none
        std::optional<double> started;
        void switch_to(std::int64_t cam, double at);
    };

    WallClock _clock;
    mutable Mutex _lock;
    Store _manual GUARDED_BY(_lock);
    InsertionOrderedMap<Store> _by_me GUARDED_BY(_lock);
};

} // namespace lumivex
