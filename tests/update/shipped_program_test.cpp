// The executable as built is the one that ships: small enough for the update helper, which copies,
// backs up and hashes it within kMaxUpdateFileBytes, with its debug information kept apart in the
// file its debug link names.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "update/update_files.h"

namespace kilu::update {
namespace {

namespace fs = std::filesystem;

struct Section {
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

constexpr std::uint32_t kNoBits = 8;  // SHT_NOBITS: the section takes no room in the file

template <class T>
T read_at(std::ifstream& file, std::uint64_t offset) {
  T value{};
  file.seekg(static_cast<std::streamoff>(offset));
  file.read(reinterpret_cast<char*>(&value), sizeof value);
  return value;
}

std::string read_bytes(std::ifstream& file, std::uint64_t offset, std::uint64_t size) {
  std::string bytes(size, '\0');
  file.seekg(static_cast<std::streamoff>(offset));
  file.read(bytes.data(), static_cast<std::streamsize>(size));
  return file ? bytes : std::string();
}

// The sections of a 64-bit little-endian ELF file by name; nullopt when it is not one.
std::optional<std::map<std::string, Section>> elf_sections(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (read_bytes(file, 0, 6) != std::string("\x7f"
                                            "ELF\x02\x01"))
    return std::nullopt;
  const auto table = read_at<std::uint64_t>(file, 0x28);
  const auto entry_size = read_at<std::uint16_t>(file, 0x3A);
  const auto count = read_at<std::uint16_t>(file, 0x3C);
  const auto names_index = read_at<std::uint16_t>(file, 0x3E);
  if (!file || entry_size < 0x28 || names_index >= count) return std::nullopt;
  auto header = [&](std::uint16_t index) {
    const std::uint64_t at = table + std::uint64_t{index} * entry_size;
    return std::pair(read_at<std::uint32_t>(file, at),
                     Section{read_at<std::uint32_t>(file, at + 4), read_at<std::uint64_t>(file, at + 0x18),
                             read_at<std::uint64_t>(file, at + 0x20)});
  };
  const Section names = header(names_index).second;
  const std::string name_bytes = read_bytes(file, names.offset, names.size);
  std::map<std::string, Section> sections;
  for (std::uint16_t i = 0; i < count; ++i) {
    auto [name_at, section] = header(i);
    if (name_at >= name_bytes.size()) return std::nullopt;
    sections[std::string(name_bytes.c_str() + name_at)] = section;
  }
  if (!file) return std::nullopt;
  return sections;
}

TEST(ShippedProgram, FitsTheUpdateHelperWithRoomToGrow) {
  const std::uintmax_t size = fs::file_size(KILU_PROGRAM);
  EXPECT_LE(size, kMaxUpdateFileBytes / 4 * 3)
      << "the executable takes " << size << " bytes of the update helper's " << kMaxUpdateFileBytes;
}

TEST(ShippedProgram, KeepsItsDebugInformationInTheFileItsDebugLinkNames) {
  const fs::path program = KILU_PROGRAM;
  auto sections = elf_sections(program);
  ASSERT_TRUE(sections.has_value());
  EXPECT_FALSE(sections->contains(".debug_info"));
  EXPECT_TRUE(sections->contains(".symtab")) << "stack traces need the function names";
  ASSERT_TRUE(sections->contains(".gnu_debuglink"));

  // The link holds the debug file's name, NUL-terminated, then its CRC.
  std::ifstream file(program, std::ios::binary);
  const Section link = sections->at(".gnu_debuglink");
  const std::string name = read_bytes(file, link.offset, link.size).c_str();
  EXPECT_EQ(name, program.filename().string() + ".debug");

  auto debug_sections = elf_sections(program.parent_path() / name);
  ASSERT_TRUE(debug_sections.has_value()) << "no debug file " << name << " beside the executable";
  ASSERT_TRUE(debug_sections->contains(".debug_info"));
  EXPECT_NE(debug_sections->at(".debug_info").type, kNoBits);
  EXPECT_GT(debug_sections->at(".debug_info").size, 0u);
}

}  // namespace
}  // namespace kilu::update
