// Phone tally's settings, typed: whether the phone listener runs, the address
// and port it listens on (beside the desk's, which stays on 127.0.0.1), and
// the paired phones. A pairing keeps only the SHA-256 of its token (hex),
// never the token itself: the file and the desk's answers hold no secret that
// would let a reader open a phone page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace lumivex {

struct PhonePairing {
    std::string id; // short public name of the pairing (for the desk and revoking)
    std::int64_t camera = 0;
    std::string hash;       // SHA-256 of the token, 64 lower-case hex digits
    double created = 0.0;   // wall-clock seconds
    double last_seen = 0.0; // 0: never seen
    bool operator==(const PhonePairing&) const = default;
};

struct PhoneSettings {
    // Phones paired (and streams open) at once.
    static constexpr std::size_t MAX_PHONES = 64;

    bool enabled = false;
    std::string ip; // dotted IPv4 of this machine once checked; empty: not chosen
    std::int64_t port = 8790;
    std::vector<PhonePairing> pairings;

    static PhoneSettings from(const Config& record);
    bool operator==(const PhoneSettings&) const = default;
};

// The phone keys of a record with their defaults, after the other keys.
void add_phone_defaults(Config& record);
// Normalises the phone keys: unusable values give way to their defaults,
// unusable pairings are dropped, the list is cut to MAX_PHONES.
void normalize_phone(Config& record);
// A pairing as the record keeps it.
Config to_json(const PhonePairing& pairing);

} // namespace lumivex
