/*
 * Lets one process at a time claim a lock file through an exclusive flock, which lasts as long as
 * the descriptor kept in the InstanceLock. The holder writes its pid there as decimal text, and
 * instance_lock_holder reads it back without taking the lock. Nothing here deletes the file, so a
 * pid found in it does not prove that its holder still runs.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/instance_lock.h"
#include "platform/portable/instance_lock_primitives.h"
#include "platform/posix/fd.h"
#include "platform/posix/posix_util.h"

namespace kv::platform {

namespace sys {

// Closing the descriptor drops the flock.
void drop_instance_claim(std::intptr_t claim) { ::close(static_cast<int>(claim)); }

}  // namespace sys

std::expected<InstanceLock, InstanceLockFailure> try_acquire_instance_lock(const std::filesystem::path& lock_file) {
  posix::Fd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd)
    return std::unexpected(InstanceLockFailure{InstanceLockError::unavailable, posix::errno_text("open", errno)});
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    // A flock belongs to the open file, so a second attempt within this same process also lands
    // here.
    if (err == EWOULDBLOCK)
      return std::unexpected(InstanceLockFailure{InstanceLockError::held_elsewhere, "held by another process"});
    return std::unexpected(InstanceLockFailure{InstanceLockError::unavailable, posix::errno_text("flock", err)});
  }
  // Who holds it, for a later stop request; the claim stands without it.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, so that no tail of a longer earlier pid remains.
  if (::ftruncate(fd.get(), 0) == 0) {
    ssize_t ignored = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
    (void)ignored;
  }
  InstanceLock lock;
  // Without the release, fd would close on return and drop the lock just taken.
  lock.handle_ = fd.release();
  return lock;
}

std::optional<std::uint32_t> instance_lock_holder(const std::filesystem::path& lock_file) {
  const posix::Fd fd(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  char buf[32];
  const ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  std::uint64_t v = 0;
  ssize_t i = 0;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    v = v * 10 + static_cast<std::uint64_t>(buf[i] - '0');
    // Checked after each digit, so the 64-bit value cannot overflow: 4294967296 already ends the
    // parse.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  if (i == 0 || v == 0) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace kv::platform
