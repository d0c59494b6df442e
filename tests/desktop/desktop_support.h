// What the desktop tests share: whether windows can open here, and
// tests/desktop/xwin.py, which lists, closes, focuses and reads the display's
// windows through libX11.
#pragma once

#include <string>
#include <vector>

namespace kv::test {

bool have_display();
bool have_chromium();
// The non-empty lines of `text` (xwin.py's answers are one item a line).
std::vector<std::string> lines_of(const std::string& text);
// Runs xwin.py with `args`; its standard output, or a test failure and "".
std::string xwin(const std::vector<std::string>& args);

}  // namespace kv::test
