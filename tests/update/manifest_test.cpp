/*
 * Tests verification of signed update manifests, and the reading and writing of the updater's
 * small JSON records. The Manifest fixture signs payloads with a fresh TestSigner and checks them
 * against its public key under fixed rules: one origin and a running version of 0.2.12. The cases
 * cover version order with pre-release and build tags, and the exact shape of a release URL and
 * its fields. They also cover the order in which size, signature, key and payload checks report.
 * Round trips of envelopes, releases, startup records, key text and page JSON finish the file.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include "test_signing.h"

namespace kilu::update {
namespace {

using testing::release_payload;
using testing::TestSigner;

// A well-formed hash is 64 lower-case hex characters; upper case or 63 characters are refused
// below.
const std::string kHash(64, 'a');
// With 0.2.12 running, 0.2.13 is newer and 0.2.12 itself is not.
const ReleaseRules kRules{"https://vazaz.kilu.app", "0.2.12"};

// The only URL shape the rules accept for a version.
std::string url_for(std::string_view version) {
  return "https://vazaz.kilu.app/assets/kilu-share-" + std::string(version) + "-linux-x64";
}

class Manifest : public ::testing::Test {
 protected:
  // Signs each payload afresh with the fixture's key, so only the payload decides the outcome.
  Result<VerifiedManifest> verify_payload(const std::string& payload) {
    return verify_update_manifest(signer.envelope(payload), signer.public_key(), kRules);
  }
  // Flattens the result to "ok" or the error text, so each case compares one string.
  std::string verify_message(const std::string& payload) {
    auto verified = verify_payload(payload);
    return verified ? "ok" : verified.message();
  }
  TestSigner signer;
};

TEST_F(Manifest, NewerReleaseIsAcceptedWithItsFields) {
  auto verified = verify_payload(release_payload("0.2.13", url_for("0.2.13"), 4096, kHash, "Notas"));
  ASSERT_TRUE(verified.ok()) << verified.message();
  EXPECT_EQ(verified->verdict, Verdict::newer);
  EXPECT_EQ(verified->release.version, "0.2.13");
  EXPECT_EQ(verified->release.size, 4096u);
  EXPECT_EQ(verified->release.notes, "Notas");
}

// The running version is valid but not newer. Older versions, and a pre-release of the running
// one, are refused as downgrades. A pre-release of a later version and build metadata on the
// running one both count as newer. Parts compare as numbers, so 0.10.0 beats 0.2.12. A missing
// part or a leading "v" is invalid.
TEST_F(Manifest, VersionOrder) {
  struct Case {
    const char* version;
    const char* outcome;
  };
  for (auto [version, outcome] :
       {Case{"0.2.12", "not newer"}, Case{"0.2.11", "Uma versão antiga foi recusada"},
        Case{"0.2.12-rc.1", "Uma versão antiga foi recusada"}, Case{"0.2.13-beta.1", "newer"},
        Case{"0.2.12+1", "newer"}, Case{"1.0.0", "newer"}, Case{"0.10.0", "newer"},
        Case{"0.2", "Versão inválida"}, Case{"v0.2.13", "Versão inválida"}}) {
    auto verified = verify_payload(release_payload(version, url_for(version), 4096, kHash));
    std::string got =
        !verified ? verified.message() : (verified->verdict == Verdict::newer ? "newer" : "not newer");
    EXPECT_EQ(got, outcome) << version;
  }
}

// Unlike semantic versioning's precedence, build metadata takes part in ordering here. Any tag
// beats none, and numeric tags compare as numbers (2 < 10), but the core version decides first.
TEST_F(Manifest, BuildMetadataSortsAfterNone) {
  EXPECT_GT(*compare_versions("0.2.12+1", "0.2.12"), 0);
  EXPECT_LT(*compare_versions("0.2.12", "0.2.12+build.7"), 0);
  EXPECT_LT(*compare_versions("0.2.12+2", "0.2.12+10"), 0);
  EXPECT_EQ(*compare_versions("0.2.12+a.1", "0.2.12+a.1"), 0);
  EXPECT_LT(*compare_versions("0.2.12+1", "0.2.13"), 0);
}

// Each entry breaks one field. Bad URLs: a query, an empty query, a fragment, another host, a
// port, plain http, user info, another version or platform in the name. Bad fields: a windows
// platform, a size below 1024 or above 134217728, an upper-case or short hash, notes over 2000
// characters.
TEST_F(Manifest, ReleaseRulesRefuseEveryOtherField) {
  const std::string good = url_for("0.2.13");
  const std::vector<std::string> bad_payloads = {
      release_payload("0.2.13", good + "?x=1", 4096, kHash),
      release_payload("0.2.13", good + "?", 4096, kHash),
      release_payload("0.2.13", good + "#top", 4096, kHash),
      release_payload("0.2.13", "https://evil.example/assets/kilu-share-0.2.13-linux-x64", 4096, kHash),
      release_payload("0.2.13", "https://vazaz.kilu.app:8443/assets/kilu-share-0.2.13-linux-x64", 4096,
                      kHash),
      release_payload("0.2.13", "http://vazaz.kilu.app/assets/kilu-share-0.2.13-linux-x64", 4096, kHash),
      release_payload("0.2.13", "https://user:pw@vazaz.kilu.app/assets/kilu-share-0.2.13-linux-x64", 4096,
                      kHash),
      release_payload("0.2.13", url_for("0.2.14"), 4096, kHash),
      release_payload("0.2.13", "https://vazaz.kilu.app/assets/kilu-share-0.2.13-windows-x64.exe", 4096,
                      kHash),
      release_payload("0.2.13", good, 4096, kHash, "", "windows-x64"),
      release_payload("0.2.13", good, 1023, kHash),
      release_payload("0.2.13", good, 134217729, kHash),
      release_payload("0.2.13", good, 4096, std::string(64, 'A')),
      release_payload("0.2.13", good, 4096, std::string(63, 'a')),
      release_payload("0.2.13", good, 4096, kHash, std::string(2001, 'n')),
  };
  for (const auto& payload : bad_payloads)
    EXPECT_EQ(verify_message(payload), "Dados de atualização inválidos") << payload;

  // The size bounds are inclusive, with one past either end failing above. Host case and an
  // explicit port 443 make no difference.
  for (std::uint64_t size : {1024ull, 134217728ull})
    EXPECT_EQ(verify_message(release_payload("0.2.13", good, size, kHash)), "ok") << size;
  EXPECT_EQ(verify_message(release_payload("0.2.13", good, 4096, kHash, std::string(2000, 'n'))), "ok");
  EXPECT_EQ(verify_message(release_payload(
                "0.2.13", "https://VAZAZ.kilu.app:443/assets/kilu-share-0.2.13-linux-x64", 4096, kHash)),
            "ok");
  // A bare file name with no scheme or host fails with its own message, not the generic one.
  EXPECT_EQ(verify_message(release_payload("0.2.13", "kilu-share-0.2.13-linux-x64", 4096, kHash)),
            "Endereço inválido");
}

// Tampering, a foreign key, oversized input, bad base64, a wrong signature length and a bad key
// are all reported before the payload's content is checked.
TEST_F(Manifest, SignatureAndSizeChecksComeFirst) {
  const std::string payload = release_payload("0.2.13", url_for("0.2.13"), 4096, kHash);
  const UpdateKey key = signer.public_key();
  auto message = [&](const Envelope& envelope, const UpdateKey& with_key) {
    auto verified = verify_update_manifest(envelope, with_key, kRules);
    return verified ? std::string("ok") : verified.message();
  };
  Envelope tampered = signer.envelope(payload);
  // Flipping one bit near the end changes the signed text, so the signature no longer matches.
  tampered.payload[tampered.payload.size() - 3] ^= 1;
  EXPECT_EQ(message(tampered, key), "A atualização não foi assinada pelo KILU");
  // A fresh TestSigner has a different key pair.
  EXPECT_EQ(message(TestSigner().envelope(payload), key), "A atualização não foi assinada pelo KILU");

  // A 129-character signature, or a payload over 65536 bytes, is refused as too large before any
  // decoding.
  EXPECT_EQ(message({payload, std::string(129, 'A')}, key), "Manifesto muito grande");
  EXPECT_EQ(message({std::string(65537, ' '), signer.sign(payload)}, key), "Manifesto muito grande");
  EXPECT_EQ(message({payload, "not base64!"}, key), "Assinatura inválida");
  // This is valid base64, but it decodes to 63 bytes, one short of a 64-byte signature.
  EXPECT_EQ(message({payload, base64_encode(std::string(63, 'x'))}, key), "Assinatura inválida");

  UpdateKey off_curve{};
  off_curve[0] = 2;  // y = 2 is not on the curve
  EXPECT_EQ(message(signer.envelope(payload), off_curve), "Chave inválida");

  // The neutral point is a curve point, but against it R = B, s = 1 passes the Ed25519 equation
  // for every payload: a manifest forged without any private key.
  UpdateKey neutral{};
  neutral[0] = 1;
  std::string forged(64, '\0');
  forged[0] = 0x58;
  for (int i = 1; i < 32; ++i) forged[i] = 0x66;
  forged[32] = 1;
  // The test expects the signature refusal here, not the key message.
  EXPECT_EQ(message({payload, base64_encode(forged)}, neutral), "A atualização não foi assinada pelo KILU");

  // A signed payload that is not a release.
  EXPECT_EQ(message(signer.envelope(R"({"version":"0.2.13"})"), key), "Manifesto inválido");
  // Adding an unknown field to a valid payload is refused, just like a payload that lacks fields.
  EXPECT_EQ(message(signer.envelope(payload.substr(0, payload.size() - 1) + R"(,"extra":1})"), key),
            "Manifesto inválido");

  // An unparsable running version is reported only once the signature and payload have passed.
  ReleaseRules broken_running = kRules;
  broken_running.running_version = "zero";
  auto verified = verify_update_manifest(signer.envelope(payload), key, broken_running);
  EXPECT_EQ(verified.message(), "Versão atual inválida");
}

// Whitespace around the JSON is allowed, but a leading UTF-8 byte order mark is not. Missing,
// extra, duplicate or wrongly typed fields, trailing text and arrays of the wrong length are
// refused.
TEST(UpdateRecords, EnvelopeAcceptsObjectOrArrayOnly) {
  auto from_object = read_envelope(" \n{\"payload\":\"p\",\"signature\":\"s\"} ");
  ASSERT_TRUE(from_object.ok());
  EXPECT_EQ(*from_object, (Envelope{"p", "s"}));
  auto from_array = read_envelope(R"(["p","s"])");
  ASSERT_TRUE(from_array.ok());
  EXPECT_EQ(*from_array, (Envelope{"p", "s"}));
  // The writer uses the object form with payload first and escapes the quote.
  EXPECT_EQ(write_envelope({"p\"", "s"}), R"({"payload":"p\"","signature":"s"})");

  for (const char* bad :
       {"", "{}", R"({"payload":"p"})", R"({"payload":"p","signature":"s","x":1})",
        R"({"payload":"p","signature":"s","payload":"q"})", R"({"payload":"p","signature":1})",
        R"({"payload":"p","signature":"s"} x)", R"(["p"])", R"(["p","s","t"])", R"("p")",
        "\xEF\xBB\xBF{\"payload\":\"p\",\"signature\":\"s\"}", "\xEF\xBB\xBF[\"p\",\"s\"]"}) {
    EXPECT_FALSE(read_envelope(bad).ok()) << bad;
  }
}

// The size must be a JSON integer within uint64. A negative value, a fraction, an exponent, a
// string and 2^64 are all refused.
TEST(UpdateRecords, ReleaseSizeMustBeANonNegativeInteger) {
  auto array_form = read_release(R"(["1.0.0","linux-x64","u",2048,"h","n"])");
  ASSERT_TRUE(array_form.ok());
  EXPECT_EQ(array_form->size, 2048u);
  for (const char* size : {"-1", "1024.0", "1e4", "\"1024\"", "18446744073709551616"}) {
    std::string text = std::string(R"(["1.0.0","linux-x64","u",)") + size + R"(,"h","n"])";
    EXPECT_FALSE(read_release(text).ok()) << size;
  }
}

// Fields are written in a fixed order. The nonce is required, and a byte order mark makes reading
// fail.
TEST(UpdateRecords, StartupRoundTrips) {
  Startup startup{"/opt/kilu/kilu-vazaz", "0.2.13", std::string(64, 'b'), std::string(64, 'c'), "12-34"};
  const std::string text = write_startup(startup);
  EXPECT_TRUE(text.starts_with(R"({"destination":"/opt/kilu/kilu-vazaz","version":"0.2.13","new_hash":)"));
  EXPECT_EQ(text, R"({"destination":"/opt/kilu/kilu-vazaz","version":"0.2.13","new_hash":")" +
                      std::string(64, 'b') + R"(","old_hash":")" + std::string(64, 'c') +
                      R"(","nonce":"12-34"})");
  auto back = read_startup(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->nonce, "12-34");
  EXPECT_FALSE(read_startup(R"({"destination":"d","version":"v","new_hash":"n","old_hash":"o"})").ok());
  EXPECT_FALSE(read_startup("\xEF\xBB\xBF" + text).ok());
}

// Key text is 64 hex digits in either case, with surrounding whitespace trimmed; the first byte
// comes from the first two digits. Empty text, 63 or 65 digits, or a non-hex digit all give the
// same message.
TEST(UpdateRecords, UpdateKeyText) {
  const std::string hex = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
  auto key = load_update_key(" " + hex + "\n");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ((*key)[0], 0x3d);
  EXPECT_TRUE(load_update_key("3D4017C3E843895A92B70AA74D1B7EBC9C982CCF2EC4968CC0CD55F12AF4660C").ok());
  for (std::string bad : {std::string(), hex.substr(1), hex + "0", hex.substr(0, 63) + "g"})
    EXPECT_EQ(load_update_key(bad).message(), "Chave de atualização inválida") << bad;
}

// Fields come out in declaration order, not sorted by name.
TEST(UpdateRecords, PageJsonKeepsDeclaredOrder) {
  EXPECT_EQ(dump_json(to_json(UpdateCheck{true, true, false, "0.2.13", "n"})),
            R"({"available":true,"published":true,"recovered":false,"version":"0.2.13","notes":"n"})");
  EXPECT_EQ(dump_json(to_json(UpdateProgress{"downloading", 10, 20})),
            R"({"stage":"downloading","received":10,"total":20})");
}

}  // namespace
}  // namespace kilu::update
