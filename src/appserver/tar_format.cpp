/*
 * Turns raw header blocks and extension bodies into checked values without keeping any state
 * between calls. A block is first tested for zeros and for its checksum, then decoded into a
 * header whose type decides whether it is an entry or extends the next one. Numbers pass through
 * one parser that reports negative values and caps large ones. Entry names stay untrusted text
 * until safe_entry_path has turned them into a relative path.
 */
#include "appserver/tar_format.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kv {

namespace {

constexpr std::size_t kNameAt = 0, kNameSize = 100;
constexpr std::size_t kModeAt = 100;
constexpr std::size_t kSizeAt = 124, kSizeSize = 12;
constexpr std::size_t kChecksumAt = 148, kChecksumSize = 8;
constexpr std::size_t kTypeAt = 156;
constexpr std::size_t kMagicAt = 257;
constexpr std::size_t kPrefixAt = 345, kPrefixSize = 155;
constexpr std::size_t kSparseAt = 386;
constexpr std::size_t kIsExtendedAt = 482;

// 2^63 - 1, the cap for each size read here, so a parsed value also fits a signed 64-bit integer.
constexpr std::uint64_t kMaxValue = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A NUL-terminated text field (or one that fills its whole width).
std::string_view field_text(TarBlock block, std::size_t at, std::size_t size) {
  const char* p = reinterpret_cast<const char*>(block.data() + at);
  return {p, ::strnlen(p, size)};
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string tar_error_text(const TarError& e) {
  switch (e.kind) {
    case TarErrorKind::not_tar:
      return "not a tar archive";
    case TarErrorKind::truncated:
      return "truncated archive";
    case TarErrorKind::bad_checksum:
      return "damaged archive (header checksum mismatch)";
    case TarErrorKind::bad_size:
      return "damaged archive (unreadable entry size)";
    case TarErrorKind::bad_extension:
      return "damaged archive (malformed pax header)";
    case TarErrorKind::extension_too_large:
      return "damaged archive (extension header too large)";
    case TarErrorKind::too_many_extensions:
      return "damaged archive (too many extension headers)";
    case TarErrorKind::dangling_extension:
      return "damaged archive (extension header without an entry)";
    case TarErrorKind::write:
      return e.detail;
  }
  return "unknown tar error";
}

TarType tar_type(char typeflag) {
  switch (typeflag) {
    case '0':
    case '\0':
    case '7':
      return TarType::file;
    case '5':
    case 'D':
      return TarType::folder;
    case 'x':
    case 'X':
      return TarType::pax_local;
    case 'g':
      return TarType::pax_global;
    case 'L':
      return TarType::long_name;
    case 'K':
      return TarType::long_link;
    case 'A':
      return TarType::acl;
    case 'V':
      return TarType::volume_label;
    case 'S':
      return TarType::gnu_sparse;
    default:
      return TarType::other;
  }
}

// Links, devices and unknown types count as entries although they are not written. That way they
// use up the extension headers in front of them, which would otherwise apply to the next file.
bool tar_type_is_entry(TarType t) {
  return t == TarType::file || t == TarType::folder || t == TarType::gnu_sparse || t == TarType::other;
}

bool tar_block_is_zero(TarBlock block) {
  return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; });
}

std::optional<std::uint64_t> parse_tar_number(std::span<const std::uint8_t> field) {
  if (field.empty()) return 0;
  if (field[0] & 0x80) {
    // Base-256: big-endian two's complement in the remaining 7 + 8n bits.
    if (field[0] & 0x40) return std::nullopt;  // negative
    std::uint64_t v = field[0] & 0x3f;
    for (std::size_t i = 1; i < field.size(); ++i) {
      // Past 2^55 - 1 another shift by 8 bits would exceed the cap, so the value saturates instead
      // of wrapping. Below it, final bytes 02 00 after zeros give 2 * 256 = 512.
      if (v > (kMaxValue >> 8)) return kMaxValue;
      v = (v << 8) | field[i];
    }
    return v;
  }
  std::size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
  if (i < field.size() && field[i] == '-') return std::nullopt;
  std::uint64_t v = 0;
  // Stops at the first byte that is no octal digit, usually the closing NUL or space.
  // "00000001000" gives 512, and a field without digits gives 0.
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    // Up to 2^60 - 1 there is room for three more bits; beyond that the result is capped.
    if (v > (kMaxValue >> 3)) return kMaxValue;
    v = (v << 3) | static_cast<std::uint64_t>(field[i] - '0');
  }
  return v;
}

