// The updater's records: the signed manifest (`Envelope`), the release it signs (`Release`), the
// hand-over record of the helper (`Startup`) and the page-visible results. Readers accept a JSON
// object with exactly the record's members, or an array of the values in declared order, with
// nothing but white space around it (a byte-order mark is refused).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/json.h"
#include "base/result.h"

namespace kilu::update {

inline constexpr std::size_t kMaxPayloadBytes = 65536;
inline constexpr std::size_t kMaxSignatureChars = 128;
inline constexpr std::size_t kMaxStartupBytes = 8192;

struct Envelope {
  std::string payload;
  std::string signature;
  bool operator==(const Envelope&) const = default;
};

struct Release {
  std::string version;
  std::string target;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  std::string notes;
};

struct Startup {
  std::string destination;
  std::string version;
  std::string new_hash;
  std::string old_hash;
  std::string nonce;
};

// The result of `desktop_update_check`.
struct UpdateCheck {
  bool available = false;
  bool published = false;
  bool recovered = false;
  std::string version;
  std::string notes;
};

// The detail of `kilu:desktop-update-progress`.
struct UpdateProgress {
  std::string stage;  // "downloading", "verifying", "preparing" or "restarting"
  std::uint64_t received = 0;
  std::uint64_t total = 0;
};

using UpdateKey = std::array<std::uint8_t, 32>;

// Reader errors are technical; callers map them to their own sentence.
Result<Envelope> read_envelope(std::string_view text);
std::string write_envelope(const Envelope& envelope);
Result<Release> read_release(std::string_view text);
Result<Startup> read_startup(std::string_view text);
std::string write_startup(const Startup& startup);

// 64 hexadecimal digits (either case) with surrounding white space; else
// "Chave de atualização inválida".
Result<UpdateKey> load_update_key(std::string_view text);

// Lower-case hexadecimal text of a digest, 64 characters.
std::string hex_digest(const Sha256Digest& digest);

Json to_json(const UpdateCheck& check);
Json to_json(const UpdateProgress& progress);

}  // namespace kilu::update
