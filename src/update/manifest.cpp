/*
 * Checks signed update manifests and downloaded executables, and orders version strings.
 * verify_update_manifest runs in a fixed order: size caps, signature decoding, key validity and
 * Ed25519 verification over the exact payload bytes. Only then does it parse the release and check
 * its target, URL origin and path, size range, digest form and notes length, before comparing its
 * version with the running one. verify_download later checks downloaded bytes against the Release
 * obtained this way, and compare_build breaks ties between equal semantic versions by their build
 * metadata.
 */
#include "update/manifest.h"

#include <span>

#include "base/version.h"
#include "update/release_url.h"
#include "update/sentences.h"

namespace kilu::update {
namespace {

constexpr std::uint64_t kMinSize = 1024;
// 134217728 is 128 × 1024 × 1024, so release sizes run from 1 KiB to 128 MiB inclusive.
constexpr std::uint64_t kMaxSize = 134217728;
// Counted in bytes of the notes string, not in characters.
constexpr std::size_t kMaxNotesBytes = 2000;

// Everything after the first '+', so "1.2.0+b.7" gives "b.7"; no '+' and a trailing '+' both give
// an empty view and compare as equal.
std::string_view build_metadata(std::string_view version) {
  auto plus = version.find('+');
  return plus == std::string_view::npos ? std::string_view() : version.substr(plus + 1);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Dot-separated identifiers: numbers by value (leading zeros allowed in build metadata), numbers
// before words, words by bytes, a shorter list before a longer one it begins.
int compare_build(std::string_view a, std::string_view b) {
  // Empty metadata sorts before any present metadata, so "1.0.0" ranks below "1.0.0+1".
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
  while (true) {
    auto da = a.find('.');
    auto db = b.find('.');
    std::string_view x = a.substr(0, da), y = b.substr(0, db);
    const bool xn = all_digits(x), yn = all_digits(y);
    int c = 0;
    if (xn && yn) {
      while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
      while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
      // After leading zeros are stripped, a shorter digit run is a smaller number, so the length
      // decides first and the bytes break ties, with no integer conversion that could overflow;
      // "007" against "10" compares "7" with "10" and gives -1.
      c = x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : x.compare(y);
    } else if (xn != yn) {
      c = xn ? -1 : 1;
    } else {
      c = x.compare(y);
    }
    if (c != 0) return c < 0 ? -1 : 1;
    // When one list ends, the shorter list sorts first, so "a.b" against "a.b.c" gives -1.
    if (da == std::string_view::npos || db == std::string_view::npos)
      return da == db ? 0 : (da == std::string_view::npos ? -1 : 1);
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

bool is_lower_hex(std::string_view text) {
  // Exactly 64 characters, the length of a SHA-256 digest in hex; upper-case letters are refused.
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string release_path(std::string_view version, std::string_view target) {
  std::string path = "/assets/kilu-share-";
  path += version;
  path += '-';
  path += target;
  return path;
}

Status verify_download(std::string_view bytes, const Release& release) {
  // The || tests the size first, so a download of the wrong size is never hashed.
  if (bytes.size() != release.size || hex_digest(sha256(bytes)) != release.sha256)
    return Error(sentences::kDownloadMismatch);
  // ELF64 header: magic, 64-bit class, little-endian data, version 1, an executable or
  // position-independent executable type, machine x86-64.
  auto u16 = [&](std::size_t at) {
    // Reads a little-endian 16-bit field; the size check earlier in the && chain runs first, so
    // offsets 16 to 19 are always in range.
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8);
  };
  constexpr unsigned kExec = 2, kDyn = 3, kX86_64 = 62;
  const bool elf = bytes.size() >= 64 &&
                   bytes.substr(0, 4) ==
                       "\x7f"
                       "ELF" &&
                   bytes[4] == 2 && bytes[5] == 1 && bytes[6] == 1 && (u16(16) == kExec || u16(16) == kDyn) &&
                   u16(18) == kX86_64;
  if (!elf) return Error(sentences::kExecutableInvalid);
  return {};
}

Result<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_semver(a);
  auto vb = parse_semver(b);
  if (!va || !vb) return Error("invalid version");
  if (int c = compare_semver(*va, *vb)) return c;
  // Build metadata is consulted only when the semantic versions have equal precedence.
  return compare_build(build_metadata(a), build_metadata(b));
}

Result<VerifiedManifest> verify_update_manifest(const Envelope& envelope, const UpdateKey& key,
                                                const ReleaseRules& rules) {
  // The caps are checked before any decoding or verification, so oversized input is not processed
  // further.
  if (envelope.payload.size() > kMaxPayloadBytes || envelope.signature.size() > kMaxSignatureChars)
    return Error(sentences::kManifestTooLarge);
  auto signature = base64_decode(envelope.signature);
  if (!signature) return Error(sentences::kSignatureInvalid);
  if (!ed25519_point_is_valid(std::span<const std::uint8_t, 32>(key))) return Error(sentences::kKeyInvalid);
  if (signature->size() != 64) return Error(sentences::kSignatureInvalid);
  // read_release runs only after this succeeds, so fields are parsed only from bytes the key
  // signed.
  if (!ed25519_verify(key, bytes_of(*signature), envelope.payload)) return Error(sentences::kNotSignedByKilu);

  auto release = read_release(envelope.payload);
  if (!release) return Error(sentences::kManifestInvalid);
  auto version = parse_semver(release->version);
  if (!version) return Error(sentences::kVersionInvalid);
  auto running = parse_semver(rules.running_version);
  if (!running) return Error(sentences::kRunningVersionInvalid);
  auto url = parse_absolute_url(release->url);
  if (!url) return Error(sentences::kAddressInvalid);

  // The path must match release_path exactly: version "1.4.0" with target "linux-x64" gives
  // "/assets/kilu-share-1.4.0-linux-x64", and any query or fragment, even an empty one, is
  // refused.
  const bool valid = release->target == rules.target && is_trusted_origin(*url, rules.service_origin) &&
                     url->path == release_path(release->version, rules.target) && !url->has_query &&
                     !url->has_fragment && release->size >= kMinSize && release->size <= kMaxSize &&
                     is_lower_hex(release->sha256) && release->notes.size() <= kMaxNotesBytes;
  if (!valid) return Error(sentences::kReleaseDataInvalid);

  int order = compare_semver(*version, *running);
  if (order == 0)
    order = compare_build(build_metadata(release->version), build_metadata(rules.running_version));
  // An equal version and build gives Verdict::not_newer rather than an error; only a lower one is
  // refused.
  if (order < 0) return Error(sentences::kOlderVersionRefused);
  return VerifiedManifest{order == 0 ? Verdict::not_newer : Verdict::newer, std::move(*release)};
}

}  // namespace kilu::update
