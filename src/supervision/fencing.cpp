/*
 * Decides from the beacons of a pairing whether this main till has been superseded, and keeps that
 * verdict on disk and in memory. The watch passes what it hears to the guard, which judges it
 * against its own generation and host, stores a fencing, then wakes whoever waits for it. In the
 * other direction the watch asks the guard for the beacon that describes this till. One mutex
 * covers the ports, the fencing and the conflict flag, because the watch's hooks and the guard's
 * other callers may run on different threads.
 */
#include "supervision/fencing.h"

#include <algorithm>

#include "database/pairing_file.h"
#include "discovery/lan_address.h"
#include "discovery/pair_watch.h"
#include "foundation/runtime_env.h"
#include "foundation/server_log.h"
#include "platform/secure_memory.h"
#include "platform/system.h"

namespace kv {

std::string fenced_message(const Fencing& f) {
  return "The till at " + f.host + " has taken over as the main till (generation " + std::to_string(f.generation) +
         "). This till was the main till before it and no longer serves, so that no sale goes to a till the shop "
         "does not use any more. To use this till again, make it the standby of the new main till: on the till at " +
         f.host + " run --pair-standby FILE --standby-address <this till's address>, then run --join FILE here.";
}

std::optional<Fencing> fencing_of(const PairVerdict& v) {
  if (v.kind != PairVerdictKind::fenced || !v.other) return std::nullopt;
  return Fencing{v.other->generation, v.other->host};
}

// Starting from the stored fencing keeps a fenced till fenced across restarts: waiters get it at
// once, and later beacons neither store nor log it again.
PairGuard::PairGuard(Path root, PairState state, std::string own_host)
    : root_(std::move(root)), state_(std::move(state)), own_host_(std::move(own_host)), fenced_(state_.fenced) {}

PairGuard::~PairGuard() { platform::secure_wipe(state_.pair_key); }

// Acts at most once on each outcome: the first conflict is logged, the first fencing is stored and
// announced. A repeated conflict falls through to fencing_of, which yields nothing for it, so the
// call ends there.
void PairGuard::seen(const std::vector<PairBeacon>& beacons) {
  const PairVerdict verdict = judge_pairing(OwnPairing{TillRole::main, state_.generation, own_host_}, beacons);
  std::unique_lock lk(m_);
  if (verdict.kind == PairVerdictKind::conflict && !conflict_logged_ && verdict.other) {
    conflict_logged_ = true;
    const std::string host = verdict.other->host;
    // The host is copied and the lock released first, so that writing the log does not hold up the
    // other methods.
    lk.unlock();
    append_server_warning(root_, "[pairing] WARNING: the till at " + host +
                                     " also says it is the main till of this pairing, of the same generation (a "
                                     "copied installation?); only one of them may take sales");
    return;
  }
  const auto fencing = fencing_of(verdict);
  if (!fencing || fenced_) return;
  // Stored before anyone is told: whoever acts on it finds it on disk.
  PairState stored = state_;
  stored.fenced = fencing;
  auto w = store_pair_state(root_, stored);
  platform::secure_wipe(stored.pair_key);
  // Set even when storing failed: the till still counts as fenced in this process, and the log
  // line carries the storage error.
  fenced_ = fencing;
  lk.unlock();
  cv_.notify_all();
  append_server_log(root_, "[pairing] FENCED: " + fenced_message(*fencing) +
                               (w ? std::string() : " (this could not be stored: " + w.error() + ")"));
}

std::optional<PairBeacon> PairGuard::own_beacon() const {
  std::lock_guard lk(m_);
  PairBeacon b;
  b.pairing = state_.pairing;
  b.role = TillRole::main;
  b.generation = state_.generation;
  b.host = own_host_;
  b.db_port = db_port_;
  b.php_port = php_port_;
  // Wall-clock milliseconds let the numbers keep rising across a restart without a stored counter,
  // as long as the clock is not set back.
  b.seq = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::wall_now().time_since_epoch()).count());
  return b;
}

