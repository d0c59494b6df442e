// Which family of system this program runs on. The few rules that differ by
// system (program names, how paths compare) take it as a parameter, so that
// tests can check each system's form on any machine; everything else asks
// this_os(), the one place the build's system is named.
#pragma once

#include <string_view>

namespace kv::platform {

enum class OsFamily { posix, windows };

// The system this build runs on.
constexpr OsFamily this_os() {
#ifdef _WIN32
  return OsFamily::windows;
#else
  return OsFamily::posix;
#endif
}

// ".exe" on Windows, nothing elsewhere.
constexpr std::string_view executable_suffix(OsFamily os) { return os == OsFamily::windows ? ".exe" : ""; }

// The separator of a path's parts as the system writes it.
constexpr char path_separator(OsFamily os) { return os == OsFamily::windows ? '\\' : '/'; }

}  // namespace kv::platform
