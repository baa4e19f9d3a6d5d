// The process side of the game test on Linux, from /proc.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

namespace kilu::overlay {

// The process's executable (the target of /proc/PID/exe), or none.
std::optional<std::string> proc_image_path(std::uint32_t pid);
// The Unity signature: beside the executable a file "UnityPlayer.dll" (or, on Linux,
// "UnityPlayer.so") and a folder named after the executable's stem followed by "_Data", both
// with the real case of the path.
bool unity_signature_at(const std::string& path);
// Whether one of the first 512 modules mapped by the process (/proc/PID/maps) is a graphics
// module.
bool proc_loaded_graphics_module(std::uint32_t pid);
// The same walk over the text of a maps file: its mapped files' names, up to 512 distinct ones.
bool graphics_module_in_maps(std::istream& maps);

}  // namespace kilu::overlay
