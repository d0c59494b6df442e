// How the platform spells program files and paths (for names and messages).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/os.h"

namespace kv::platform {

inline constexpr std::string_view kExecutableSuffix = executable_suffix(this_os());
inline constexpr char kPathSeparator = path_separator(this_os());

// A path from UTF-8 text. A path built from a plain std::string reads it in
// the C library's narrow encoding on Windows, which is not UTF-8: every path
// made from text (environment variables, settings, arguments) goes through
// here.
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace kv::platform
