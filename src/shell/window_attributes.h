// The two windows of the desktop program and what they look like when they
// are created. Plain data; the desktop shell turns it into real windows.
#pragma once

#include <cstdint>
#include <string>

namespace kv {

inline constexpr const char* kSplashLabel = "splash";
inline constexpr const char* kMainLabel = "main";

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct WindowAttributes {
  std::string label;
  std::string title = "Kestavion";
  int width = 1366;  // inner size, also the size an un-maximised window returns to
  int height = 768;
  int min_width = 1024;
  int min_height = 600;
  bool visible = true;
  bool maximized = true;
  bool centered = true;
  bool resizable = true;
  bool decorated = true;
  // The shell's own handling of files dropped on the webview: off, so a drop
  // reaches the page as ordinary HTML drag and drop.
  bool shell_drop_handling = false;
  Rgb background;  // opaque, window and webview alike
  std::string init_script;
  // Page loads hand over from the splash window (main only).
  bool hands_over_on_load = false;
};

// Runs in every page of the splash window: no context menu; an unhandled
// rejection whose reason's message contains "Failed to fetch" reloads the
// page after 2000 ms.
std::string splash_init_script();
// Runs in every page of the main window: no context menu; the page
// background is #f5f7fa at once and again when the document is parsed (the
// body's only when it has no inline background of its own).
std::string main_init_script();

WindowAttributes splash_window_attributes();
WindowAttributes main_window_attributes();

}  // namespace kv
