// Which family of system this program runs on. The few rules that differ by
// system (program names, how paths compare) take it as a parameter, so that
// tests can check each system's form on any machine.
#pragma once

#include <string_view>

namespace kv::platform {

enum class OsFamily { posix, windows };

// The system this build runs on.
OsFamily this_os();

// ".exe" on Windows, nothing elsewhere.
inline std::string_view executable_suffix(OsFamily os) { return os == OsFamily::windows ? ".exe" : ""; }

}  // namespace kv::platform
