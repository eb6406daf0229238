#include "Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

namespace ov::server::crypto {

std::string randomBytes(std::size_t count) {
    std::string out(count, '\0');
    if (count > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        std::fputs("orvela-server: the random generator failed\n", stderr);
        std::abort();
    }
    return out;
}

std::string randomDigits(int kDigits) {
    if (kDigits < 1 || kDigits > 18) std::abort();
    std::uint64_t range = 1;
    for (int i = 0; i < kDigits; ++i) range *= 10;
    // Largest multiple of range that fits in 64 bits: values at or above it
    // would favour the low codes, so they are drawn again.
    const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % range) - 1;
    std::uint64_t value = 0;
    do {
        const std::string bytes = randomBytes(sizeof value);
        value = 0;
        for (unsigned char byte : bytes) value = (value << 8) | byte;
    } while (value > limit);
    std::string text = std::to_string(value % range);
    return std::string(static_cast<std::size_t>(kDigits) - text.size(), '0') + text;
}

std::string randomToken(std::size_t bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::string raw = randomBytes(bytes);
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char byte : raw) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(buffer >> bits) & 0x3f];
        }
    }
    if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 0x3f];
    return out;
}

std::string randomHex(std::size_t bytes) { return hex(randomBytes(bytes)); }

Digest sha256(std::string_view data) {
    Digest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
    return digest;
}

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0xf];
    }
    return out;
}

bool sameDigest(const Digest& a, const Digest& b) {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ov::server::crypto
