// The claim's ownership on every system: one owner, moved never copied,
// given up with the object.
#include "platform/instance_lock.h"

#include <utility>

#include "platform/portable/instance_lock_primitives.h"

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
  sys::drop_instance_claim(std::exchange(handle_, kNone));
}

}  // namespace kv::platform
