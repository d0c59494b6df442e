// The browser backend's first frame: a window of the program's own, drawn
// with the system's own means, on the screen within a few tens of
// milliseconds of the start, while the browser itself still starts (a
// Chromium-family browser needs hundreds of milliseconds, seconds on a cold
// till, before its first window shows anything). It stands at the first
// window's place, shows one still drawing (the caller's: the splash as its
// page will look) and is closed once the browser's own window, which has the
// same look from its first frame on, is on the screen and has drawn there
// (it comes in beneath the frame where the system would show it blank until
// then: see hand_over_to()).
//
//   first_frame_x11.cpp    POSIX: an X11 window (Xlib; the drawing with
//                          cairo and pango), every library loaded by name
//                          when a frame is shown, so a headless run never
//                          loads one. No X display (or a library missing):
//                          an error, and the start goes on without it.
//   first_frame_win32.cpp  Windows: a Win32 window painted with GDI (text
//                          through the system's shaping, so Arabic joins and
//                          runs right to left).
//
// Guarantees:
// - show() returns once the window exists (made and asked onto the screen),
//   not necessarily painted; the window lives on a thread of its own that
//   makes it, paints it (again whenever the system asks) and serves its
//   messages, so it never waits for the caller's thread, nor the caller for
//   it.
// - The window takes no input: a close request on it (its close button,
//   Alt+F4) is refused; it is only ever closed by close() or destruction.
//   It never takes the keyboard focus from a window the user works in.
// - close() takes it off the screen and ends its thread; from any thread,
//   once or more; the destructor closes.
// - Nothing here logs: errors are returned as text for the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/drawing.h"
#include "platform/webview.h"

namespace kv::platform::webview::browser {

struct FirstFrameOptions {
  std::string title{};
  // X11: WM_CLASS (instance and class); Windows: the window class's name.
  // Empty: "kestavion-first-frame".
  std::string window_class{};
  // Where the browser puts its first window, in the same units as the
  // browser's window bounds (the desktop's logical pixels): the whole
  // window, its frame included where it has one.
  Rect where{};
  // Set: only `where`'s size counts, and the window goes where the browser
  // puts a window of that size: place_in_work_area(size, the screen's work
  // area, *centered_in_work_area) (platform/webview.h), the work area as
  // the system tells it (X11: the desktop's _NET_WORKAREA, else the whole
  // screen; Windows: the primary monitor's). The caller cannot know it
  // before the browser is up.
  std::optional<bool> centered_in_work_area{};
  // As the browser's window will be: then the whole work area where the
  // desktop maximises windows (X11: a window manager runs; without one the
  // browser's window stays at its normal place, and so does the frame).
  bool maximized = false;
  bool decorated = true;  // a title bar and borders, as the browser's window
  // Drawn over the window's content area, scaled to it.
  drawing::Drawing drawing{};
  // Set: asked instead (on the window's own thread, once) for the drawing
  // at the content area's size, which only the window knows where it is
  // placed in the work area (a size that does not fit there is fitted).
  std::function<drawing::Drawing(Size)> drawing_for{};
  // PNG file contents at the sizes there are (as WindowOptions::icon_png and
  // more_icon_pngs); empty: the system's default icon.
  std::vector<std::string> icon_pngs{};
  // Runs once, on the window's own thread, as soon as the drawing's first
  // paint has reached the screen (the moment painted() turns true); it
  // must return at once and must not call back into the frame.
  std::function<void()> on_painted{};
};

class FirstFrame {
 public:
  virtual ~FirstFrame() = default;
  // Whether the drawing has been painted on the screen at least once.
  virtual bool painted() const = 0;
  virtual void close() = 0;
  // Before the windows of process `pid` (the browser's) come on the screen
  // where the frame is: where the system would first fill such a window
  // with its background colour until it has drawn itself (X11 without a
  // compositor), they come in beneath the frame, and once it is closed they
  // show its picture until they have drawn themselves, so the handover
  // shows no blank frame. Any thread; does nothing where the system keeps
  // every window's picture (Windows).
  virtual void hand_over_to(std::uint32_t pid) { (void)pid; }
  // The system's handle of the window (X11: its window id; Windows: its
  // HWND) for tests and for stacking the browser's window above it; 0 once
  // closed.
  virtual std::uintptr_t native_handle() const = 0;
};

std::expected<std::unique_ptr<FirstFrame>, std::string> show_first_frame(FirstFrameOptions options);

}  // namespace kv::platform::webview::browser
