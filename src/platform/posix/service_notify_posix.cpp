/*
 * Sends state messages to the service manager as single datagrams on a Unix socket. The address is
 * first taken out of the environment and kept in a static, so claiming must come before notifying;
 * without it a notification does nothing. Failures are silent.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "platform/service_notify.h"
#include "platform/system.h"

namespace kv::platform {

namespace {
std::optional<std::string>& manager_socket() {
  static std::optional<std::string> where;
  return where;
}
}  // namespace

void claim_service_manager_socket() {
  manager_socket() = env_raw("NOTIFY_SOCKET");
  // Processes started later do not inherit the address.
  env_unset("NOTIFY_SOCKET");
}

void notify_service_manager(std::string_view message) {
  const auto& where = manager_socket();
  if (!where || where->size() < 2 || ((*where)[0] != '/' && (*where)[0] != '@')) return;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (where->size() > sizeof sa.sun_path) return;
  std::memcpy(sa.sun_path, where->data(), where->size());
  // A leading '@' stands for an abstract socket, whose name starts with a zero byte.
  if (sa.sun_path[0] == '@') sa.sun_path[0] = '\0';
  // Counts just the bytes of the name, because in an abstract address trailing zeros would be part
  // of it.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where->size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ssize_t ignored = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&sa), length);
  (void)ignored;
  ::close(fd);
}

}  // namespace kv::platform
