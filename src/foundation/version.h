// The program's version, as --version, the splash page, the diagnosis and
// the discovery replies give it.
#pragma once

namespace kv {

inline constexpr const char* kProductVersion = "1.1.0";

}  // namespace kv
