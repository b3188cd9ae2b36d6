/*
 * Holds the current configuration record and the Settings derived from it as immutable shared
 * snapshots behind one lock, with a revision counter raised on each change. _hold builds both
 * snapshots outside the lock and swaps them in together, so a reader sees a record and settings
 * that match. Writers serialise on _save_lock, read the held record, change it, then save or
 * normalise it and hold the result.
 */
#include "config/config_store.h"

#include <algorithm>

namespace lumivex {

ConfigStore::ConfigStore(std::filesystem::path path) : _path(std::move(path)) {
    _hold(load_config(_path));
    Lock lock(_lock);
    _revision = 0; // the record read at start is no change
}

void ConfigStore::_hold(Config record) {
    auto settings = std::make_shared<const Settings>(Settings::from(record));
    auto held = std::make_shared<const Config>(std::move(record));
    Lock lock(_lock);
    _record = std::move(held);
    _settings = std::move(settings);
    ++_revision;
}

Config ConfigStore::record() const {
    Lock lock(_lock);
    return *_record;
}

std::shared_ptr<const Settings> ConfigStore::settings() const {
    Lock lock(_lock);
    return _settings;
}

std::uint64_t ConfigStore::revision() const {
    Lock lock(_lock);
    return _revision;
}

Config ConfigStore::save(const Config& record, bool persist) {
    Lock save_lock(_save_lock);
    Config kept = record;
    if (kept.is_object()) {
        // Keys in KEYS_SAVED_ALONE are taken from the held record, or dropped when it lacks them,
        // so a whole-record save leaves them as held.
        const Config held = this->record();
        for (std::string_view key : KEYS_SAVED_ALONE) {
            const std::string k(key);
            if (held.contains(k))
                kept[k] = held[k];
            else
                kept.erase(k);
        }
    }
    // Written first: when the write fails, the held record stays as it was.
    Config saved = persist ? save_config(kept, _path) : normalize(kept);
    _hold(saved);
    return saved;
}

Config ConfigStore::save_key(const std::string& key, const Config& value, bool persist) {
    Lock save_lock(_save_lock);
    Config changed = record();
    changed[key] = value;
    Config saved = persist ? save_config(changed, _path) : normalize(changed);
    _hold(saved);
    return saved;
}

int ConfigStore::set_me(std::int64_t index, bool persist) {
    // Clamped before locking: 7 becomes 3 and -1 becomes 0, and the clamped value is what is
    // stored and returned.
    const int me = static_cast<int>(std::clamp<std::int64_t>(index, 0, 3));
    Lock save_lock(_save_lock);
    Config changed = record();
    changed["me_index"] = me;
    // Held before the write: the new index is in force even when the write fails.
    _hold(changed);
    if (persist)
        save_config(changed, _path);
    return me;
}

} // namespace lumivex
