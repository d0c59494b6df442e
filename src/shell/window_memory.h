// The main window's size and maximised state, remembered across starts for
// each user: one line in a small file of the per-user webview folder,
// "WIDTH HEIGHT MAXIMISED" (MAXIMISED 0 or 1). Pure rules; the desktop
// shell reads the file at start and writes it when the main window closes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/window_attributes.h"

namespace kv {

inline constexpr const char* kWindowMemoryFile = "window-size";

struct WindowMemory {
  int width = 0;  // the size the window returns to when it is not maximised
  int height = 0;
  bool maximized = false;
  friend bool operator==(const WindowMemory&, const WindowMemory&) = default;
};

// nullopt for anything but one line of two sizes (1..100000) and 0 or 1.
std::optional<WindowMemory> parse_window_memory(std::string_view text);
std::string window_memory_text(const WindowMemory& memory);

// What to remember of a window that closes: its un-maximised size (never
// below the attributes' minimum) and whether it was maximised.
WindowMemory remember_window(const WindowAttributes& a, int restore_width, int restore_height, bool maximized);

// The attributes a window opens with when `memory` was kept: its size (not
// below the minimum) and maximised state; the rest stays. The window
// facility then fits the size to the screen's work area.
WindowAttributes with_memory(WindowAttributes a, const std::optional<WindowMemory>& memory);

}  // namespace kv
