// The portable parts and pure rules beside the per-system layers
// (os_posix.cpp, os_win32.cpp).
#include "platform/browser/os.h"
#include "platform/hash.h"

#include <utility>

namespace kv::platform::webview::browser {

// (close_child_ends is per system.)
ChildPipes::ChildPipes(ChildPipes&& o) noexcept { *this = std::move(o); }

ChildPipes& ChildPipes::operator=(ChildPipes&& o) noexcept {
  if (this != &o) {
    close_child_ends();
    ours = std::move(o.ours);
    child_read = std::exchange(o.child_read, -1);
    child_write = std::exchange(o.child_write, -1);
  }
  return *this;
}

ChildPipes::~ChildPipes() { close_child_ends(); }

std::vector<std::string> pipe_switches(PipeConvention convention, std::intptr_t child_read,
                                       std::intptr_t child_write) {
  std::vector<std::string> out{"--remote-debugging-pipe"};
  if (convention == PipeConvention::handle_values) {
    out.push_back("--remote-debugging-io-pipes=" + std::to_string(child_read) + "," + std::to_string(child_write));
  }
  return out;
}

std::uint64_t guard_hash(std::string_view text) { return platform::fnv1a64(text); }

bool is_absolute_uri(std::string_view uri) {
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0 || !letter(uri[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = uri[i];
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::uint32_t waiting_window_ex_style(std::uint32_t ex_style) {
  constexpr std::uint32_t tool_window = 0x00000080u;  // WS_EX_TOOLWINDOW
  constexpr std::uint32_t app_window = 0x00040000u;   // WS_EX_APPWINDOW
  return (ex_style | tool_window) & ~app_window;
}

bool waits_off_screen(int left, int top, int off_screen) {
  // Far beyond any screen, as only our placement puts it.
  return left <= off_screen / 2 && top <= off_screen / 2;
}

}  // namespace kv::platform::webview::browser
