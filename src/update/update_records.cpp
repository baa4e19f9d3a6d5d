/*
 * Binds the updater's records to the shared record reader and writer: each Record table lists a
 * struct's members for reading and writing JSON, and the Field arrays do the same for the
 * page-visible results, which are only written. Text readers all go through read_text, which
 * refuses a leading byte-order mark, parses one JSON value and hands it to the table's reader. The
 * update key loader works apart from the tables: it trims white space and turns exactly 64
 * hexadecimal digits into 32 bytes.
 */
#include "update/update_records.h"

#include "base/record.h"
#include "update/sentences.h"

namespace kilu::update {
namespace {

// Only the four white-space characters JSON allows; load_update_key adds vertical tab and form
// feed on top of these.
bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The updater's records take exactly their members: an unknown one fails the record.
constexpr auto kUnknown = UnknownKeys::refuse;

// The count in each Record must match its listed fields, and because unknown keys are refused, a
// member added to a struct without a line here would make every text carrying it fail to read.
const Record<Envelope, 2> kEnvelope{.name = "struct Envelope",
                                    .unknown_keys = kUnknown,
                                    .fields = {{
                                        KILU_RECORD_FIELD(Envelope, payload),
                                        KILU_RECORD_FIELD(Envelope, signature),
                                    }}};

const Record<Release, 6> kRelease{.name = "struct Release",
                                  .unknown_keys = kUnknown,
                                  .fields = {{
                                      KILU_RECORD_FIELD(Release, version),
                                      KILU_RECORD_FIELD(Release, target),
                                      KILU_RECORD_FIELD(Release, url),
                                      KILU_RECORD_FIELD(Release, size),
                                      KILU_RECORD_FIELD(Release, sha256),
                                      KILU_RECORD_FIELD(Release, notes),
                                  }}};

const Record<Startup, 5> kStartup{.name = "struct Startup",
                                  .unknown_keys = kUnknown,
                                  .fields = {{
                                      KILU_RECORD_FIELD(Startup, destination),
                                      KILU_RECORD_FIELD(Startup, version),
                                      KILU_RECORD_FIELD(Startup, new_hash),
                                      KILU_RECORD_FIELD(Startup, old_hash),
                                      KILU_RECORD_FIELD(Startup, nonce),
                                  }}};

// These results are only written, never read, so a plain Field array without a name or unknown-key
// rule is enough; the to_json overloads below use them.
const std::array<Field<UpdateCheck>, 5> kUpdateCheck{{
    KILU_WRITTEN_FIELD(UpdateCheck, available),
    KILU_WRITTEN_FIELD(UpdateCheck, published),
    KILU_WRITTEN_FIELD(UpdateCheck, recovered),
    KILU_WRITTEN_FIELD(UpdateCheck, version),
    KILU_WRITTEN_FIELD(UpdateCheck, notes),
}};

const std::array<Field<UpdateProgress>, 3> kUpdateProgress{{
    KILU_WRITTEN_FIELD(UpdateProgress, stage),
    KILU_WRITTEN_FIELD(UpdateProgress, received),
    KILU_WRITTEN_FIELD(UpdateProgress, total),
}};

// One JSON value with nothing but white space around it, read as the record.
template <class T, std::size_t N>
Result<T> read_text(std::string_view text, const Record<T, N>& record) {
  // Only white space may come before the value; the JSON reader would skip a byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) return Error("byte-order mark before the value");
  // A parse error is passed on unchanged; only a value that parses reaches the record's reader.
  auto parsed = parse_json(text);
  if (!parsed) return parsed.error();
  return record.read(*parsed);
}

}  // namespace

Result<Envelope> read_envelope(std::string_view text) {
  return read_text(text, kEnvelope);
}

std::string write_envelope(const Envelope& envelope) {
  return dump_json(kEnvelope.write(envelope));
}

Result<Release> read_release(std::string_view text) {
  return read_text(text, kRelease);
}

Result<Startup> read_startup(std::string_view text) {
  return read_text(text, kStartup);
}

std::string write_startup(const Startup& startup) {
  return dump_json(kStartup.write(startup));
}

Result<UpdateKey> load_update_key(std::string_view text) {
  // Trims both ends, so "  <64 digits>\n" keeps just the 64 digits.
  while (!text.empty() && (is_json_space(text.front()) || text.front() == '\v' || text.front() == '\f'))
    text.remove_prefix(1);
  while (!text.empty() && (is_json_space(text.back()) || text.back() == '\v' || text.back() == '\f'))
    text.remove_suffix(1);
  // Wrong length and bad digits give the same sentence, so the caller cannot tell them apart.
  const Error invalid(sentences::kUpdateKeyInvalid);
  // 64 digits make 32 bytes, the size of UpdateKey; checking the length first means a successful
  // from_hex always gives key.size() bytes for the loop below.
  if (text.size() != 64) return invalid;
  auto bytes = from_hex(text);
  if (!bytes) return invalid;
  UpdateKey key{};
  // Each char is cast on its own, so a byte stored as a negative char still lands as its 0 to 255
  // value.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>((*bytes)[i]);
  return key;
}

std::string hex_digest(const Sha256Digest& digest) {
  return to_hex(digest);
}

Json to_json(const UpdateCheck& check) {
  return write_fields(kUpdateCheck, check);
}

Json to_json(const UpdateProgress& progress) {
  return write_fields(kUpdateProgress, progress);
}

}  // namespace kilu::update
