/*
 * Generates a fresh Ed25519 key pair with OpenSSL for each TestSigner, exports its raw public key
 * as bytes or hex, and signs payloads into base64 signatures. The JSON built by release_payload is
 * what envelope() signs in the fixtures. Every OpenSSL failure here throws std::runtime_error
 * rather than returning a value.
 */
#include "test_signing.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "base/crypto.h"

namespace kilu::update::testing {

TestSigner::TestSigner() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  // On success the key from keygen is handed to key_, which frees it; the context is freed when
  // ctx leaves scope.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &key) <= 0)
    throw std::runtime_error("ed25519 keygen failed");
  key_.reset(key);
}

UpdateKey TestSigner::public_key() const {
  UpdateKey key{};
  // length goes in as the buffer size and comes back as the key's real size; a key that does not
  // fill UpdateKey exactly throws.
  std::size_t length = key.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), key.data(), &length) <= 0 || length != key.size())
    throw std::runtime_error("ed25519 public key unavailable");
  return key;
}

std::string TestSigner::public_key_hex() const {
  // The trailing newline matches the form the fixture passes through FAKE_UPDATE_KEY and
  // settings().
  return to_hex(public_key()) + "\n";
}

std::string TestSigner::sign(std::string_view payload) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  // Ed25519 signs in one shot, so no digest is named and EVP_DigestSign takes the whole payload at
  // once; any length other than 64 bytes throws.
  const bool ok = ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) > 0 &&
                  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                                 reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) > 0;
  if (!ok || length != 64) throw std::runtime_error("ed25519 signing failed");
  return base64_encode(signature);
}

std::string release_payload(std::string_view version, std::string_view url, std::uint64_t size,
                            std::string_view sha256, std::string_view notes, std::string_view target) {
  Json json = Json::object();
  json["version"] = version;
  json["target"] = target;
  json["url"] = url;
  // size is stored as a JSON number; every other field is a string.
  json["size"] = size;
  json["sha256"] = sha256;
  json["notes"] = notes;
  return dump_json(json);
}

}  // namespace kilu::update::testing
