// DatagramFaults: the network between a simulated switcher and its clients,
// made worse on purpose. For each outgoing datagram it decides, from a seeded
// generator, whether the datagram is lost, sent twice, or held back so that
// the next one overtakes it. The same seed and the same traffic give the same
// faults.
//
// A plain value; its owner guards it with its own lock.
#pragma once

#include <cstdint>
#include <random>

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
    struct Counts {
        std::uint64_t dropped = 0, duplicated = 0, held = 0;
    };

    explicit DatagramFaults(const FaultRates& rates) : _rates(rates), _random(rates.seed) {}

    const FaultRates& rates() const noexcept { return _rates; }
    const Counts& counts() const noexcept { return _counts; }

    Fate next() {
        Fate fate;
        if (!_rates.any())
            return fate;
        // Three draws for every datagram, so that one kind of fault does not
        // shift the sequence that decides the others.
        const bool drop = _roll(_rates.loss);
        const bool dup = _roll(_rates.dup);
        const bool hold = _roll(_rates.reorder);
        if (drop) {
            fate.drop = true;
            ++_counts.dropped;
            return fate;
        }
        if (dup) {
            fate.copies = 2;
            ++_counts.duplicated;
        }
        if (hold) {
            fate.hold = true;
            ++_counts.held;
        }
        return fate;
    }

private:
    bool _roll(double percent) { return _uniform(_random) * 100.0 < percent; }

    FaultRates _rates;
    std::mt19937 _random;
    std::uniform_real_distribution<double> _uniform{0.0, 1.0};
    Counts _counts;
};

} // namespace lumivex::sim
