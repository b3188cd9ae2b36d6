/*
 * Makes tokens, turns them into the hashes kept in the configuration, finds the pairing a token
 * opens, and edits the stored pairing list. Each of pair, revoke and revoke_all holds the mutex
 * while it copies the list from the configuration, changes the copy and hands it to _write, so two
 * edits cannot both start from the same list and lose one. _write then saves the list, removes
 * revoked phones from the status and publishes, which wakes the phone streams.
 */
#include "outputs/phone/phone_pairings.h"

#include <algorithm>
#include <array>

#include "app/bridge.h"
#include "platform/crypto.h"

namespace lumivex {

namespace phone {

namespace {

bool url_safe(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Two digits per byte, high nibble first: 0x3c gives "3c", so a 32-byte SHA-256 becomes 64 digits.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

} // namespace

std::string new_token() {
    std::array<std::uint8_t, 16> bytes{};
    secure_random(bytes);
    // 16 bytes encode to 24 base64 characters, the last two being '=' padding; stripping them
    // leaves the 22 that TOKEN_CHARS and token_shaped expect.
    std::string text = base64_encode(std::span<const std::uint8_t>(bytes));
    // URL-safe alphabet, no padding: the token stands in a path.
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    text.erase(text.find_last_not_of('=') + 1);
    return text;
}

bool token_shaped(std::string_view text) noexcept {
    return text.size() == TOKEN_CHARS && std::all_of(text.begin(), text.end(), url_safe);
}

std::string token_hash(std::string_view token) {
    auto digest = sha256(token);
    return hex(digest);
}

std::optional<PhonePairing> find_pairing(const std::vector<PhonePairing>& pairings,
                                         std::string_view token) {
    // Text of the wrong length or alphabet is refused before any hashing.
    if (!token_shaped(token))
        return std::nullopt;
    const std::string hash = token_hash(token);
    std::optional<PhonePairing> found;
    // No early end: the time taken does not tell where a match stood.
    for (const auto& pairing : pairings)
        if (constant_time_equal(hash, pairing.hash) && !found)
            found = pairing;
    return found;
}

} // namespace phone

PhonePairings::Made PhonePairings::pair(std::int64_t camera) {
    // Checked before the lock is taken, so a bad camera costs no configuration read.
    if (camera < 1 || camera > 9999)
        throw PairingRefused("camera " + std::to_string(camera) + " is not a camera (1 to 9999)");
    Lock lock(_mutex);
    auto pairings = _config->settings()->phone.pairings;
    if (pairings.size() >= PhoneSettings::MAX_PHONES)
        throw PairingRefused("already " + std::to_string(PhoneSettings::MAX_PHONES) +
                             " phones paired – revoke one first");
    Made made;
    made.token = phone::new_token();
    std::array<std::uint8_t, 6> id{};
    secure_random(id);
    // The id is the first 12 hex digits of the hash of 6 random bytes, kept apart from the token
    // so it can be shown and used to revoke a pairing without revealing the token.
    made.pairing.id = phone::token_hash(std::string(id.begin(), id.end())).substr(0, 12);
    made.pairing.camera = camera;
    made.pairing.hash = phone::token_hash(made.token);
    made.pairing.created = _status->now();
    pairings.push_back(made.pairing);
    _write(std::move(pairings), {});
    return made;
}

bool PhonePairings::revoke(const std::string& id) {
    Lock lock(_mutex);
    auto pairings = _config->settings()->phone.pairings;
    // Removes every pairing with this id; if none was removed, nothing is written.
    auto gone = std::erase_if(pairings, [&](const PhonePairing& p) { return p.id == id; });
    if (gone == 0)
        return false;
    _write(std::move(pairings), {id});
    return true;
}

std::size_t PhonePairings::revoke_all() {
    Lock lock(_mutex);
    auto pairings = _config->settings()->phone.pairings;
    std::vector<std::string> gone;
    for (const auto& p : pairings)
        gone.push_back(p.id);
    _write({}, gone);
    return gone.size();
}

void PhonePairings::_write(std::vector<PhonePairing> pairings,
                           const std::vector<std::string>& gone) {
    // When each phone was last seen is kept in memory while the program runs
    // and written here, with the list, rather than once per request.
    const auto seen = _status->snapshot().phones;
    Config list = Config::array();
    for (auto& p : pairings) {
        // max keeps a stored sighting from going back when the status holds an older time.
        if (auto it = seen.find(p.id); it != seen.end())
            p.last_seen = std::max(p.last_seen, it->second.last_seen);
        list.push_back(to_json(p));
    }
    _config->save_key("phone_pairings", list);
    _status->update([&](StatusFields& s) {
        for (const auto& id : gone)
            s.phones.erase(id);
    });
    // The status revision this raises wakes every open phone page, which then
    // finds out whether its pairing still stands.
    publish_config(*_config, *_status);
}

} // namespace lumivex