// Zero means "not known" and keeps the earlier port: set_ports(0, 8080) changes only the PHP port.
// The next own_beacon carries the new values.
void PairGuard::set_ports(std::uint16_t db_port, std::uint16_t php_port) {
  std::lock_guard lk(m_);
  if (db_port != 0) db_port_ = db_port;
  if (php_port != 0) php_port_ = php_port;
}

// Returns at once when already fenced; otherwise a fencing, the limit or a stop request ends the
// wait. An empty result does not tell the last two apart.
std::optional<Fencing> PairGuard::wait_fenced(std::chrono::milliseconds limit, const std::stop_token& stop) {
  std::unique_lock lk(m_);
  cv_.wait_for(lk, stop, limit, [&] { return fenced_.has_value(); });
  return fenced_;
}

std::optional<Fencing> PairGuard::fenced() const {
  std::lock_guard lk(m_);
  return fenced_;
}

// Gives nothing unless the text is valid hex for exactly kPairKeySize bytes. The decoded text is
// wiped on both paths; the caller must wipe the returned key.
std::optional<PairKeyBytes> pair_key_bytes(const PairState& state) {
  auto key_text = bytes_of_hex(state.pair_key);
  if (!key_text || key_text->size() != kPairKeySize) {
    if (key_text) platform::secure_wipe(*key_text);
    return std::nullopt;
  }
  PairKeyBytes key{};
  std::copy(key_text->begin(), key_text->end(), reinterpret_cast<char*>(key.data()));
  platform::secure_wipe(*key_text);
  return key;
}

std::expected<std::jthread, PairWatchAbsent> start_pairing_watch(const Path& root, const PairState& state,
                                                                  const PairWatchSetup& setup, PairWatchHooks hooks,
                                                                  std::string_view consequence) {
  auto key_bytes = pair_key_bytes(state);
  if (!key_bytes) return std::unexpected(PairWatchAbsent::not_paired);
  PairKeyBytes key = *key_bytes;
  // The optional still holds its own copy of the key after the line above.
  platform::secure_wipe(key_bytes->data(), key_bytes->size());
  PairWatchOptions o;
  if (setup.bind) {
    o.bind_address = setup.bind->addr;
    o.port = setup.bind->port;
  }
  if (setup.send_to) o.send_to = *setup.send_to;
  o.interval = setup.interval;
  o.forget_after = setup.forget_after;
  o.own_beacon = std::move(hooks.own_beacon);
  o.on_seen = std::move(hooks.on_seen);
  auto started = start_pair_watch(state.pairing, key, std::move(o));
  // Wiped before the result is examined, so the failure path leaves no local copy either.
  platform::secure_wipe(key.data(), key.size());
  if (!started) {
    append_server_warning(root, "[pairing] WARNING: the pair watch cannot listen on UDP " +
                                    std::to_string(started.error().port) + " (" + started.error().detail + "); " +
                                    std::string(consequence));
    return std::unexpected(PairWatchAbsent::unavailable);
  }
  return std::move(*started);
}

std::expected<PairWatchRunning, PairWatchAbsent> start_main_pair_watch(const Path& root, const PairState& state,
                                                                        const PairWatchSetup& setup) {
  // An explicit send_to skips the LAN setting, and an explicit own_host takes the place of the
  // detected address.
  if (!setup.send_to && !lan_enabled(root)) return std::unexpected(PairWatchAbsent::lan_off);
  std::optional<std::string> host = setup.own_host ? setup.own_host : lan_ipv4_address();
  if (!host || !is_plain_ipv4(*host)) return std::unexpected(PairWatchAbsent::no_address);
  auto guard = std::make_shared<PairGuard>(root, state, *host);
  auto thread = start_pairing_watch(
      root, state, setup,
      {[guard] { return guard->own_beacon(); }, [guard](const std::vector<PairBeacon>& seen) { guard->seen(seen); }},
      "this main till cannot learn whether its standby took over");
  if (!thread) return std::unexpected(thread.error());
  return PairWatchRunning{std::move(guard), std::move(*thread)};
}

}  // namespace kv
