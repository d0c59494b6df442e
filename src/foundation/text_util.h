// Small text rules shared by the foundation's parsers.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// A whole number as this program writes one: 1 to 19 ASCII digits, no sign,
// no leading zero ("0" itself is one), at most `max`; nullopt otherwise.
std::optional<std::uint64_t> plain_decimal(std::string_view s,
                                           std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

bool is_valid_utf8(std::string_view s);
// Removes leading and trailing Unicode white space (UTF-8 input).
std::string_view trim_unicode_space(std::string_view s);
// Lower-cases ASCII A-Z only.
std::string ascii_lower(std::string_view s);
// Decodes UTF-8, replacing each invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view s);
// FNV-1a (64 bits) of the bytes, and the same as 16 lower-case hex digits: a
// name that stays the same for the same input from one run (and build) to the
// next.
std::uint64_t fnv1a64(std::string_view bytes);
std::string fnv1a64_hex(std::string_view bytes);

// A UTC time as digits: "YYYY{date_sep}MM{date_sep}DD{mid}hh{time_sep}mm{time_sep}ss".
std::string utc_time_text(std::int64_t unix_seconds, const char* date_sep, const char* mid, const char* time_sep);

}  // namespace kv
