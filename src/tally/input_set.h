// InputSet: a small set of input numbers held in place, sorted, with no heap
// allocation: what one output of an M/E shows (its bus input plus whatever a
// keyer, SuperSource or transition puts on it). It travels on the cut path,
// which must not allocate.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lumivex {

class InputSet {
public:
    // A switcher output shows at most a few dozen sources at once (four
    // keyers with fill and cut, DSKs, four boxes and art, nested M/Es).
    static constexpr std::size_t CAPACITY = 48;

    // Adds `input`; false when it was there already or the set is full.
    bool insert(std::uint16_t input) noexcept {
        auto end = _inputs.begin() + _size;
        auto at = std::lower_bound(_inputs.begin(), end, input);
        if ((at != end && *at == input) || _size == CAPACITY)
            return false;
        std::copy_backward(at, end, end + 1);
        *at = input;
        ++_size;
        return true;
    }
    bool contains(std::uint16_t input) const noexcept {
        auto end = _inputs.begin() + _size;
        return std::binary_search(_inputs.begin(), end, input);
    }
    std::span<const std::uint16_t> inputs() const noexcept { return {_inputs.data(), _size}; }
    std::size_t size() const noexcept { return _size; }
    bool empty() const noexcept { return _size == 0; }
    auto begin() const noexcept { return _inputs.begin(); }
    auto end() const noexcept { return _inputs.begin() + _size; }

    bool operator==(const InputSet& other) const noexcept {
        return std::ranges::equal(inputs(), other.inputs());
    }

private:
    std::array<std::uint16_t, CAPACITY> _inputs{};
    std::size_t _size = 0;
};

} // namespace lumivex
