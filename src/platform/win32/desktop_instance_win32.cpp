#include "platform/desktop_instance.h"

namespace kv::platform {

// The Windows windows (the browser backend) guard their instance themselves.
InstanceClaim claim_desktop_instance(const std::string&) { return InstanceClaim::unknown; }

void prepare_desktop_environment() {}

}  // namespace kv::platform
