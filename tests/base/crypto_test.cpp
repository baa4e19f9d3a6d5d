/*
 * Tests the crypto helpers against fixed vectors: SHA-256 digests, Base64 round trips and strict
 * decoding, Ed25519 verification, and the two checks on encoded points. The last test builds a
 * signature that no private key made, confirms through a direct OpenSSL call that plain Ed25519
 * accepts it for some messages, and only then demands that ed25519_verify refuses it, so the test
 * cannot pass without showing anything.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

namespace kilu {
namespace {

// A bad hex string fails the current test and yields an empty string, so later checks fail rather
// than reading through a missing value.
std::string unhex(std::string_view text) {
  auto bytes = from_hex(text);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::string();
}

// Views the string's bytes as unsigned bytes without copying; the string must outlive the span.
std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Base64, RoundTripsAndRefusesLooseForms) {
  // Lengths 0 to 6 cover every padding case: none, one pad character and two.
  for (std::string text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto decoded = base64_decode(base64_encode(text));
    ASSERT_TRUE(decoded.ok()) << text;
    EXPECT_EQ(*decoded, text);
  }
  // Checks the standard alphabet's last two characters, "+" and "/", and the padding of a two-byte
  // input.
  EXPECT_EQ(base64_encode(std::string("\xfb\xff", 2)), "+/8=");
  // Each entry is malformed in one way, such as missing or misplaced padding, white space, a
  // trailing newline or a character outside the alphabet.
  for (const char* bad :
       {"Zg", "Zg=", "Zg==Zg==", "Z===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Zm-v", "=Zm9", "Zm=v"}) {
    EXPECT_FALSE(base64_decode(bad).ok()) << bad;
  }
}

// RFC 8032, section 7.1, test 2.
TEST(Ed25519, VerifiesTheStandardVectorAndRefusesTampering) {
  const std::string key = unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string sig = unhex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  const std::string message = unhex("72");
  EXPECT_TRUE(ed25519_verify(span_of(key), span_of(sig), message));
  // A changed message, a flipped bit in the signature and a 63-byte signature must each fail.
  EXPECT_FALSE(ed25519_verify(span_of(key), span_of(sig), unhex("73")));
  std::string bad_sig = sig;
  bad_sig[5] ^= 1;
  EXPECT_FALSE(ed25519_verify(span_of(key), span_of(bad_sig), message));
  EXPECT_FALSE(ed25519_verify(span_of(key), span_of(sig.substr(0, 63)), message));
}

TEST(Ed25519, PointCheck) {
  auto valid = [](std::string_view hex) {
    std::string bytes = unhex(hex);
    // The fixed extent of 32 needs exactly 32 bytes, which 64 hex digits give.
    return ed25519_point_is_valid(std::span<const std::uint8_t, 32>(span_of(bytes).data(), 32));
  };
  EXPECT_TRUE(valid("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"));
  // y = 2 has no x on the curve.
  EXPECT_FALSE(valid("0200000000000000000000000000000000000000000000000000000000000000"));
  // y = p is not reduced.
  EXPECT_FALSE(valid("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"));
  // y = 1 gives x = 0, which cannot carry the sign bit.
  EXPECT_TRUE(valid("0100000000000000000000000000000000000000000000000000000000000000"));
  // In this encoding the top bit of the last byte is the sign of x, so setting it here asks for a
  // negative zero.
  EXPECT_FALSE(valid("0100000000000000000000000000000000000000000000000000000000000080"));
}

TEST(Ed25519, SmallOrderPoints) {
  auto small = [](std::string_view hex) {
    std::string bytes = unhex(hex);
    return ed25519_point_has_small_order(std::span<const std::uint8_t, 32>(span_of(bytes).data(), 32));
  };
  // The eight points whose order divides 8.
  for (const char* hex : {
           "0100000000000000000000000000000000000000000000000000000000000000",  // neutral, order 1
           "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // (0, -1), order 2
           "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
           "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
           "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
           "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",  // order 8
           "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
           "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",  // order 8
       })
    EXPECT_TRUE(small(hex)) << hex;
  // Keys of real signers, and encodings that are no point at all.
  for (const char* hex : {
           "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
           "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
           "0200000000000000000000000000000000000000000000000000000000000000",
           "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       })
    EXPECT_FALSE(small(hex)) << hex;
}

// Ed25519 as OpenSSL checks it, with no look at the key's order.
bool raw_ed25519_verify(const std::string& key, const std::string& signature, std::string_view message) {
  // Loads the 32 bytes as a raw public key; a null key or context makes the function return false.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, span_of(key).data(), key.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 signs the whole message in one pass, so the digest and engine arguments stay null and
  // the one-shot EVP_DigestVerify is used.
  return pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), span_of(signature).data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Against a key A of small order, R = B (the base point) with s = 1 satisfies sB = R + hA whenever
// hA is the neutral point: for the neutral key always, for the others for one message in 2, 4 or
// 8. Such forgeries, made without any private key, must not verify.
TEST(Ed25519, ForgeriesUnderSmallOrderKeysAreRefused) {
  // 64 bytes: the first 32 are R, the next 32 are s in little-endian order, so a single 01
  // followed by 31 zero bytes.
  const std::string forged = unhex("5866666666666666666666666666666666666666666666666666666666666666") +
                             unhex("01") + std::string(31, '\0');
  for (const char* hex : {
           "0100000000000000000000000000000000000000000000000000000000000000",
           "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
           "0000000000000000000000000000000000000000000000000000000000000000",
           "0000000000000000000000000000000000000000000000000000000000000080",
           "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
           "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
           "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
           "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
       }) {
    SCOPED_TRACE(hex);
    const std::string key = unhex(hex);
    int forgeries = 0;
    // The messages are fixed, so the outcome is the same on every run; at a one-in-8 chance per
    // message, missing all 64 would have odds of about (7/8)^64, roughly 0.0002.
    for (int i = 0; i < 64; ++i) {
      const std::string message = "manifesto " + std::to_string(i);
      // Only messages that plain Ed25519 accepts are counted; for the others a refusal would prove
      // nothing.
      if (!raw_ed25519_verify(key, forged, message)) continue;
      ++forgeries;
      EXPECT_FALSE(ed25519_verify(span_of(key), span_of(forged), message)) << message;
    }
    EXPECT_GT(forgeries, 0) << "no message the forgery passes unchecked; the case shows nothing";
  }
}

}  // namespace
}  // namespace kilu
