#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::server {

using Digest = std::array<std::uint8_t, 32>;

// Everything random here comes from OpenSSL's CSPRNG; none of these falls
// back to a weaker source. They abort the process when the generator fails,
// since handing out guessable codes or secrets is worse than not serving.
namespace crypto {

// `count` random bytes.
std::string randomBytes(std::size_t count);
// A decimal code of `digits` digits (1..18), each digit uniform: values are
// drawn by rejection so no code is likelier than another.
std::string randomDigits(int digits);
// `bytes` random bytes as unpadded base64url text.
std::string randomToken(std::size_t bytes);
// `bytes` random bytes as lower-case hexadecimal.
std::string randomHex(std::size_t bytes);

Digest sha256(std::string_view data);
std::string hex(std::string_view bytes);
// Constant-time comparison of two digests.
bool sameDigest(const Digest& a, const Digest& b);

}  // namespace crypto
}  // namespace ov::server
