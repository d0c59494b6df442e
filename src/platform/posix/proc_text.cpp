/*
 * Picks facts out of /proc text that the caller has already read, keeping no state between calls.
 * Table lines that are too short or have no port are skipped, not reported.
 */
#include "platform/posix/proc_text.h"

#include <cstdlib>

namespace kv::platform::posix {

std::vector<std::string> split_cmdline(std::string_view text) {
  std::vector<std::string> args;
  std::string arg;
  for (char c : text) {
    if (c == '\0') {
      // Empty arguments count: "a", NUL, NUL, "b" gives three, the middle one empty.
      args.push_back(std::move(arg));
      arg.clear();
    } else {
      arg.push_back(c);
    }
  }
  if (!arg.empty()) args.push_back(std::move(arg));
  return args;
}

std::vector<std::string> listening_socket_links(std::string_view table, std::uint16_t port) {
  std::vector<std::string> links;
  // Without a line break there is no row after the header, and the loop never runs.
  std::size_t pos = table.find('\n');  // header
  while (pos != std::string_view::npos && pos + 1 < table.size()) {
    const std::size_t next = table.find('\n', pos + 1);
    const std::string_view line =
        table.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    pos = next;
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::vector<std::string_view> f;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j;
    }
    // The inode is the tenth field, f[9], so shorter lines cannot be used.
    if (f.size() < 10 || f[3] != "0A") continue;  // 0A: LISTEN
    const auto colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string port_hex(f[1].substr(colon + 1));
    // The port is in hexadecimal: an address ending in ":1F90" matches port 8080.
    if (std::strtoul(port_hex.c_str(), nullptr, 16) != port) continue;
    links.push_back("socket:[" + std::string(f[9]) + "]");
  }
  return links;
}

bool stat_shows_zombie(std::string_view stat) {
  // "<pid> (<name>) <state> ...": the name may hold anything, ')' included.
  const auto close = stat.rfind(')');
  // Searching from the end handles "7 (a) b) Z 1": the last ')' is followed by a space, then the
  // state.
  return close != std::string_view::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace kv::platform::posix
