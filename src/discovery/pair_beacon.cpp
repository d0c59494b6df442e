/*
 * Writes and reads one beacon as a fixed string of bytes, and picks from a list of beacons the one
 * that matters. The writer checks the values, builds the body and appends a tag over it; the
 * reader splits the text at the tag, parses the body strictly and only then compares tags. The
 * selection functions hold no state and do not check tags, so their input must have come through
 * the reader.
 */
#include "discovery/pair_beacon.h"

#include <algorithm>
#include <limits>

#include "platform/hmac.h"
#include "platform/net.h"

namespace kv {

namespace {

constexpr std::string_view kMacMember = R"(,"mac":")";

bool is_pairing_id(std::string_view text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Exactly the dotted form parse_ipv4 gives back (no leading zeros, no blanks).
bool is_dotted_ipv4(std::string_view text) {
  const auto addr = platform::parse_ipv4(text);
  return addr && platform::format_ipv4(*addr) == text;
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Takes only the lower-case digits hex_of writes, so a tag has one accepted spelling. The length
// test comes first because the loop reads two characters for each tag byte.
std::optional<platform::HmacSha256> tag_from_hex(std::string_view hex) {
  platform::HmacSha256 tag{};
  if (hex.size() != tag.size() * 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < tag.size(); ++i) {
    const int hi = nibble(hex[2 * i]);
    const int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    tag[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return tag;
}

// Nothing is escaped here: the caller has already checked pairing and host, so neither can hold a
// quote. Each literal must match parse_body byte for byte, or the reader rejects the text.
std::string body_text(const PairBeacon& b) {
  std::string out;
  // The longest body parse_body accepts is 192 bytes: standby, a 15-character host, five-digit
  // ports and two 20-digit numbers.
  out.reserve(200);
  out += R"({"kvpair":1,"pairing":")";
  out += b.pairing;
  out += R"(","role":")";
  out += role_name(b.role);
  out += R"(","generation":)";
  out += std::to_string(b.generation);
  out += R"(,"host":")";
  out += b.host;
  out += R"(","db_port":)";
  out += std::to_string(b.db_port);
  out += R"(,"php_port":)";
  out += std::to_string(b.php_port);
  out += R"(,"seq":)";
  out += std::to_string(b.seq);
  return out;
}

// Reads the fixed form left to right; any step that does not match ends it.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}
  bool literal(std::string_view word) {
    if (!rest_.starts_with(word)) return false;
    rest_.remove_prefix(word.size());
    return true;
  }
  // Up to the next double quote (which is consumed); no escapes are part
  // of any value here.
  std::optional<std::string_view> until_quote() {
    const auto end = rest_.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    const auto value = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return value;
  }
  // A decimal number without sign or leading zeros, at most `max`.
  std::optional<std::uint64_t> number(std::uint64_t max) {
    std::size_t n = 0;
    std::uint64_t v = 0;
    while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') {
      const auto digit = static_cast<std::uint64_t>(rest_[n] - '0');
      // Tests before multiplying, so v cannot wrap. With max 65535 and v at 6553, a next digit 5
      // passes (65530 / 10 is 6553) while 6 fails (65529 / 10 is 6552). The subtraction needs max
      // to be at least 9, as both limits used here are.
      if (v > (max - digit) / 10) return std::nullopt;
      v = v * 10 + digit;
      ++n;
    }
    if (n == 0 || (n > 1 && rest_[0] == '0')) return std::nullopt;
    rest_.remove_prefix(n);
    return v;
  }
  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

