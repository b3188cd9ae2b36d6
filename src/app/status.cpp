/*
 * Turns the bridge's live fields into what the pages read, and lets the pages wait for changes.
 * Status::update applies a change under _lock and stamps any switch of running or atem_connected
 * through _stamped and _stamp. After the lock is released it calls touch, which raises the
 * revision and wakes every wait. snapshot copies the fields under the same lock and works out
 * hollyland_connected, uptime and the flash values outside it. to_json then writes that copy with
 * its keys in a fixed order.
 */
#include "app/status.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace lumivex {

// Fractional seconds since the system clock's epoch; the default clock of a Status.
double system_wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

nlohmann::ordered_json to_json(const StatusSnapshot& s) {
    // A time that is absent becomes JSON null, so the pages can tell "never" from a real stamp.
    const auto time_or_null = [](const std::optional<double>& t) {
        return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json names = nlohmann::ordered_json::object();
    // JSON object keys are strings, so input 3 is written under the key "3".
    for (const auto& [input, name] : s.camera_names)
        names[std::to_string(input)] = {{"long", name.long_name}, {"short", name.short_name}};
    nlohmann::ordered_json units = nlohmann::ordered_json::array();
    for (const auto& unit : s.units) {
        units.push_back({{"address", unit.address},
                         {"connected_since", unit.connected_since},
                         {"last_ping", time_or_null(unit.last_ping)}});
    }
    nlohmann::ordered_json phones = nlohmann::ordered_json::object();
    for (const auto& [id, seen] : s.phones)
        phones[id] = {{"open", seen.open}, {"last_seen", seen.last_seen}};
    // ordered_json keeps the keys in the order written here.
    return {
        {"running", s.running},
        {"atem_connected", s.atem_connected},
        {"hollyland_connected", s.hollyland_connected},
        {"hollyland_clients", s.hollyland_clients},
        {"program", s.program},
        {"preview", s.preview},
        {"manual_mode", s.manual_mode},
        {"flash_running", s.flash_running},
        {"active_me", s.active_me},
        {"uptime", s.uptime},
        {"atem_packets", s.atem_packets},
        {"udp_packets", s.udp_packets},
        {"last_udp", s.last_udp},
        {"hollyland_packets", s.hollyland_packets},
        {"atem_session", s.atem_session},
        {"flash_colour", s.flash_colour},
        {"config_revision", s.config_revision},
        {"atem_changed_at", time_or_null(s.atem_changed_at)},
        {"running_changed_at", time_or_null(s.running_changed_at)},
        {"camera_names", std::move(names)},
        {"units", std::move(units)},
        {"flash_camera", s.flash_camera},
        {"on_air", s.on_air},
        {"on_preview", s.on_preview},
        {"phones", std::move(phones)},
    };
}

std::string format_uptime(double seconds) {
    // A clock set back before the start shows as no time at all.
    if (!(seconds > 0))
        return "00:00:00";
    // A NaN already returned above, since !(NaN > 0) is true. The 9.0e18 cap keeps the cast below
    // the long long maximum (about 9.22e18). Example: 3725.4 floors to 3725 and prints 01:02:05.
    auto s = static_cast<long long>(std::min(std::floor(seconds), 9.0e18));
    // Wide enough for the largest hour count the cap allows, plus minutes, seconds and colons.
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", s / 3600, s % 3600 / 60, s % 60);
    return buffer;
}

Status::Status(WallClock clock) : _clock(std::move(clock)) {}

Status::Stamped Status::_stamped() const {
    return {_fields.running, _fields.atem_connected, _fields.running_changed_at,
            _fields.atem_changed_at};
}

// Compares the fields with the values _stamped took before the change ran.
void Status::_stamp(const Stamped& before) {
    // The clock is read only for the changes that are stamped, and a change
    // that brings its own stamp (a lost switcher's last datagram) keeps it.
    if (_fields.running != before.running && _fields.running_changed_at == before.running_changed_at)
        _fields.running_changed_at = _clock();
    // Example: a change sets atem_connected to false and atem_changed_at to the last datagram's
    // time. The stamp now differs from before, so the clock is not read and that time stays.
    if (_fields.atem_connected != before.atem_connected &&
        _fields.atem_changed_at == before.atem_changed_at)
        _fields.atem_changed_at = _clock();
}

StatusSnapshot Status::snapshot() const {
    // The clock is read before the lock is taken, so no outside function runs under it.
    const double now = _clock();
    StatusSnapshot s;
    {
        Lock lock(_lock);
        // Copies only the StatusFields part; the derived members keep their defaults until they
        // are set below.
        static_cast<StatusFields&>(s) = _fields;
    }
    s.hollyland_connected = s.hollyland_clients > 0;
    // With no start time the uptime shows as zero. A clock set back gives a negative difference,
    // which format_uptime also shows as zero.
    s.uptime = s.started_at ? format_uptime(now - *s.started_at) : "00:00:00";
    // Once a flash is over, its leftover values are hidden: the colour is empty and the camera is
    // 0.
    if (!s.flash_running) {
        s.flash_colour.clear();
        s.flash_camera = 0;
    }
    return s;
}

bool Status::running() const {
    Lock lock(_lock);
    return _fields.running;
}

void Status::touch() {
    {
        Lock lock(_revision_mutex);
        ++_revision;
    }
    // Notifies after the mutex is released; each woken waiter checks the revision again under the
    // mutex.
    _revision_changed.notify_all();
}

std::uint64_t Status::revision() const {
    Lock lock(_revision_mutex);
    return _revision;
}

std::uint64_t Status::wait(std::uint64_t seen, std::chrono::duration<double> timeout) const {
    Lock lock(_revision_mutex);
    // The predicate covers spurious wakeups. On timeout the revision is returned as it is: wait(5,
    // 1s) with no change returns 5.
    _revision_changed.wait_for(_revision_mutex, timeout,
                               [&]() REQUIRES(_revision_mutex) { return _revision != seen; });
    return _revision;
}

} // namespace lumivex
