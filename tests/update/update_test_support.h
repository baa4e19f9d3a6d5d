// Shared pieces of the updater's tests: a temporary folder and small file helpers.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace kilu::update::testing {

class TempDir {
 public:
  // mkdtemp replaces XXXXXX in place and creates the folder with a unique name, failing rather
  // than reusing an existing one.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kilu-update-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // The error code keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ignored);
  }
  // Copying is forbidden so that two objects never remove the same folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A missing or unreadable file gives an empty string.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // Any earlier content is truncated; write errors are not reported to the caller.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kilu::update::testing