bool tar_checksum_ok(TarBlock block) {
  const auto field = block.subspan(kChecksumAt, kChecksumSize);
  for (std::uint8_t c : field) {
    // parse_tar_number would stop quietly at a stray byte or accept base-256, so the field is
    // restricted to octal digits, spaces and NULs beforehand.
    if (c != ' ' && c != '\0' && (c < '0' || c > '7')) return false;
  }
  const auto stored = parse_tar_number(field);
  if (!stored) return false;
  std::int64_t unsigned_sum = 0, signed_sum = 0;
  for (std::size_t i = 0; i < kTarBlockSize; ++i) {
    const bool in_field = i >= kChecksumAt && i < kChecksumAt + kChecksumSize;
    // The sum was taken before the checksum was known, with the field holding eight spaces, which
    // add 8 * 32 = 256. An all-zero block therefore sums to 256 but stores 0 and fails, so callers
    // must look for the end block first.
    const std::uint8_t b = in_field ? std::uint8_t{' '} : block[i];
    unsigned_sum += b;
    // The two sums differ only for bytes from 0x80 up: 0xE9 adds 233 to one and -23 to the other.
    signed_sum += static_cast<std::int8_t>(b);
  }
  const auto want = static_cast<std::int64_t>(*stored);
  return want == unsigned_sum || want == signed_sum;
}

// Stricter than the checksum alone, because at the start of the input the question is whether this
// is a tar archive at all.
bool tar_first_block_plausible(TarBlock block) {
  if (!tar_checksum_ok(block)) return false;
  const char type = static_cast<char>(block[kTypeAt]);
  const bool type_ok = type == '\0' || (type >= '0' && type <= '9') || (type >= 'A' && type <= 'Z') ||
                       (type >= 'a' && type <= 'z');
  const std::uint8_t mode0 = block[kModeAt];
  const bool mode_ok = mode0 == 0 || mode0 == 0xff || mode0 == ' ' || (mode0 >= '0' && mode0 <= '7');
  return type_ok && mode_ok;
}

