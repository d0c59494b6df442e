// A standby's promotion (--promote [--force]): the till that followed the
// main becomes the main. Its database applies what it received and ends
// replication (database/standby_promote.h); its settings say `role = main`
// and its pairing's generation is one above the main it followed, so that a
// former main that comes back learns that it has been taken over. From the
// next start it runs as a main without a standby (as a till on its own
// until it pairs one: its database keeps no binary log nobody reads).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "database/standby_promote.h"
#include "foundation/installation.h"

namespace kv {

enum class PromotionFailure {
  not_standby,  // role is not standby: nothing to promote
  no_link,      // a standby without its replication state (never joined, or damaged)
  database,     // see `database`
};
struct PromotionError {
  PromotionFailure kind = PromotionFailure::database;
  PromoteError database;
  std::string detail;
};
// What the user is told: what failed, that the till stays a standby, what to do.
std::string promotion_error_message(const PromotionError& e);

struct Promoted {
  std::uint64_t generation = 0;
  std::string applied_position;
  bool main_checked = false;
  bool new_pair_key = false;  // joined before pairings had a key: a former main cannot learn of this one
};

// The installation must not be running (the caller holds its lock).
std::expected<Promoted, PromotionError> promote_standby(const Installation& inst, const PromoteOptions& options);

}  // namespace kv
