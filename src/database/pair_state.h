// The pairing a till belongs to, whichever its role: the pairing's identity,
// the key the two tills tag their pair beacons with, which main is the
// current one (the generation), and, on a former main, which main took over.
//
// Kept in the installation's owner-only folder "replication" as "pair.state",
// "name = value" lines, itself owner-only (the key is a secret: it is never
// logged or shown):
//   pairing = <32 hex>         the installation id of the main that paired first
//   pair_key = <64 hex>        made with the first pairing, kept after it
//   generation = N             this till's main: its own generation on a main,
//                              the one of the main it follows on a standby
//   fenced_generation = N      (a former main only) the main that took over,
//   fenced_host = <IPv4>       and its address when it was seen
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/install_layout.h"

namespace kv {

namespace replication_files {
Path pair_state(const Path& root);
}  // namespace replication_files

struct Fencing {
  std::uint64_t generation = 0;
  std::string host;
  friend bool operator==(const Fencing&, const Fencing&) = default;
};

struct PairState {
  std::string pairing;
  std::string pair_key;  // secret
  std::uint64_t generation = 1;
  std::optional<Fencing> fenced;
  friend bool operator==(const PairState&, const PairState&) = default;
};

std::string pair_state_text(const PairState& state);
// nullopt when a value is missing or not of its form.
std::optional<PairState> parse_pair_state(std::string_view text);

// The state a main keeps when it pairs a standby: the one it has (its key
// and generation stay, so that a till that stood down keeps hearing the main
// that took over), or a new pairing of generation 1 named after this
// installation with `new_key_hex`.
PairState pair_state_for_pairing(const std::optional<PairState>& existing, std::string_view own_installation_id,
                                 std::string_view new_key_hex);

// A standby's state after a promotion: one generation above the main it
// followed, no fencing.
PairState promoted_pair_state(const PairState& standby_state);

enum class PairStateProblem { missing, damaged, unreadable };
// Reads the installation's pair state.
std::expected<PairState, PairStateProblem> load_pair_state(const Path& root);
// Writes it atomically, owner-only.
std::expected<void, std::string> store_pair_state(const Path& root, const PairState& state);

}  // namespace kv
