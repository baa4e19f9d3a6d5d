/*
 * Wraps OpenSSL for SHA-256, and does hexadecimal and strict padded base64 conversion by hand.
 * Ed25519 keys are checked with big-number arithmetic modulo 2^255 - 19: the curve constants are
 * rebuilt on each call, y is decoded from the key, and x^2 is derived from the curve equation.
 * ed25519_verify runs the point-validity and small-order checks before handing the key and
 * signature to OpenSSL's one-shot verification. Each OpenSSL object is owned by a unique_ptr with
 * its matching free function, so every early return releases it.
 */
#include "base/crypto.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <memory>

namespace kilu {
namespace {

// Indexed by a 6-bit group value. base64_value below is its inverse and gives -1 for any other
// character, '=' included.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// These deleters let unique_ptr free each OpenSSL object on every return path, including the
// returns after a failed step.
struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BnCtxDeleter {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// Holds null when allocation fails, so callers test every Bn before use.
Bn new_bn() {
  return Bn(BN_new());
}

// The field prime p = 2^255 - 19 and the curve constant d = -121665 / 121666 mod p of Ed25519.
bool curve_constants(BIGNUM* p, BIGNUM* d, BN_CTX* ctx) {
  Bn num = new_bn(), den = new_bn();
  if (!num || !den) return false;
  BN_zero(p);
  // Setting bit 255 of zero gives 2^255, and subtracting 19 gives p.
  if (!BN_set_bit(p, 255) || !BN_sub_word(p, 19)) return false;
  // num becomes p - 121665, which is -121665 mod p, and den becomes the inverse of 121666, so d =
  // num * den mod p.
  BN_set_word(num.get(), 121665);
  BN_sub(num.get(), p, num.get());
  BN_set_word(den.get(), 121666);
  if (!BN_mod_inverse(den.get(), den.get(), p, ctx)) return false;
  return BN_mod_mul(d, num.get(), den.get(), p, ctx) == 1;
}

// The point's y coordinate from its encoding (little-endian, sign bit of x cleared).
Bn decode_y(std::span<const std::uint8_t, 32> public_key) {
  std::array<std::uint8_t, 32> y_bytes{};
  // BN_bin2bn reads big-endian, so the little-endian encoding is reversed and public_key[31] lands
  // in y_bytes[0].
  for (int i = 0; i < 32; ++i) y_bytes[31 - i] = public_key[i];
  // Clears the sign bit of x, leaving only y's 255 bits.
  y_bytes[0] &= 0x7F;
  return Bn(BN_bin2bn(y_bytes.data(), 32, nullptr));
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  // The characters are read as raw bytes, with no text encoding assumed.
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Two digits per byte, high nibble first: 0xA7 gives "a7", and an empty span gives an empty
// string.
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  return to_hex(sha256(bytes));
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  // Each started group of three bytes yields four characters, so 5 bytes reserve (5 + 2) / 3 * 4 =
  // 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits and emits four 6-bit indices, highest first.
    std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    text.push_back(kAlphabet[(group >> 18) & 63]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    text.push_back(kAlphabet[(group >> 6) & 63]);
    text.push_back(kAlphabet[group & 63]);
  }
  std::size_t rest = bytes.size() - i;
  // One leftover byte yields two characters and "==", two yield three and "=". For example "Ma"
  // packs to 0x4D6100, whose indices 19, 22 and 4 give "TWE=".
  if (rest == 1) {
    std::uint32_t group = bytes[i] << 16;
    text.push_back(kAlphabet[(group >> 18) & 63]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    text += "==";
  } else if (rest == 2) {
    std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8);
    text.push_back(kAlphabet[(group >> 18) & 63]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    text.push_back(kAlphabet[(group >> 6) & 63]);
    text.push_back('=');
  }
  return text;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string> base64_decode(std::string_view text) {
  // Only whole four-character groups are accepted, so unpadded text is refused. An empty text
  // decodes to an empty string.
  if (text.size() % 4 != 0) return Error("invalid base64 length");
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // '=' is allowed only in the final group and only at positions 2 and 3. The next check
        // then refuses "TW=E", where a character follows padding.
        if (!last || k < 2) return Error("invalid base64 padding");
        ++padding;
        v[k] = 0;
        continue;
      }
      if (padding > 0) return Error("invalid base64 padding");
      v[k] = base64_value(c);
      if (v[k] < 0) return Error("invalid base64 character");
    }
    // Padding counts as zero bits, so the decoded bytes sit at the top of the 24 bits.
    std::uint32_t group = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Refuses bits that padding would discard, so each byte string has exactly one accepted
    // encoding. "TWF=" fails because F's low two bits are not zero.
    if (padding == 2 && (group & 0xFFFF) != 0) return Error("invalid base64 trailing bits");
    if (padding == 1 && (group & 0xFF) != 0) return Error("invalid base64 trailing bits");
    // Two padding characters leave one byte, one leaves two, and none leaves three.
    bytes.push_back(static_cast<char>((group >> 16) & 0xFF));
    if (padding < 2) bytes.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (padding < 1) bytes.push_back(static_cast<char>(group & 0xFF));
  }
  return bytes;
}

Result<std::string> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return Error("invalid hex length");
  // Either case is accepted, and "7F" gives the byte 127. An odd length or any other character is
  // an error.
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]);
    int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return Error("invalid hex digit");
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  return bytes;
}

