// Hashing, base64 and signature checks over OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kilu {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
// Lower-case hexadecimal, 64 digits.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// Standard base64 (RFC 4648 alphabet, padded).
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Strict decoding of standard padded base64: no white space, no missing or extra padding, no
// characters outside the alphabet and no non-zero bits left over in the last group.
Result<std::string> base64_decode(std::string_view text);

// Parses exactly 2*N hexadecimal digits (either case).
Result<std::string> from_hex(std::string_view text);

// True when the 32 bytes encode a point of the Ed25519 curve: y below the field prime and a
// square root for x that agrees with the sign bit.
bool ed25519_point_is_valid(std::span<const std::uint8_t, 32> public_key);

// True when the 32 bytes encode a valid point whose order divides 8 (the neutral point, the
// points of order 2 and 4, and the four of order 8). Such a key is worthless: signatures that
// verify against it can be made without any private key.
bool ed25519_point_has_small_order(std::span<const std::uint8_t, 32> public_key);

// Verifies an Ed25519 signature (64 bytes) of `message` under `public_key` (32 bytes). An invalid
// key, a key of small order (against which signatures can be forged), a signature of another
// length or a mismatch all give false.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> signature,
                    std::string_view message);

}  // namespace kilu
