// The tar format as the bundle reader understands it: POSIX ustar with pax
// extended headers, GNU tar's variant (long names, volume labels, sparse
// entries) and the old v7 layout. Pure rules; tar_reader.h streams with them.
//
// A header block (512 bytes; numbers are octal text, or base-256 binary when
// the first byte has its top bit set):
//
//   offset size
//     0   100  name
//   100     8  mode
//   124    12  size
//   148     8  checksum: the sum of all 512 bytes, this field counted as spaces
//   156     1  type: '0' or NUL or '7' file, '5' folder, '1' hard link,
//              '2' symbolic link, '3' '4' devices, '6' FIFO;
//              'x' 'X' pax records for the next entry, 'g' global pax records,
//              'L' 'K' GNU long name / long link name of the next entry,
//              'V' GNU volume label, 'A' Solaris ACL, 'S' GNU sparse file,
//              'D' GNU folder listing
//   257     6  magic: "ustar\0" + version "00" (POSIX), "ustar " + " \0" (GNU)
//   345   155  POSIX: name prefix ("prefix/name")
//   386    96  GNU: the first four sparse map entries (offset, size)
//   482     1  GNU: the sparse map goes on in further 512-byte blocks
//
// Data follows the header, padded to whole blocks. An all-zero block ends the
// archive. Pax records are "<length> <key>=<value>\n" with the length in
// decimal counting the whole record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kv {

inline constexpr std::size_t kTarBlockSize = 512;
using TarBlock = std::span<const std::uint8_t, kTarBlockSize>;

// Bodies of extension headers (pax records, long names) longer than this are
// refused: no real name or record set comes near it.
inline constexpr std::uint64_t kTarMaxExtensionSize = std::uint64_t{1} << 20;
// Extension headers in front of one entry.
inline constexpr int kTarMaxExtensionHeaders = 32;

enum class TarErrorKind {
  not_tar,              // the first block is not a tar header (or there is nothing)
  truncated,            // the data ends inside a header, an entry or its padding
  bad_checksum,         // a header's checksum does not match
  bad_size,             // a size that cannot be read: negative, too large, not a number
  bad_extension,        // malformed pax records
  extension_too_large,  // an extension body over kTarMaxExtensionSize
  too_many_extensions,  // over kTarMaxExtensionHeaders in front of one entry
  dangling_extension,   // extension headers followed by the end of the archive
  write,                // writing an entry failed (detail: the system's text)
};

struct TarError {
  TarErrorKind kind = TarErrorKind::not_tar;
  std::string detail;
};

std::string tar_error_text(const TarError& e);

enum class TarDialect { v7, ustar, gnu };

// What a header's type byte means to this reader.
enum class TarType {
  file,           // '0', NUL, '7'
  folder,         // '5', 'D'
  pax_local,      // 'x', 'X'
  pax_global,     // 'g' (records ignored)
  long_name,      // 'L'
  long_link,      // 'K'
  acl,            // 'A' (ignored)
  volume_label,   // 'V' (ignored, no body)
  gnu_sparse,     // 'S' (skipped)
  other,          // links, devices, FIFOs and unknown types (skipped)
};

TarType tar_type(char typeflag);
// Whether a header of this type describes an entry (rather than extending the next one).
bool tar_type_is_entry(TarType t);

bool tar_block_is_zero(TarBlock block);
// The checksum field holds octal text equal to the header's sum, counted with
// unsigned bytes or (as some old writers did) signed ones.
bool tar_checksum_ok(TarBlock block);
// The first block of an archive: a valid checksum, a letter or digit (or NUL)
// as type and a plausible mode.
bool tar_first_block_plausible(TarBlock block);

// A numeric field: leading spaces, then octal digits up to the first other
// byte; or base-256 when the top bit of the first byte is set. nullopt for a
// negative value; values over 2^63 - 1 read as 2^63 - 1 (the data then ends
// first, as it does for other readers).
std::optional<std::uint64_t> parse_tar_number(std::span<const std::uint8_t> field);

struct TarHeader {
  char typeflag = 0;
  TarDialect dialect = TarDialect::v7;
  std::string name;                 // ustar: prefix and name joined with '/'
  std::optional<std::uint64_t> size;  // nullopt: unreadable
  bool sparse_map_continues = false;  // GNU sparse map blocks follow this header
};

TarHeader decode_tar_header(TarBlock block);

// The bytes of the data a header announces, with its padding.
std::uint64_t tar_padded_size(std::uint64_t size);

struct PaxRecords {
  std::optional<std::string> path;  // the last "path" record, when not empty
  std::optional<std::uint64_t> size;  // the last "size" record
  bool sparse = false;              // any "GNU.sparse.*" record
};

// Parses a pax body. Records end at the first NUL byte, as other readers do.
std::expected<PaxRecords, TarErrorKind> parse_pax_records(std::string_view body);

// The text of a GNU long name or long link body: up to its first NUL.
std::string_view gnu_long_text(std::string_view body);

// The relative path an entry name is written to, '/' separated, with "."
// components and repeated separators removed; "" for the archive's own "."
// entry (nothing to write). nullopt for a name that must never be written:
// absolute, with a ".." component, or with a ':' (a drive or a data stream on
// Windows). '\\' counts as a separator too, so a name cannot mean something
// else on another system.
std::optional<std::string> safe_entry_path(std::string_view name);

}  // namespace kv