std::optional<PairBeacon> parse_body(std::string_view body) {
  constexpr auto kPortMax = std::numeric_limits<std::uint16_t>::max();
  constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
  Cursor c(body);
  PairBeacon b;
  if (!c.literal(R"({"kvpair":1,"pairing":")")) return std::nullopt;
  auto pairing = c.until_quote();
  if (!pairing || !is_pairing_id(*pairing)) return std::nullopt;
  b.pairing = std::string(*pairing);
  if (!c.literal(R"(,"role":")")) return std::nullopt;
  auto role = c.until_quote();
  // Checked before the mapping below, which would turn every word but main into standby.
  if (!role || (*role != "main" && *role != "standby")) return std::nullopt;
  b.role = *role == "main" ? TillRole::main : TillRole::standby;
  if (!c.literal(R"(,"generation":)")) return std::nullopt;
  auto generation = c.number(kU64Max);
  if (!generation || *generation == 0) return std::nullopt;
  b.generation = *generation;
  if (!c.literal(R"(,"host":")")) return std::nullopt;
  auto host = c.until_quote();
  if (!host || !is_dotted_ipv4(*host)) return std::nullopt;
  b.host = std::string(*host);
  if (!c.literal(R"(,"db_port":)")) return std::nullopt;
  // Port 0 is accepted here, unlike generation 0; main_for_standby is what leaves such beacons
  // out.
  auto db_port = c.number(kPortMax);
  if (!db_port) return std::nullopt;
  b.db_port = static_cast<std::uint16_t>(*db_port);
  if (!c.literal(R"(,"php_port":)")) return std::nullopt;
  auto php_port = c.number(kPortMax);
  if (!php_port) return std::nullopt;
  b.php_port = static_cast<std::uint16_t>(*php_port);
  if (!c.literal(R"(,"seq":)")) return std::nullopt;
  auto seq = c.number(kU64Max);
  if (!seq || !c.at_end()) return std::nullopt;
  b.seq = *seq;
  return b;
}

// Orders mains: the higher generation first, then the newer beacon.
bool decides_over(const PairBeacon& a, const PairBeacon& b) {
  // Equal generation and seq give false both ways, so the loops below keep the beacon they met
  // first.
  return a.generation != b.generation ? a.generation > b.generation : a.seq > b.seq;
}

}  // namespace

std::optional<std::string> pair_beacon_text(const PairBeacon& beacon, PairKey key) {
  // The same tests parse_body makes, so a value the reader would refuse here is never sent.
  if (!is_pairing_id(beacon.pairing) || !is_dotted_ipv4(beacon.host) || beacon.generation == 0) return std::nullopt;
  std::string text = body_text(beacon);
  const auto tag = platform::hmac_sha256(key, text);
  if (!tag) return std::nullopt;
  text += kMacMember;
  text += hex_of(*tag);
  text += "\"}";
  return text;
}

std::expected<PairBeacon, BeaconRejection> read_pair_beacon(std::string_view bytes, std::string_view pairing,
                                                            PairKey key) {
  // The tag covers everything before its member; the member closes the text.
  const auto mac_at = bytes.rfind(kMacMember);
  // The size test keeps the length computed below from wrapping. A text ending in ,"mac":"} also
  // ends in a quote and brace, but that quote belongs to the member: only one byte follows it
  // where two are needed.
  if (mac_at == std::string_view::npos || mac_at + kMacMember.size() + 2 > bytes.size() || !bytes.ends_with("\"}"))
    return std::unexpected(BeaconRejection::malformed);
  const std::string_view body = bytes.substr(0, mac_at);
  const std::string_view mac_hex =
      bytes.substr(mac_at + kMacMember.size(), bytes.size() - mac_at - kMacMember.size() - 2);
  auto beacon = parse_body(body);
  const auto claimed = tag_from_hex(mac_hex);
  if (!beacon || !claimed) return std::unexpected(BeaconRejection::malformed);
  // The pairing is compared before the tag is computed, so other_pairing rests on what the
  // datagram claims. A tag the system cannot compute counts as bad_tag.
  if (beacon->pairing != pairing) return std::unexpected(BeaconRejection::other_pairing);
  const auto tag = platform::hmac_sha256(key, body);
  if (!tag || !platform::same_bytes_constant_time(*tag, *claimed)) return std::unexpected(BeaconRejection::bad_tag);
  return std::move(*beacon);
}

PairVerdict judge_pairing(const OwnPairing& own, const std::vector<PairBeacon>& seen) {
  if (own.role != TillRole::main) return {};
  std::optional<PairBeacon> higher;
  std::optional<PairBeacon> same;
  for (const PairBeacon& b : seen) {
    // Its own beacons come back to it on the same network.
    if (b.role != TillRole::main || b.host == own.host) continue;
    if (b.generation > own.generation) {
      if (!higher || decides_over(b, *higher)) higher = b;
    } else if (b.generation == own.generation) {
      if (!same || decides_over(b, *same)) same = b;
    }
  }
  // fenced outranks conflict: a main of generation 2 that sees other mains of generations 2 and 3
  // is fenced by the 3.
  if (higher) return PairVerdict{PairVerdictKind::fenced, higher};
  if (same) return PairVerdict{PairVerdictKind::conflict, same};
  return {};
}

std::optional<PairBeacon> main_to_follow(const std::vector<PairBeacon>& seen) {
  std::optional<PairBeacon> best;
  for (const PairBeacon& b : seen)
    if (b.role == TillRole::main && (!best || decides_over(b, *best))) best = b;
  return best;
}

// Filters before choosing, so a higher main with an unknown port does not hide a usable one: with
// generation 4 known, a generation 5 beacon with db_port 0 loses to a generation 4 beacon with
// both ports set. The role is left to main_to_follow, which also gives nullopt when nothing
// remains.
std::optional<PairBeacon> main_for_standby(const std::vector<PairBeacon>& seen, std::uint64_t known_generation) {
  std::vector<PairBeacon> serving;
  for (const PairBeacon& b : seen)
    if (b.db_port != 0 && b.php_port != 0 && b.generation >= known_generation) serving.push_back(b);
  return main_to_follow(serving);
}

}  // namespace kv
