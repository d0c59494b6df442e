// What the desktop tests share: whether windows can open here, and
// tests/desktop/xwin.py, which lists, closes, focuses and reads the display's
// windows through libX11.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kv::test {

// The two window backends every desktop case runs on.
enum class Backend { gtk, browser };
inline std::string name_of(Backend b) { return b == Backend::gtk ? "gtk" : "browser"; }
// Names the backend in GoogleTest's output (GetParam() = gtk).
inline void PrintTo(Backend b, std::ostream* os) { *os << name_of(b); }

bool have_display();
bool have_chromium();
// The non-empty lines of `text` (xwin.py's answers are one item a line).
std::vector<std::string> lines_of(const std::string& text);
// Runs xwin.py with `args`; its standard output, or a test failure and "".
std::string xwin(const std::vector<std::string>& args);

}  // namespace kv::test
