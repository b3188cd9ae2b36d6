/*
 * Counts failed token attempts per address and tells the caller whether that address may try again
 * yet. Every call holds the same mutex. A failure raises the count and, from FREE_FAILURES onward,
 * sets a pause that doubles with each further failure up to MAX_PAUSE. A success forgets the
 * address. Before a new address is added, _make_room keeps the table below MAX_ADDRESSES.
 */
#include "outputs/phone/bad_token_throttle.h"

#include <algorithm>

namespace lumivex {

bool BadTokenThrottle::allowed(const std::string& address, Clock::time_point now) {
    Lock lock(_mutex);
    auto it = _entries.find(address);
    return it == _entries.end() || now >= it->second.until;
}

void BadTokenThrottle::failed(const std::string& address, Clock::time_point now) {
    Lock lock(_mutex);
    if (!_entries.contains(address))
        _make_room(now);
    Entry& entry = _entries[address];
    // The cap of 1000 keeps the counter from overflowing.
    entry.failures = std::min(entry.failures + 1, 1000);
    entry.last = now;
    const int over = entry.failures - FREE_FAILURES;
    if (over >= 0) {
        // Each failure past the threshold doubles the pause, so over = 3 gives eight times
        // FIRST_PAUSE. Capping the shift at 16 keeps the product bounded before MAX_PAUSE applies.
        auto pause = FIRST_PAUSE * (1LL << std::min(over, 16));
        entry.until = now + std::min<std::chrono::milliseconds>(pause, MAX_PAUSE);
    }
}

void BadTokenThrottle::succeeded(const std::string& address) {
    Lock lock(_mutex);
    _entries.erase(address);
}

std::size_t BadTokenThrottle::size() const {
    Lock lock(_mutex);
    return _entries.size();
}

// Stale entries go first. If the table is still full after that, the address with the oldest last
// failure is evicted.
void BadTokenThrottle::_make_room(Clock::time_point now) {
    if (_entries.size() < MAX_ADDRESSES)
        return;
    // An address quiet for longer than the longest pause has nothing left to serve.
    std::erase_if(_entries, [now](const auto& item) { return now - item.second.last > MAX_PAUSE; });
    while (_entries.size() >= MAX_ADDRESSES) {
        auto oldest =
            std::min_element(_entries.begin(), _entries.end(), [](const auto& a, const auto& b) {
                return a.second.last < b.second.last;
            });
        _entries.erase(oldest);
    }
}

} // namespace lumivex
