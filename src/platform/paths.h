// How the platform spells program files and paths (for names and messages).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kv::platform {

#ifdef _WIN32
inline constexpr std::string_view kExecutableSuffix = ".exe";
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr std::string_view kExecutableSuffix = "";
inline constexpr char kPathSeparator = '/';
#endif

// A path from UTF-8 text. A path built from a plain std::string reads it in
// the C library's narrow encoding on Windows, which is not UTF-8: every path
// made from text (environment variables, settings, arguments) goes through
// here.
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace kv::platform
