// The system's hash, encoding and random source, checked against published
// vectors (FIPS 180-2 for SHA-256, RFC 4648 for base64), so that a wrong
// binding on either platform shows here rather than as a refused login.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "platform/crypto.h"

namespace lumivex {
namespace {

std::string hex(const Sha256Digest& d) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (auto b : d) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

TEST(Crypto, Sha256MatchesPublishedVectors) {
    EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Crypto, Base64MatchesRfcVectors) {
    const std::array<std::pair<const char*, const char*>, 7> cases{{
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    }};
    for (auto [plain, encoded] : cases)
        EXPECT_EQ(base64_encode(std::string_view(plain)), encoded) << plain;
    // Long input: no line breaks.
    EXPECT_EQ(base64_encode(std::string(300, 'x')).find('\n'), std::string::npos);
}

TEST(Crypto, RandomBytesDifferEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        std::array<std::uint8_t, 16> bytes{};
        secure_random(bytes);
        seen.insert(std::string(bytes.begin(), bytes.end()));
    }
    EXPECT_EQ(seen.size(), 8u);
}

TEST(Crypto, ConstantTimeEqual) {
    EXPECT_TRUE(constant_time_equal("secret", "secret"));
    EXPECT_FALSE(constant_time_equal("secret", "secreT"));
    EXPECT_FALSE(constant_time_equal("secret", "secrets"));
    EXPECT_TRUE(constant_time_equal("", ""));
}

} // namespace
} // namespace lumivex
