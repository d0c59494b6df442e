/*
 * Turns a window's size and maximised state into one line of text and back, and applies them to
 * window attributes. Parsing refuses any deviation, and without a memory the attributes stay as
 * they are. The minimum size is enforced both on saving and on restoring, because parsing alone
 * accepts smaller sizes.
 */
#include "shell/window_memory.h"

#include <algorithm>
#include <charconv>

namespace kv {

namespace {

constexpr int kLargest = 100000;

// Takes one number off the front of the view, so that calls in a row read successive fields. A
// number too large for int fails as well.
std::optional<int> number(std::string_view& text) {
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

}  // namespace

std::optional<WindowMemory> parse_window_memory(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (text.find('\n') != std::string_view::npos || text.starts_with(' ') || text.ends_with(' ')) return std::nullopt;
  auto width = number(text);
  auto height = number(text);
  auto maximized = number(text);
  // Text left over means extra fields or characters: "1366 768 1 5" leaves " 5" and is refused.
  if (!width || !height || !maximized || !text.empty()) return std::nullopt;
  if (*width < 1 || *width > kLargest || *height < 1 || *height > kLargest) return std::nullopt;
  if (*maximized != 0 && *maximized != 1) return std::nullopt;
  return WindowMemory{*width, *height, *maximized == 1};
}

std::string window_memory_text(const WindowMemory& memory) {
  return std::to_string(memory.width) + " " + std::to_string(memory.height) + " " + (memory.maximized ? "1" : "0") +
         "\n";
}

WindowMemory remember_window(const WindowAttributes& a, int restore_width, int restore_height, bool maximized) {
  // With a minimum width of 1024, a restore width of 800 is kept as 1024. The minimum must not
  // exceed kLargest, as std::clamp requires.
  return WindowMemory{std::clamp(restore_width, a.min_width, kLargest), std::clamp(restore_height, a.min_height, kLargest),
                      maximized};
}

WindowAttributes with_memory(WindowAttributes a, const std::optional<WindowMemory>& memory) {
  if (!memory) return a;
  a.width = std::max(memory->width, a.min_width);
  a.height = std::max(memory->height, a.min_height);
  a.maximized = memory->maximized;
  return a;
}

}  // namespace kv
