// One running owner per installation: an exclusive claim that lives as long
// as the object (or the process) that holds it.
//
// Guarantees (every backend):
// - At most one InstanceLock for the same lock file exists on the machine at
//   a time, across processes and users that can open the file.
// - A claim held by a process that has ended (killed included) never
//   blocks: the system releases it with the process.
// - Child processes never inherit the claim.
// Backends: POSIX flock() on the file (created when missing, never deleted;
// the holder writes its process id into it); Windows a named mutex whose name
// is derived from the file's full path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kv::platform {

enum class InstanceLockError {
  held_elsewhere,  // another live process holds it
  unavailable,     // the lock itself cannot be had (folder missing, no rights, ...)
};

struct InstanceLockFailure {
  InstanceLockError kind = InstanceLockError::unavailable;
  std::string detail;  // the system's text, for the log
};

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(InstanceLock&&) noexcept;
  InstanceLock& operator=(InstanceLock&&) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  bool held() const { return handle_ != kNone; }
  void release();

 private:
  friend std::expected<InstanceLock, InstanceLockFailure> try_acquire_instance_lock(const std::filesystem::path&);
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
};

// Takes the claim without waiting.
std::expected<InstanceLock, InstanceLockFailure> try_acquire_instance_lock(const std::filesystem::path& lock_file);

// The process id the holder wrote into the lock file (POSIX); nullopt when
// none can be read (no holder yet, an empty file, Windows). Only a hint: the
// caller checks the process before acting on it.
std::optional<std::uint32_t> instance_lock_holder(const std::filesystem::path& lock_file);

}  // namespace kv::platform
