/*
 * Runs the loop in which one till sends its beacon, listens for others and keeps the newest beacon
 * per host address. Each pass sends when due, drops hosts gone silent, then waits for one datagram
 * until the receive time-out. The list of hosts is local to the loop and reaches the caller as a
 * fresh vector through on_seen, on the thread that runs the loop.
 */
#include "discovery/pair_watch.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/secure_memory.h"

namespace kv {

namespace {

// A pair is two tills; a few more leaves room for a till being replaced.
constexpr std::size_t kMaxHeard = 8;

struct Heard {
  PairBeacon beacon;
  platform::MonoClock::time_point at;
};

// Whether `b` says anything `a` did not (a newer seq alone is no news).
bool says_more(const PairBeacon& a, const PairBeacon& b) {
  PairBeacon same_seq = b;
  same_seq.seq = a.seq;
  return !(same_seq == a);
}

}  // namespace

std::expected<platform::UdpSocket, DiscoverySetupFailure> open_pair_watch_socket(const PairWatchOptions& options) {
  return open_broadcast_socket(options.bind_address, options.port, options.recv_timeout);
}

void run_pair_watch_on(platform::UdpSocket sock, std::string pairing, PairKeyBytes key, PairWatchOptions options) {
  std::function<platform::MonoClock::time_point()> now = platform::mono_now;
  if (options.now) now = options.now;
  std::vector<Heard> heard;
  auto report = [&] {
    if (!options.on_seen) return;
    std::vector<PairBeacon> seen;
    seen.reserve(heard.size());
    for (const Heard& h : heard) seen.push_back(h.beacon);
    options.on_seen(seen);
  };
  std::optional<PairBeacon> own;
  // Also refreshes own, which the loop uses to recognise this till's beacons by host when they
  // come back.
  auto own_text = [&]() -> std::optional<std::string> {
    own = options.own_beacon ? options.own_beacon() : std::nullopt;
    return own ? pair_beacon_text(*own, key) : std::nullopt;
  };

  auto last_sent = now() - options.interval;  // the first pass sends at once
  std::array<char, 512> buf{};
  while (!options.stop.stop_requested()) {
    if (const auto t = now(); t - last_sent >= options.interval) {
      if (auto text = own_text()) (void)sock.send_to(options.send_to, *text);
      // Moves on even when there was nothing to send or the send failed, so the next regular try
      // is a full interval later.
      last_sent = t;
    }
    const auto before = heard.size();
    std::erase_if(heard, [&, t = now()](const Heard& h) { return t - h.at >= options.forget_after; });
    if (heard.size() != before) report();

    auto got = sock.recv_from(buf.data(), buf.size());
    // A time-out lands here too, which brings the loop back to the stop test and the timers.
    if (!got) continue;
    auto beacon = read_pair_beacon(std::string_view(buf.data(), got->size), pairing, key);
    if (!beacon || (own && beacon->host == own->host)) continue;
    auto it = std::find_if(heard.begin(), heard.end(), [&](const Heard& h) { return h.beacon.host == beacon->host; });
    if (it == heard.end()) {
      // At the limit of 8 the host silent longest makes room, and the single report below covers
      // both changes.
      if (heard.size() >= kMaxHeard)
        heard.erase(std::min_element(heard.begin(), heard.end(),
                                     [](const Heard& a, const Heard& b) { return a.at < b.at; }));
      heard.push_back(Heard{*beacon, now()});
      // A newcomer learns at once where this till stands.
      if (auto text = own_text()) (void)sock.send_to(got->from, *text);
      report();
      continue;
    }
    // Skipping also leaves the arrival time untouched, so repeats of an old datagram do not keep a
    // silent till in the list.
    if (beacon->seq <= it->beacon.seq) continue;  // a copy of an older one
    // Compared before the move below overwrites the stored beacon.
    const bool news = says_more(it->beacon, *beacon);
    it->beacon = std::move(*beacon);
    it->at = now();
    if (news) report();
  }
  platform::secure_wipe(key.data(), key.size());
}

std::expected<std::jthread, DiscoverySetupFailure> start_pair_watch(std::string pairing, PairKeyBytes key,
                                                                     PairWatchOptions options) {
  auto sock = open_pair_watch_socket(options);
  if (!sock) return std::unexpected(sock.error());
  std::jthread t([pairing = std::move(pairing), key, s = std::move(*sock),
                  options = std::move(options)](std::stop_token stop) mutable {
    options.stop = std::move(stop);
    run_pair_watch_on(std::move(s), std::move(pairing), key, std::move(options));
    platform::secure_wipe(key.data(), key.size());
  });
  // The thread captured its own copy of the key, so clearing this one takes nothing from it.
  platform::secure_wipe(key.data(), key.size());
  return t;
}

}  // namespace kv