TarHeader decode_tar_header(TarBlock block) {
  TarHeader h;
  h.typeflag = static_cast<char>(block[kTypeAt]);
  static constexpr std::uint8_t kGnuMagic[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', '\0'};
  // The GNU magic has to be tested first, since it also begins with the five letters compared
  // below. A block with neither magic stays v7.
  if (std::memcmp(block.data() + kMagicAt, kGnuMagic, sizeof kGnuMagic) == 0) {
    h.dialect = TarDialect::gnu;
  } else if (std::memcmp(block.data() + kMagicAt, "ustar", 5) == 0) {
    h.dialect = TarDialect::ustar;
  }
  const std::string_view name = field_text(block, kNameAt, kNameSize);
  // Only the ustar layout has a prefix here; GNU headers use part of the same range for the sparse
  // map, which must not end up in the name. Prefix "a/b" and name "c.txt" give "a/b/c.txt".
  const std::string_view prefix =
      h.dialect == TarDialect::ustar ? field_text(block, kPrefixAt, kPrefixSize) : std::string_view();
  if (!prefix.empty()) {
    h.name.assign(prefix);
    if (h.name.back() != '/') h.name += '/';
  }
  h.name.append(name);
  h.size = parse_tar_number(block.subspan(kSizeAt, kSizeSize));
  h.sparse_map_continues =
      h.dialect == TarDialect::gnu && h.typeflag == 'S' && block[kSparseAt] != 0 && block[kIsExtendedAt] != 0;
  return h;
}

// 0 stays 0, 512 stays 512 and 513 becomes 1024. The addition does not wrap for sizes up to 2^63 -
// 1.
std::uint64_t tar_padded_size(std::uint64_t size) {
  const std::uint64_t rest = size % kTarBlockSize;
  return rest == 0 ? size : size + (kTarBlockSize - rest);
}

// Walks the body record by record, and one malformed record rejects the whole set. In "13
// path=ab/c\n" the 13 covers two digits, the space, nine bytes of text and the newline.
std::expected<PaxRecords, TarErrorKind> parse_pax_records(std::string_view body) {
  if (const auto nul = body.find('\0'); nul != std::string_view::npos) body = body.substr(0, nul);
  PaxRecords out;
  std::optional<std::string_view> path;
  while (!body.empty()) {
    // "<length> <key>=<value>\n", the length counting the whole record.
    std::size_t i = 0;
    std::uint64_t length = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
      length = length * 10 + static_cast<std::uint64_t>(body[i] - '0');
      // Checked after each digit, so a long run of digits is refused before the length can
      // overflow.
      if (length > body.size()) return std::unexpected(TarErrorKind::bad_extension);
      ++i;
    }
    // The length must reach past the space to a newline inside the body. This also keeps the
    // subtraction for the record below from going under zero: with 13 and i = 2 it takes 13 - 2 -
    // 2 = 9 bytes.
    if (i == 0 || i >= body.size() || body[i] != ' ' || length <= i + 1 || length > body.size() ||
        body[length - 1] != '\n') {
      return std::unexpected(TarErrorKind::bad_extension);
    }
    const std::string_view record = body.substr(i + 1, length - i - 2);
    body.remove_prefix(length);
    const std::size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::unexpected(TarErrorKind::bad_extension);
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    if (key == "path") {
      // A view is enough while parsing, as remove_prefix moves only the start of body and leaves
      // the bytes in place.
      path = value;
    } else if (key == "size") {
      // Nineteen digits stay below 2^64, so the sum cannot wrap before it is compared with the
      // cap. Unlike header sizes, a larger value is an error here and is not capped.
      if (value.empty() || value.size() > 19 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected(TarErrorKind::bad_size);
      }
      std::uint64_t v = 0;
      for (char c : value) v = v * 10 + static_cast<std::uint64_t>(c - '0');
      if (v > kMaxValue) return std::unexpected(TarErrorKind::bad_size);
      out.size = v;
    } else if (key.starts_with("GNU.sparse.")) {
      out.sparse = true;
    }
  }
  // An empty last "path" leaves the result unset even when an earlier record had a name, and the
  // entry then keeps the name it would have had without this set.
  if (path && !path->empty()) out.path = std::string(*path);
  return out;
}

std::string_view gnu_long_text(std::string_view body) {
  const auto nul = body.find('\0');
  return nul == std::string_view::npos ? body : body.substr(0, nul);
}

// Rebuilds the name from its components: "./a//b\c/" becomes "a/b/c". An empty name is refused,
// whereas "." yields an empty path, so callers must tell the two results apart.
std::optional<std::string> safe_entry_path(std::string_view name) {
  if (name.empty() || is_separator(name.front())) return std::nullopt;
  if (name.find(':') != std::string_view::npos) return std::nullopt;
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t j = i;
    while (j < name.size() && !is_separator(name[j])) ++j;
    const std::string_view part = name.substr(i, j - i);
    // Only a whole component is compared, so "..a" remains an ordinary name. The test precedes any
    // joining, which means "a/../b" is refused and not resolved.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out.append(part);
    }
    // Steps over the separator; after the last component i lands one past the end, which ends the
    // loop.
    i = j + 1;
  }
  return out;
}

}  // namespace kv
