/*
 * Provides SHA-256, base64 and secure random bytes behind one set of signatures, from CNG and
 * crypt32 on Windows and from libcrypto and getrandom elsewhere, with the string_view base64
 * overload and the comparison shared by both. The hash and random functions throw
 * std::runtime_error when their system call fails.
 */
#include "platform/crypto.h"

#include <stdexcept>

#ifdef _WIN32
#    include <windows.h>
// windows.h first: bcrypt.h and wincrypt.h need its types.
#    include <bcrypt.h>
#    include <wincrypt.h>
#else
#    include <cerrno>
#    include <openssl/evp.h>
#    include <sys/random.h>
#endif

namespace lumivex {

#ifdef _WIN32

namespace {

// Owns the CNG SHA-256 provider handle: the constructor throws instead of leaving a null handle,
// and copying is deleted so the handle is closed once.
struct HashAlgorithm {
    BCRYPT_ALG_HANDLE handle = nullptr;
    HashAlgorithm() {
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM,
                                                        nullptr, 0)))
            throw std::runtime_error("SHA-256 is not available");
    }
    ~HashAlgorithm() { BCryptCloseAlgorithmProvider(handle, 0); }
    HashAlgorithm(const HashAlgorithm&) = delete;
    HashAlgorithm& operator=(const HashAlgorithm&) = delete;
};

} // namespace

Sha256Digest sha256(std::string_view data) {
    // Opened on the first call and shared by later calls; if the constructor throws, the next call
    // tries to open it again.
    static const HashAlgorithm algorithm;
    Sha256Digest digest{};
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Each step runs only if the previous one succeeded, and the hash object is destroyed below
    // before any throw, so a failure leaks nothing.
    bool ok = BCRYPT_SUCCESS(BCryptCreateHash(algorithm.handle, &hash, nullptr, 0, nullptr, 0, 0));
    // The const_cast is needed only because the API's input parameter is not const-qualified.
    ok = ok && BCRYPT_SUCCESS(BCryptHashData(
                   hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                   static_cast<ULONG>(data.size()), 0));
    ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(),
                                               static_cast<ULONG>(digest.size()), 0));
    if (hash)
        BCryptDestroyHash(hash);
    if (!ok)
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    // An empty span gives empty text without calling crypt32.
    if (bytes.empty())
        return {};
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    // The first call, with no buffer, reports the size including the NUL; the second fills and
    // reports the length without it. For 3 bytes that is 5, then 4.
    DWORD size = 0;
    if (!CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), flags, nullptr,
                              &size))
        throw std::runtime_error("base64 failed");
    std::string text(size, '\0');
    if (!CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), flags, text.data(),
                              &size))
        throw std::runtime_error("base64 failed");
    text.resize(size); // the count excludes the terminating NUL
    return text;
}

void secure_random(std::span<std::uint8_t> out) {
    // A null algorithm handle with this flag selects the system's preferred generator.
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        throw std::runtime_error("the system's random source failed");
}

#else

Sha256Digest sha256(std::string_view data) {
    Sha256Digest digest{};
    unsigned int size = 0;
    // The one-shot call also reports the digest length, which must be the 32 bytes of
    // Sha256Digest.
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size())
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    // Four characters for every three bytes, and the NUL the call writes.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    // The call returns the length without the NUL. For 5 bytes the buffer is 4*((5+2)/3)+1 = 9, n
    // is 8; an empty input gives 1 and n = 0.
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                            static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

void secure_random(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    // getrandom may fill fewer bytes than asked or be interrupted by a signal, so it loops until
    // the span is full and retries EINTR.
    while (filled < out.size()) {
        ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("the system's random source failed");
        }
        filled += static_cast<std::size_t>(n);
    }
}

#endif

std::string base64_encode(std::string_view bytes) {
    // Views the characters as bytes in place.
    return base64_encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
    // Unequal lengths return at once, so only the length shows in the timing.
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    // XORs every pair and ORs the results, so the loop always runs the full length. "ab" against
    // "ac" leaves diff = 1, so the result is false.
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace lumivex
