// File helpers every subsystem shares: whole-file reads with a size limit and crash-safe writes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kilu {

// Writes `bytes` to `path` so that a reader sees either the old or the new file, never a part:
// a unique temporary file in the same folder, flushed, renamed over `path`, then the folder
// flushed. `mode` is the new file's permission bits. The error text is the system's message.
// The temporary file is named `<file name>.<12 random letters or digits>.tmp` and locked (flock)
// while it is in use; temporaries of the same file left by a killed write are removed first.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

// Removes the temporaries of `path` that a killed write_file_atomic left behind; one that a write
// is still using (it holds the lock) is left alone. Errors are ignored.
void remove_stale_temporaries(const std::filesystem::path& path);

enum class ReadFailure {
  missing,      // no such file
  not_regular,  // a folder, FIFO, device or socket
  too_large,    // more than the limit
  io,           // anything else
};

struct ReadError {
  ReadFailure kind;
  std::string detail;   // the system's message
  bool opened = false;  // the file was opened: the failure came while reading it
};

// Reads a regular file whole, at most `limit` bytes. It never reads more than one byte past the
// limit, and never opens anything but a regular file, so a FIFO or a huge file cannot stall it.
// Symbolic links are followed.
struct ReadResult {
  std::optional<std::string> bytes;
  std::optional<ReadError> error;
  bool ok() const { return bytes.has_value(); }
};
ReadResult read_file_limited(const std::filesystem::path& path, std::size_t limit);

// Creates `dir` and its missing parents with mode 0700.
Status create_private_dirs(const std::filesystem::path& dir);

// Flushes a folder's entries to disk (after a rename or removal inside it).
Status sync_directory(const std::filesystem::path& dir);

// The system's text for an errno value.
std::string system_error_text(int error_number);

}  // namespace kilu
