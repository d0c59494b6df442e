#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/private_dir.h"

namespace kv::platform {

namespace {
std::string os_error(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}
}  // namespace

std::uint32_t effective_user_id() { return static_cast<std::uint32_t>(::geteuid()); }

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error("mkdir", errno));
  // Examine what is there now through a descriptor, so that a link swapped in
  // between the checks cannot redirect the permission change.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("open", errno));
  struct stat st {};
  std::expected<void, std::string> result;
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(os_error("fstat", errno));
  } else if (!S_ISDIR(st.st_mode)) {
    result = std::unexpected(std::string("not a directory"));
  } else if (st.st_uid != ::geteuid()) {
    result = std::unexpected(std::string("owned by another user"));
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    result = std::unexpected(os_error("fchmod", errno));
  }
  ::close(fd);
  return result;
}

}  // namespace kv::platform
