// The pair beacon: how a main till and its standby find each other on the
// LAN and learn which of them is the main, and the rules they draw from it.
//
// The two tills of a pairing share a secret key (handed over with the pairing
// file). Each sends a beacon now and then, tagged with that key; a till takes
// only the beacons of its own pairing whose tag holds, so nobody else on the
// network can make a main stand down or send a standby elsewhere.
//
// One UDP datagram of UTF-8 text, no white space, the members in this order:
//
//   {"kvpair":1,"pairing":"<32 hex>","role":"main|standby","generation":N,
//    "host":"<IPv4>","db_port":N,"php_port":N,"seq":N,"mac":"<64 hex>"}
//
//   pairing     the pairing's identity (the installation id of the main that
//               made it); the same after a promotion
//   generation  which main this is: 1 for the main that paired; a promoted
//               standby is one more than the highest main it knew of
//   host        the sender's LAN address; db_port and php_port its servers'
//   seq         grows with every beacon of the sender (its wall clock in
//               milliseconds): where beacons disagree, the newest counts
//   mac         HMAC-SHA-256 under the pairing's key of every byte before
//               ',"mac":"', in lower-case hex
//
// The discovery datagram the other tills and devices read stays exactly as
// it is; the beacon goes to a port of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/standby_settings.h"

namespace kv {

inline constexpr std::uint16_t kPairBeaconPort = 53211;
inline constexpr std::size_t kPairKeySize = 32;
using PairKey = std::span<const std::uint8_t, kPairKeySize>;

struct PairBeacon {
  std::string pairing;  // 32 lower-case hex digits
  TillRole role = TillRole::main;
  std::uint64_t generation = 1;
  std::string host;  // dotted IPv4
  std::uint16_t db_port = 0;
  std::uint16_t php_port = 0;
  std::uint64_t seq = 0;
  friend bool operator==(const PairBeacon&, const PairBeacon&) = default;
};

// The whole datagram; nullopt when a value is not of its form (the pairing,
// the host, a zero generation) or the system cannot compute the tag.
std::optional<std::string> pair_beacon_text(const PairBeacon& beacon, PairKey key);

enum class BeaconRejection {
  malformed,      // not a beacon of this form (or of this version)
  other_pairing,  // a beacon of another pair of tills: not for us
  bad_tag,        // claims our pairing, but not made with its key
};

// Reads a received datagram as a beacon of `pairing`.
std::expected<PairBeacon, BeaconRejection> read_pair_beacon(std::string_view bytes, std::string_view pairing,
                                                            PairKey key);

// This till's own place in its pairing.
struct OwnPairing {
  TillRole role = TillRole::main;
  std::uint64_t generation = 1;
  std::string host;  // this till's LAN address (its own beacons come back to it)
};

enum class PairVerdictKind {
  serve,     // nothing seen says otherwise
  fenced,    // a main: another main of this pairing has a higher generation;
             // this one must not take sales, and may re-join as its standby
  conflict,  // a main: another main of the same generation (a copied
             // installation?): neither can tell which one the shop uses
};
struct PairVerdict {
  PairVerdictKind kind = PairVerdictKind::serve;
  std::optional<PairBeacon> other;  // the beacon that decided it
};

// What the beacons seen (taken through read_pair_beacon) mean for this till.
// A standby is never fenced: it follows (main_to_follow).
PairVerdict judge_pairing(const OwnPairing& own, const std::vector<PairBeacon>& seen);

// The main a standby follows (its address for the window, its database for
// replication): the one of the highest generation, the newest of its beacons.
std::optional<PairBeacon> main_to_follow(const std::vector<PairBeacon>& seen);

// The main a standby shows and replicates from: as main_to_follow, among the
// mains that serve (both their ports known) and are of at least the
// generation the standby knows (a main that stood down never wins it back).
std::optional<PairBeacon> main_for_standby(const std::vector<PairBeacon>& seen, std::uint64_t known_generation);

}  // namespace kv
