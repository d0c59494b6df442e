// The one rule for where a tar entry may be written, the same on every system.
#include "platform/tar_extract.h"

namespace kv::platform {

namespace {
bool is_separator(char c) { return c == '/' || c == '\\'; }
}  // namespace

std::optional<std::string> safe_entry_path(std::string_view name) {
  if (name.empty() || is_separator(name.front())) return std::nullopt;
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t j = i;
    while (j < name.size() && !is_separator(name[j])) ++j;
    const std::string_view part = name.substr(i, j - i);
    // ".." climbs out; a ':' names a drive ("C:x") or a data stream
    // ("file:stream") on Windows.
    if (part == ".." || part.find(':') != std::string_view::npos) return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out.append(part);
    }
    i = j + 1;
  }
  return out;
}

}  // namespace kv::platform
