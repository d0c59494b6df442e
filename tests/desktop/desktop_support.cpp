/*
 * Answers what the desktop tests ask of the machine by reading the environment or running a child
 * process, whose captured text is then split into lines.
 */
#include "desktop_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "platform/process.h"

namespace kv::test {

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  // A DISPLAY set to nothing counts as no display.
  return d && *d;
}

bool have_chromium() {
  platform::LaunchOptions lo;
  // Needs a shell, since "command -v" is a shell builtin.
  auto r = platform::run("sh", {"-c", "command -v chromium"}, lo);
  return r && r->exit_code == 0;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  // "a\n\nb" gives {"a", "b"}: the last line needs no newline.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::string xwin(const std::vector<std::string>& args) {
  platform::LaunchOptions lo;
  lo.stdout_to = platform::OutputTo::capture;
  lo.stderr_to = platform::OutputTo::capture;
  std::vector<std::string> all{KV_XWIN};
  all.insert(all.end(), args.begin(), args.end());
  auto r = platform::run("python3", all, lo);
  if (!r || r->exit_code != 0) {
    // Non-fatal, so the caller runs on with an empty answer, which lines_of turns into an empty
    // list; r->err exists only if the launch itself succeeded.
    ADD_FAILURE() << "xwin.py failed: " << (r ? r->err : r.error());
    return {};
  }
  return r->out;
}

}  // namespace kv::test
