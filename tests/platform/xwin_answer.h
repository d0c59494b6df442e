// What tests/desktop/xwin.py (KV_XWIN) prints for `args` on this display,
// without its last line end; "" when it prints nothing or cannot run.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kv::test {

inline std::string xwin(const std::vector<std::string>& args) {
  const auto quoted = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  std::string command = "python3 " + quoted(KV_XWIN);
  for (const auto& a : args) command += " " + quoted(a);
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace kv::test
