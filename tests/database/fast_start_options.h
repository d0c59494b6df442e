// The database's start with short pauses, for tests that start real servers.
#pragma once

#include <chrono>

#include "database/mariadb_lifecycle.h"

namespace kv::test {

inline StartOptions fast_start_options() {
  using namespace std::chrono_literals;
  StartOptions o;
  o.attempt_pause = 50ms;
  o.ping.refusal_recheck = 200ms;
  o.ping.retry_pause = 100ms;
  return o;
}

}  // namespace kv::test
