#include "platform/service_notify.h"

namespace kv::platform {

// Windows services speak to the service control manager instead; the program
// is not one.
void claim_service_manager_socket() {}
void notify_service_manager(std::string_view) {}

}  // namespace kv::platform
