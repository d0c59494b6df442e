// How the platform spells program files and paths (for names and messages).
#pragma once

#include <string_view>

namespace kv::platform {

#ifdef _WIN32
inline constexpr std::string_view kExecutableSuffix = ".exe";
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr std::string_view kExecutableSuffix = "";
inline constexpr char kPathSeparator = '/';
#endif

}  // namespace kv::platform
