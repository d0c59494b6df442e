// Pauses that end early when a stop is requested: every wait of a start-up or
// a supervision thread goes through here, so a stop never waits out a pause.
#pragma once

#include <chrono>
#include <stop_token>

namespace kv {

// Sleeps `d`, or less when `stop` is requested meanwhile. True when the whole
// pause passed without a stop request.
bool pause_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds d);

}  // namespace kv
