// The process table on POSIX (Linux): /proc.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/portable/process_primitives.h"
#include "platform/process_table.h"
#include "platform/system.h"

namespace kv::platform {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> list;
  DIR* d = ::opendir("/proc");
  if (!d) return list;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid == 0) continue;
    ProcessInfo info;
    info.pid = static_cast<std::uint32_t>(pid);
    const std::string base = std::string("/proc/") + e->d_name;
    std::error_code ec;
    info.exe = std::filesystem::read_symlink(base + "/exe", ec);
    if (ec) info.exe.clear();
    if (auto cmd = read_file(base + "/cmdline")) {
      std::string arg;
      for (char c : *cmd) {
        if (c == '\0') {
          info.args.push_back(arg);
          arg.clear();
        } else {
          arg.push_back(c);
        }
      }
      if (!arg.empty()) info.args.push_back(arg);
    }
    if (info.exe.empty() && info.args.empty()) continue;
    list.push_back(std::move(info));
  }
  ::closedir(d);
  return list;
}

namespace sys {

std::expected<void, OsError> kill_process(std::uint32_t pid) {
  if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0 || errno == ESRCH) return {};
  return std::unexpected(OsError{"kill", static_cast<std::uint32_t>(errno)});
}

std::expected<void, OsError> ask_process_to_end(std::uint32_t pid) {
  if (::kill(static_cast<pid_t>(pid), SIGTERM) == 0 || errno == ESRCH) return {};
  return std::unexpected(OsError{"kill", static_cast<std::uint32_t>(errno)});
}

bool process_running(std::uint32_t pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  // A zombie has ended: it only waits for its parent to collect it.
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat) {
    auto close = stat->rfind(')');
    if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') return false;
  }
  return true;
}

}  // namespace sys

namespace {
// Socket inodes listening on `port` in one /proc/net/tcp* table.
void listening_inodes(const std::string& table, std::uint16_t port, std::vector<std::string>& inodes) {
  auto text = read_file(table);
  if (!text) return;
  std::size_t pos = text->find('\n');  // header
  while (pos != std::string::npos && pos + 1 < text->size()) {
    const std::size_t next = text->find('\n', pos + 1);
    const std::string line = text->substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    pos = next;
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::vector<std::string> f;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j;
    }
    if (f.size() < 10 || f[3] != "0A") continue;  // 0A: LISTEN
    const auto colon = f[1].rfind(':');
    if (colon == std::string::npos) continue;
    if (std::strtoul(f[1].c_str() + colon + 1, nullptr, 16) != port) continue;
    inodes.push_back("socket:[" + f[9] + "]");
  }
}
}  // namespace

std::optional<std::uint32_t> tcp_listener_pid(std::uint16_t port) {
  std::vector<std::string> inodes;
  listening_inodes("/proc/net/tcp", port, inodes);
  listening_inodes("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return std::nullopt;
  DIR* d = ::opendir("/proc");
  if (!d) return std::nullopt;
  std::optional<std::uint32_t> found;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid == 0) continue;
    const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      char target[64];
      const std::string link = fd_dir + "/" + f->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      for (const auto& want : inodes)
        if (want == target) found = static_cast<std::uint32_t>(pid);
      if (found) break;
    }
    ::closedir(fds);
    if (found) break;
  }
  ::closedir(d);
  return found;
}

}  // namespace kv::platform
