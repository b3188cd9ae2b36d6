// BadTokenThrottle: slows an address that keeps presenting tokens that open
// no phone page. The first few failures cost nothing (a phone with an old
// link, a typo); after them the address is shut out for a pause that doubles
// with each further failure, up to MAX_PAUSE, and nothing it sends meanwhile
// is even checked, so guessing gets one try per pause. A good token ends the
// address's record.
//
// The table is bounded: when full, records whose pause ended long ago go
// first, then the oldest, so a crowd of addresses cannot take the memory.
//
// Ownership: one per phone listener, shared by its request threads. Its
// mutex guards the table only and is taken with no other lock held.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "util/thread_annotations.h"

namespace lumivex {

class BadTokenThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int FREE_FAILURES = 5;
    static constexpr std::chrono::milliseconds FIRST_PAUSE{1000};
    static constexpr std::chrono::milliseconds MAX_PAUSE{60000};
    static constexpr std::size_t MAX_ADDRESSES = 1024;

    // Whether a token from `address` is checked at all now.
    bool allowed(const std::string& address, Clock::time_point now = Clock::now()) EXCLUDES(_mutex);
    void failed(const std::string& address, Clock::time_point now = Clock::now()) EXCLUDES(_mutex);
    void succeeded(const std::string& address) EXCLUDES(_mutex);
    std::size_t size() const EXCLUDES(_mutex);

private:
    struct Entry {
        int failures = 0;
        Clock::time_point until{};
        Clock::time_point last{};
    };
    void _make_room(Clock::time_point now) REQUIRES(_mutex);

    mutable Mutex _mutex;
    std::unordered_map<std::string, Entry> _entries GUARDED_BY(_mutex);
};

} // namespace lumivex
