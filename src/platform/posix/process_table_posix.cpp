// The process table on POSIX (Linux): /proc.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/portable/process_primitives.h"
#include "platform/posix/proc_text.h"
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
    // Only names that are numbers all the way through are processes: "812" ends at the terminator,
    // while "self" or "net" stop strtoul at once and are skipped.
    if (!end || *end != '\0' || pid == 0) continue;
    ProcessInfo info;
    info.pid = static_cast<std::uint32_t>(pid);
    const std::string base = std::string("/proc/") + e->d_name;
    std::error_code ec;
    info.exe = std::filesystem::read_symlink(base + "/exe", ec);
    // The link cannot be read for another user's process without the rights to it, so a failure
    // leaves the path empty instead of dropping the process.
    if (ec) info.exe.clear();
    if (auto cmd = read_file(base + "/cmdline")) info.args = posix::split_cmdline(*cmd);
    // Kernel threads and zombies have neither an executable link nor a command line. One of the
    // two is enough to be listed.
    if (info.exe.empty() && info.args.empty()) continue;
    list.push_back(std::move(info));
  }
  ::closedir(d);
  return list;
}

namespace sys {

std::expected<void, OsError> kill_process(std::uint32_t pid) {
  // ESRCH means the process is already gone, which is the state the caller wanted, so it counts as
  // success.
  if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0 || errno == ESRCH) return {};
  return std::unexpected(OsError{"kill", static_cast<std::uint32_t>(errno)});
}

std::expected<void, OsError> ask_process_to_end(std::uint32_t pid) {
  // Success means the signal was sent or there was no such process. SIGTERM can be handled or
  // ignored, so the process may still be running afterwards.
  if (::kill(static_cast<pid_t>(pid), SIGTERM) == 0 || errno == ESRCH) return {};
  return std::unexpected(OsError{"kill", static_cast<std::uint32_t>(errno)});
}

bool process_running(std::uint32_t pid) {
  // Signal 0 delivers nothing and only checks the target. An EPERM failure still proves that the
  // process exists, so ESRCH alone means it is gone.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  // A zombie has ended: it only waits for its parent to collect it.
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  return !(stat && posix::stat_shows_zombie(*stat));
}

}  // namespace sys

// Works in two steps: the socket tables give the link texts of the listeners on the port, then
// each process's descriptors are searched for one of them. The first match in directory order
// wins.
std::optional<std::uint32_t> tcp_listener_pid(std::uint16_t port) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto text = read_file(table)) {
      for (auto& link : posix::listening_socket_links(*text, port)) inodes.push_back(std::move(link));
    }
  }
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
    // Descriptor folders of other users' processes cannot be opened without the rights to them, so
    // a listener there gives nullopt.
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      char target[64];
      const std::string link = fd_dir + "/" + f->d_name;
      // readlink does not terminate its result, so one byte is kept back for that. A socket link
      // such as "socket:[48213]" is far shorter than the buffer.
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
