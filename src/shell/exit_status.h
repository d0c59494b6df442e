// How a run of the program ends: its exit statuses, and what it tells
// whoever started it on the way out.
#pragma once

#include <string>

#include "foundation/install_layout.h"

namespace kv {

// Exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitAlreadyRunning = 3;
// A step that only an administrator may take was run without those rights.
inline constexpr int kExitNeedsAdministrator = 4;

// One line on standard output (say) or standard error (complain), flushed at
// once: what a one-shot command tells the person who typed it.
void say(const std::string& text);
void complain(const std::string& text);

struct AlreadyRunning;
// Says that another instance owns the installation (console and Server log),
// before the program ends with kExitAlreadyRunning.
void report_already_running(const Path& install_root, const AlreadyRunning& r);

}  // namespace kv
