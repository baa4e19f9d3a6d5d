// File operations of the updater: hashing, deletion by hash, the names beside the executable.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kilu::update {

inline constexpr std::uint64_t kMaxUpdateFileBytes = 134217728;

// Lower-case hexadecimal SHA-256 of a file read in 64 KiB blocks. "Arquivo indisponível" when it
// cannot be opened or read, "Arquivo inválido" above 128 MiB.
Result<std::string> hash_file_sha256(const std::filesystem::path& path);

// Deletes `path` only when its SHA-256 is exactly `hash`; reports nothing.
void remove_if_hash_matches(const std::filesystem::path& path, std::string_view hash);

// `path` with its last extension replaced by `extension` (appended after a dot when it has none):
// kilu-vazaz -> kilu-vazaz.next, app.bin -> app.next.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

// Writes a whole file under its own name (created or truncated, then flushed).
Status write_file_synced(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// Moves `from` to `to`, replacing it, and flushes the folder.
Status rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// The permission bits of a file, or `fallback` when it cannot be examined.
unsigned file_mode(const std::filesystem::path& path, unsigned fallback);

// Deletes a file; a missing file is no error.
void remove_quietly(const std::filesystem::path& path);

}  // namespace kilu::update
