// Hashes, encodings and random bytes taken from the system's maintained
// libraries (OpenSSL's libcrypto on Linux, CNG on Windows); none of these is
// written here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lumivex {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view data);

// Standard base64 with padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Fills `out` from the system's secure random source. Throws
// std::runtime_error when the source fails, rather than give weak bytes.
void secure_random(std::span<std::uint8_t> out);

// Equality whose time depends on the lengths only, not on where the texts
// differ: for comparing secrets.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

} // namespace lumivex
