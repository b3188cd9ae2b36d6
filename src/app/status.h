// Status: what the bridge shows the operator now. Its live fields are declared
// once, in StatusFields; a change is a function applied to them under the
// lock, a snapshot is a copy, and the JSON is written from the copy. Every
// change raises a revision number that the pages' event streams wait on, so a
// change that logs nothing still reaches them at once.
//
// Ownership: one for the process, made by main and shared (shared_ptr) with
// every service that reports into it. Lock order: its mutex comes after every
// other lock of the system but the EventLog's; nothing is called out under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/thread_annotations.h"

namespace lumivex {

// Seconds since the epoch, with fraction.
using WallClock = std::function<double()>;
double system_wall_clock();

// An input's names as the source gives them; either may be empty.
struct CameraName {
    std::string long_name;
    std::string short_name;
    bool operator==(const CameraName&) const = default;
};
// The source's names, by input number.
using CameraNames = std::map<std::int64_t, CameraName>;

// One connected unit, as the status lists it. Times are wall-clock seconds.
struct UnitStatus {
    std::string address; // "ip:port"
    double connected_since = 0.0;
    std::optional<double> last_ping; // the last PING: answered
    bool operator==(const UnitStatus&) const = default;
};

// A paired phone as the desk lists it: its open pages and when it was last
// seen (wall-clock seconds; 0: not since the program started).
struct PhoneSeen {
    int open = 0;
    double last_seen = 0.0;
    bool operator==(const PhoneSeen&) const = default;
};

// The live fields. A new field goes here, after the others, and into to_json.
struct StatusFields {
    bool running = false;
    bool atem_connected = false;
    std::int64_t hollyland_clients = 0;
    std::int64_t program = 0;
    std::int64_t preview = 0; // the green as passed on: 0 while it is not
    bool manual_mode = false;
    bool flash_running = false;
    int active_me = 1;
    std::optional<double> started_at;
    std::uint64_t atem_packets = 0;
    std::uint64_t udp_packets = 0;
    std::string last_udp;
    std::uint64_t hollyland_packets = 0;
    std::string atem_session;
    std::string flash_colour; // "red" or "green" while a flash runs, else ""
    std::uint64_t config_revision = 0;
    // When atem_connected last changed; for a lost switcher, its last datagram.
    std::optional<double> atem_changed_at;
    std::optional<double> running_changed_at;
    CameraNames camera_names;
    std::vector<UnitStatus> units; // oldest first
    std::int64_t flash_camera = 0; // the camera that blinks while a flash runs
    // Every camera shown on program (and on preview, where passed on): the
    // bus camera plus keyers, SuperSource boxes and transitions, in order.
    std::vector<std::int64_t> on_air;
    std::vector<std::int64_t> on_preview;
    std::map<std::string, PhoneSeen> phones; // by pairing id
};

// A copy of the fields with the values derived from them at the time taken.
struct StatusSnapshot : StatusFields {
    bool hollyland_connected = false;
    std::string uptime = "00:00:00";
};
nlohmann::ordered_json to_json(const StatusSnapshot& status);

// "HH:MM:SS" for whole seconds; hours do not wrap.
std::string format_uptime(double seconds);

class Status {
public:
    explicit Status(WallClock clock = system_wall_clock);

    // Applies `change` to the fields in one locked step. A change of `running`
    // or `atem_connected` is stamped with the time unless the change set the
    // stamp itself.
    template <class Change> void update(Change&& change) EXCLUDES(_lock) {
        {
            Lock lock(_lock);
            const Stamped before = _stamped();
            change(_fields);
            _stamp(before);
        }
        touch();
    }

    StatusSnapshot snapshot() const EXCLUDES(_lock);
    bool running() const EXCLUDES(_lock);
    double now() const { return _clock(); }

    // A number that grows with every change.
    std::uint64_t revision() const EXCLUDES(_revision_mutex);
    // Blocks while the revision still equals `seen`, at most `timeout`; returns
    // the revision then. It does not say which happened.
    std::uint64_t wait(std::uint64_t seen, std::chrono::duration<double> timeout) const
        EXCLUDES(_revision_mutex);
    // Raises the revision without a change of the fields: the log has grown.
    void touch() EXCLUDES(_revision_mutex);

private:
    // The fields whose changes are stamped, and their stamps.
    struct Stamped {
        bool running;
        bool atem_connected;
        std::optional<double> running_changed_at;
        std::optional<double> atem_changed_at;
    };
    Stamped _stamped() const REQUIRES(_lock);
    void _stamp(const Stamped& before) REQUIRES(_lock);

    WallClock _clock;
    mutable Mutex _lock ACQUIRED_BEFORE(_revision_mutex);
    StatusFields _fields GUARDED_BY(_lock);

    mutable Mutex _revision_mutex;
    mutable std::condition_variable_any _revision_changed;
    std::uint64_t _revision GUARDED_BY(_revision_mutex) = 0;
};

} // namespace lumivex
