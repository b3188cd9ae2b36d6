// Phone pairing: the tokens that open a camera's phone page, and the desk's
// commands that make and revoke them.
//
// A token is 128 bits from the system's secure random source, written as 22
// characters of URL-safe base64. Only its SHA-256 is kept (in the
// configuration, with the camera and when it was made), so the link can be
// shown once, when it is made, and never read back; a lost link is replaced
// by pairing again. Tokens are compared through their hashes, every stored
// hash each time and in constant time.
//
// PhonePairings: one for the process (the desk's side), shared. Its mutex
// serialises the read-change-write of the pairing list and comes before the
// ConfigStore's and the Status's locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/status.h"
#include "config/config_store.h"
#include "config/phone_settings.h"
#include "util/thread_annotations.h"

namespace lumivex {

namespace phone {
inline constexpr std::size_t TOKEN_CHARS = 22;
// A new token from the secure random source.
std::string new_token();
// Whether a text could be a token at all (length and alphabet).
bool token_shaped(std::string_view text) noexcept;
// SHA-256 of a token, 64 lower-case hex digits.
std::string token_hash(std::string_view token);
// The pairing that `token` opens, if any.
std::optional<PhonePairing> find_pairing(const std::vector<PhonePairing>& pairings,
                                         std::string_view token);
} // namespace phone

// A pairing that cannot be made (no place left, no such camera).
class PairingRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PhonePairings {
public:
    PhonePairings(std::shared_ptr<ConfigStore> config, std::shared_ptr<Status> status)
        : _config(std::move(config)), _status(std::move(status)) {}

    struct Made {
        PhonePairing pairing;
        std::string token; // shown once, never stored
    };
    // Pairs a new phone with `camera`; written to the configuration at once.
    Made pair(std::int64_t camera) EXCLUDES(_mutex);
    // Ends a pairing; its open pages are dropped at their next wake-up, which
    // this change itself causes. False when there is no such pairing.
    bool revoke(const std::string& id) EXCLUDES(_mutex);
    // Ends every pairing; how many there were.
    std::size_t revoke_all() EXCLUDES(_mutex);

private:
    void _write(std::vector<PhonePairing> pairings, const std::vector<std::string>& gone)
        REQUIRES(_mutex);

    std::shared_ptr<ConfigStore> _config;
    std::shared_ptr<Status> _status;
    Mutex _mutex;
};

} // namespace lumivex
