// The TSL UMD output's settings, typed: where the tally goes (up to
// MAX_DESTINATIONS receivers, each with its protocol version, transport and,
// for 5.0, its screen), which name each display shows, the display address of
// each camera, and how often every display is sent again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace lumivex {

enum class TslProtocol { v31, v50 };
enum class TslTransport { udp, tcp };

struct TslDestination {
    std::string ip; // dotted IPv4 once checked
    std::int64_t port = 0;
    TslProtocol protocol = TslProtocol::v50;
    TslTransport transport = TslTransport::udp;
    std::int64_t screen = 0; // 5.0 only
    bool operator==(const TslDestination&) const = default;
};

struct TslSettings {
    static constexpr std::size_t MAX_DESTINATIONS = 16;
    // Entries of the address table kept; a camera range needs no more.
    static constexpr std::size_t MAX_ADDRESSES = 1024;
    static constexpr std::int64_t MIN_REPEAT_MS = 100;
    static constexpr std::int64_t MAX_REPEAT_MS = 60000;

    bool enabled = false;
    std::vector<TslDestination> destinations;
    bool short_names = false; // the switcher's short names instead of its long ones
    std::map<std::int64_t, std::int64_t> addresses; // camera → display address, where not N → N
    std::int64_t repeat_ms = 1000;

    // The display address of a camera.
    std::int64_t address_of(std::int64_t cam) const {
        auto it = addresses.find(cam);
        return it == addresses.end() ? cam : it->second;
    }

    // The typed view of a normalised record; keys it lacks keep their defaults.
    static TslSettings from(const Config& record);

    bool operator==(const TslSettings&) const = default;
};

// How the log names a destination: "TSL 5.0 UDP 127.0.0.1:8900".
std::string describe(const TslDestination& destination);

// The TSL keys of a record with their defaults, after the other keys.
void add_tsl_defaults(Config& record);
// Normalises the TSL keys of a record laid over the defaults: every value
// that cannot be used gives way to its default, list entries that cannot be
// used are dropped, and the lists are cut to their bounds.
void normalize_tsl(Config& record);

} // namespace lumivex
