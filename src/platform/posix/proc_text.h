// The process table's rules for Linux's /proc texts, as functions without
// side effects, so that tests can check them case by case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform::posix {

// The arguments in /proc/<pid>/cmdline: each ended by a NUL (the last one
// may lack it).
std::vector<std::string> split_cmdline(std::string_view text);

// The link texts ("socket:[<inode>]") of the sockets in one /proc/net/tcp or
// /proc/net/tcp6 table that listen on `port`.
std::vector<std::string> listening_socket_links(std::string_view table, std::uint16_t port);

// Whether /proc/<pid>/stat shows a zombie: a process that has ended and only
// waits for its parent to collect it.
bool stat_shows_zombie(std::string_view stat);

}  // namespace kv::platform::posix
