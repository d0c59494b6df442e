/*
 * Strict UTF-8 decoding, white-space trimming, stable hashing and strict number and time
 * formatting, all without shared state. The validity check, the lossy copy and the trimming walk
 * their input through one decoder, so they agree on what counts as an invalid sequence. The
 * decoder reports a length of at least 1 even on failure, which keeps the lossy copy moving
 * forward. Trimming returns a view into the caller's bytes, so those must outlive the result.
 */
#include "foundation/text_util.h"

#include "platform/hash.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace kv {

namespace {

// Decodes one code point at s[i]; nullopt for an invalid sequence (then
// `len` holds how many bytes to replace: the maximal invalid prefix, >= 1).
std::optional<std::uint32_t> decode_one(std::string_view s, std::size_t i, std::size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  std::size_t n;
  std::uint32_t cp;
  // Bounds for the second byte only. Narrowing them after E0 and F0 rejects overlong forms, after
  // ED the surrogates, and after F4 anything above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  for (std::size_t k = 1; k <= n; ++k) {
    if (i + k >= s.size()) return std::nullopt;
    auto cc = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (cc < lo || cc > hi) : (cc & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (cc & 0x3F);
    // Counts only the bytes accepted so far. For E2 82 41 it stays 2 when 41 fails, so utf8_lossy
    // writes one U+FFFD and then keeps the "A".
    len = k + 1;
  }
  return cp;
}

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    if (!decode_one(s, i, len)) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    if (decode_one(s, i, len)) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view s) {
  // Forward: skip leading white space.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    auto cp = decode_one(s, i, len);
    if (!cp || !is_unicode_space(*cp)) break;
    i += len;
  }
  s.remove_prefix(i);
  // Backward: find the start of the last code point and test it.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    std::size_t len = 0;
    auto cp = decode_one(s, start, len);
    // The decoded code point must end exactly at the end of the text. With 20 80, the search steps
    // back to the space, but its length 1 leaves the stray 80 uncovered, so nothing is trimmed.
    if (!cp || start + len != s.size() || !is_unicode_space(*cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::uint64_t fnv1a64(std::string_view bytes) { return platform::fnv1a64(bytes); }

std::string fnv1a64_hex(std::string_view bytes) {
  std::uint64_t h = fnv1a64(bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  // Filled from the right, so small hashes keep their leading zeros and the width is always 16.
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = kDigits[h & 0xf];
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string utc_time_text(std::int64_t unix_seconds, const char* date_sep, const char* mid, const char* time_sep) {
  using namespace std::chrono;
  const sys_seconds t{seconds(unix_seconds)};
  // Rounds down rather than toward zero, so times before 1970 work: -1 falls on 1969-12-31 at
  // 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%s%02u%s%02u%s%02d%s%02d%s%02d", static_cast<int>(ymd.year()), date_sep,
                static_cast<unsigned>(ymd.month()), date_sep, static_cast<unsigned>(ymd.day()), mid,
                static_cast<int>(hms.hours().count()), time_sep, static_cast<int>(hms.minutes().count()), time_sep,
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<std::uint64_t> plain_decimal(std::string_view s, std::uint64_t max) {
  // Nineteen digits reach at most 9999999999999999999, which fits 64 bits, so the loop below
  // cannot overflow before `max` is checked.
  if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

}  // namespace kv
