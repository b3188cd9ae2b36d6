// ConfigStore: the configuration record in force, the file that keeps it and
// its typed Settings. A save writes the file first and holds the record only
// once it is written, so a failed save changes nothing; the file is written
// under the store's own save lock, never under a lock of the tally path.
//
// Ownership: one for the process, made by main and shared (shared_ptr).
// Lock order: _save_lock (held across the file write), then _lock (held only
// to swap the record); nothing is called out under _lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/settings.h"
#include "util/thread_annotations.h"

namespace lumivex {

class ConfigStore {
public:
    explicit ConfigStore(std::filesystem::path path = CONFIG_PATH());

    Config record() const EXCLUDES(_lock);
    // Shared and immutable, so readers take it without copying.
    std::shared_ptr<const Settings> settings() const EXCLUDES(_lock);

    // Keys that only save_key() changes: save() keeps their held values, so a
    // save built from an older record never brings back a revoked pairing.
    static constexpr std::string_view KEYS_SAVED_ALONE[] = {"phone_pairings"};

    // Normalises `record`, writes it (when `persist`) and holds it. Returns the
    // record held. A failed write throws and keeps the old record.
    Config save(const Config& record, bool persist = true) EXCLUDES(_save_lock, _lock);
    // The held record with `key` set to `value`, saved as save() does, in one
    // step under the save lock.
    Config save_key(const std::string& key, const Config& value, bool persist = true)
        EXCLUDES(_save_lock, _lock);
    // Holds a new M/E index at once and then writes the file; the index stays
    // held even when the write fails (which throws). Returns the index held.
    int set_me(std::int64_t index, bool persist = true) EXCLUDES(_save_lock, _lock);

    // Grows with every record held; the status shows it as config_revision.
    std::uint64_t revision() const EXCLUDES(_lock);

private:
    void _hold(Config record) EXCLUDES(_lock);

    const std::filesystem::path _path;
    mutable Mutex _save_lock ACQUIRED_BEFORE(_lock);
    mutable Mutex _lock;
    std::shared_ptr<const Config> _record GUARDED_BY(_lock);
    std::shared_ptr<const Settings> _settings GUARDED_BY(_lock);
    std::uint64_t _revision GUARDED_BY(_lock) = 0;
};

} // namespace lumivex
