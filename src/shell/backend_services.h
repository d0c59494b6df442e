// The real services the startup sequence and the health monitor start.
#pragma once

#include "shell/startup_sequence.h"

namespace kv {

// `health` sets the monitor's timings (the defaults are the product's).
StartupServices default_startup_services(const HealthTimings& health = {});

}  // namespace kv
