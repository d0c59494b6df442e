// What each backend provides for the installation's claim, so that the
// claim's ownership rules (portable/instance_lock.cpp) are written once.
// Not a face of the platform.
#pragma once

#include <cstdint>

namespace kv::platform::sys {

// Gives up a claim that try_acquire_instance_lock took (its handle value).
void drop_instance_claim(std::intptr_t claim);

}  // namespace kv::platform::sys