bool ed25519_point_is_valid(std::span<const std::uint8_t, 32> public_key) {
  // Encoding: y in little-endian with the sign of x in the top bit. The point exists when
  // x^2 = (y^2 - 1) / (d*y^2 + 1) mod p has a root; x = 0 cannot carry a set sign bit.
  const bool sign = (public_key[31] & 0x80) != 0;

  std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
  Bn p = new_bn(), d = new_bn(), y = decode_y(public_key), y2 = new_bn(), u = new_bn(), v = new_bn(),
     x2 = new_bn(), e = new_bn(), t = new_bn(), one = new_bn();
  // A failed allocation counts as an invalid point.
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !x2 || !e || !t || !one) return false;
  if (!curve_constants(p.get(), d.get(), ctx.get())) return false;
  BIGNUM* pp = p.get();
  BN_set_word(one.get(), 1);
  // A y at or above p is a non-canonical encoding, and it is refused rather than reduced.
  if (BN_cmp(y.get(), pp) >= 0) return false;
  BN_mod_sqr(y2.get(), y.get(), pp, ctx.get());
  // u = y^2 - 1 and v = d*y^2 + 1, both mod p, so x^2 = u / v.
  BN_mod_sub(u.get(), y2.get(), one.get(), pp, ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), pp, ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), pp, ctx.get());
  // A v of zero has no inverse, and such a y gives no point.
  if (!BN_mod_inverse(t.get(), v.get(), pp, ctx.get())) return false;
  BN_mod_mul(x2.get(), u.get(), t.get(), pp, ctx.get());
  // x^2 = 0 means x = 0, which is valid only with the sign bit clear.
  if (BN_is_zero(x2.get())) return !sign;
  // Euler's criterion: x2^((p-1)/2) == 1 for a square.
  BN_sub(e.get(), pp, one.get());
  BN_rshift1(e.get(), e.get());
  // t = x2^((p-1)/2) mod p is 1 for a nonzero square and p - 1 otherwise, so only a square passes.
  BN_mod_exp(t.get(), x2.get(), e.get(), pp, ctx.get());
  return BN_is_one(t.get());
}

bool ed25519_point_has_small_order(std::span<const std::uint8_t, 32> public_key) {
  // An invalid key gives false here; ed25519_verify refuses it through the validity check instead.
  if (!ed25519_point_is_valid(public_key)) return false;
  // Doubling on -x^2 + y^2 = 1 + d x^2 y^2 gives y' = (y^2 + x^2) / (2 + x^2 - y^2), with
  // x^2 = (y^2 - 1) / (d y^2 + 1): y alone decides the y of every multiple. The point's order
  // divides 8 exactly when 8P is the neutral point (0, 1), that is when its y is 1.
  std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
  Bn p = new_bn(), d = new_bn(), y = decode_y(public_key), y2 = new_bn(), x2 = new_bn(), num = new_bn(),
     den = new_bn(), one = new_bn(), two = new_bn();
  // Failures answer true, so a key whose order cannot be worked out is treated as small order and
  // refused by ed25519_verify.
  if (!ctx || !p || !d || !y || !y2 || !x2 || !num || !den || !one || !two) return true;
  if (!curve_constants(p.get(), d.get(), ctx.get())) return true;
  BN_set_word(one.get(), 1);
  BN_set_word(two.get(), 2);
  BIGNUM* pp = p.get();
  // Three doublings take P to 8P, each deriving x^2 from the current y and then the doubled y.
  // Example: y = p - 1, the point (0, -1) of order 2, gives x^2 = 0 and y' = 1 / 1 = 1 on the
  // first doubling, and y stays 1 after that.
  for (int doubling = 0; doubling < 3; ++doubling) {
    BN_mod_sqr(y2.get(), y.get(), pp, ctx.get());
    BN_mod_sub(num.get(), y2.get(), one.get(), pp, ctx.get());
    BN_mod_mul(den.get(), d.get(), y2.get(), pp, ctx.get());
    BN_mod_add(den.get(), den.get(), one.get(), pp, ctx.get());
    // A missing inverse ends the check with true, so the key is refused.
    if (!BN_mod_inverse(den.get(), den.get(), pp, ctx.get())) return true;
    BN_mod_mul(x2.get(), num.get(), den.get(), pp, ctx.get());
    BN_mod_add(num.get(), y2.get(), x2.get(), pp, ctx.get());
    BN_mod_add(den.get(), two.get(), x2.get(), pp, ctx.get());
    BN_mod_sub(den.get(), den.get(), y2.get(), pp, ctx.get());
    if (!BN_mod_inverse(den.get(), den.get(), pp, ctx.get())) return true;
    BN_mod_mul(y.get(), num.get(), den.get(), pp, ctx.get());
  }
  // y = 1 forces x^2 = 0, so 8P is the neutral point (0, 1).
  return BN_is_one(y.get());
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> signature,
                    std::string_view message) {
  // Wrong sizes return false before any arithmetic, and the fixed-extent span below depends on the
  // 32-byte check.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  const std::span<const std::uint8_t, 32> point(public_key.data(), 32);
  // Both checks run before OpenSSL sees the key, so a small-order key is refused whatever the
  // signature.
  if (!ed25519_point_is_valid(point) || ed25519_point_has_small_order(point)) return false;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // Ed25519 is verified in one shot, so no digest is named at init.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only a return of exactly 1 counts as a match; errors give false just as mismatches do.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace kilu
