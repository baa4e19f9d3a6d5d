// Executable names in the form the exclusion and game rules use: the Windows program's file names.
// A Linux executable's file name is normalised into that form, so both the audio exclusions and
// the game test read one shape of name.
#pragma once

#include <string>
#include <string_view>

namespace kilu {

// The file name of a Linux executable as the rules read it: invalid UTF-8 replaced by U+FFFD,
// A to Z lowered, with ".exe" appended ("Game" becomes "game.exe").
std::string normalise_exe_name(std::string_view linux_name);

}  // namespace kilu
