#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/instance_lock.h"
#include "platform/posix/posix_util.h"

namespace kv::platform {

InstanceLock::~InstanceLock() { release(); }

InstanceLock::InstanceLock(InstanceLock&& o) noexcept : handle_(std::exchange(o.handle_, kNone)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    release();
    handle_ = std::exchange(o.handle_, kNone);
  }
  return *this;
}

void InstanceLock::release() {
  if (handle_ == kNone) return;
  // Closing the descriptor drops the flock.
  ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

std::expected<InstanceLock, InstanceLockFailure> try_acquire_instance_lock(const std::filesystem::path& lock_file) {
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return std::unexpected(InstanceLockFailure{InstanceLockError::unavailable, posix::errno_text("open", errno)});
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return std::unexpected(InstanceLockFailure{InstanceLockError::held_elsewhere, "held by another process"});
    return std::unexpected(InstanceLockFailure{InstanceLockError::unavailable, posix::errno_text("flock", err)});
  }
  InstanceLock lock;
  lock.handle_ = fd;
  return lock;
}

}  // namespace kv::platform
