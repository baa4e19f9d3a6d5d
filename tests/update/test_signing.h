// A throw-away Ed25519 release-signing key for tests, and manifests signed with it.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "update/update_records.h"

namespace kilu::update::testing {

class TestSigner {
 public:
  TestSigner();  // a fresh key pair

  UpdateKey public_key() const;
  std::string public_key_hex() const;                // 64 digits and a newline, as the build setting holds it
  std::string sign(std::string_view payload) const;  // base64 signature
  Envelope envelope(std::string payload) const { return Envelope{payload, sign(payload)}; }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

// A release payload with the given fields, as compact JSON.
std::string release_payload(std::string_view version, std::string_view url, std::uint64_t size,
                            std::string_view sha256, std::string_view notes = "Correções",
                            std::string_view target = "linux-x64");

}  // namespace kilu::update::testing
