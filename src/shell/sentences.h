// The shell's sentences for the page: a call that is refused, unknown or left unanswered, and the
// set-up failure on standard error. Each is written here once.
#pragma once

#include <string>
#include <string_view>

namespace kilu::shell::sentences {

inline std::string command_not_allowed(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}
inline std::string command_not_found(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}
inline std::string command_not_answered(std::string_view command) {
  return "Command " + std::string(command) + " was not answered";
}
inline constexpr char kSetupFailed[] = "Failed to setup app";

}  // namespace kilu::shell::sentences
