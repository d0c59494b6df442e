// The real services the startup sequence and the health monitor start.
#pragma once

#include "shell/startup_sequence.h"

namespace kv {

StartupServices default_startup_services();

}  // namespace kv
