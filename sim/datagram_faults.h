// DatagramFaults: the network between a simulated switcher and its clients,
// made worse on purpose. For each outgoing datagram it decides whether the
// datagram is lost, sent twice, or held back so that the next one overtakes
// it. The decision is drawn from the seed and a key that names the datagram
// by what it carries (the n-th bus change sent to every client, a client's
// n-th heartbeat, ...) and how often it went before, so the same seed gives
// the same faults, and clients that are sent the same changes meet the same
// weather: they can be compared side by side.
//
// A plain value; its owner guards it with its own lock.
#pragma once

#include <cstdint>

namespace lumivex::sim {

struct FaultRates {
    double loss = 0;    // percent of datagrams dropped
    double dup = 0;     // percent sent twice
    double reorder = 0; // percent held back until the next one has left
    std::uint32_t seed = 1;

    bool any() const noexcept { return loss > 0 || dup > 0 || reorder > 0; }
};

class DatagramFaults {
public:
    struct Fate {
        bool drop = false;
        int copies = 1;
        bool hold = false;
    };

    DatagramFaults() = default; // no faults
    explicit DatagramFaults(const FaultRates& rates) : _rates(rates) {}

    const FaultRates& rates() const noexcept { return _rates; }

    // What a datagram carries, for its key.
    enum class Kind : std::uint64_t { change, opening, heartbeat, acknowledgement };
    // The key of the n-th datagram of a kind, sent for the attempt-th time.
    static std::uint64_t key(Kind kind, std::uint64_t n, std::uint32_t attempt = 0) noexcept {
        return (static_cast<std::uint64_t>(kind) << 60) | (std::uint64_t{attempt & 0xFFFFF} << 40) |
               (n & 0xFFFFFFFFFFull);
    }

    Fate fate(std::uint64_t key) const noexcept {
        Fate f;
        if (!_rates.any())
            return f;
        std::uint64_t state = (std::uint64_t{_rates.seed} << 32) ^ key;
        // Three draws for every datagram, so that one kind of fault does not
        // shift the draws that decide the others.
        const bool drop = _roll(state, _rates.loss);
        const bool dup = _roll(state, _rates.dup);
        const bool hold = _roll(state, _rates.reorder);
        f.drop = drop;
        f.copies = !drop && dup ? 2 : 1;
        f.hold = !drop && hold;
        return f;
    }

private:
    // splitmix64: a well-mixed 64-bit value for each step of `state`.
    static std::uint64_t _next(std::uint64_t& state) noexcept {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    static bool _roll(std::uint64_t& state, double percent) noexcept {
        return static_cast<double>(_next(state) >> 11) * 0x1.0p-53 * 100.0 < percent;
    }

    FaultRates _rates;
};

} // namespace lumivex::sim
