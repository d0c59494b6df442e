// Dump files: what marks a text as a MariaDB dump, gzip compression on the
// way out, and reading a dump file back (gzip or plain SQL) as a stream.
//
//   /*M!999999\- enable the sandbox mode */      (newer mariadb-dump only)
//   -- MariaDB dump 10.19  Distrib ...           (mysqldump: "-- MySQL dump ...")
//   ...statements...
//   -- Dump completed on 2026-01-01 12:00:00    (last line: the dump ran to its end)
#pragma once

#include <cstdint>
#include <expected>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "database/dump_guard.h"
#include "foundation/install_layout.h"

namespace kv {

// The client command that keeps a loaded file from running shell commands or
// other client commands (an executable comment: older programs ignore it).
inline constexpr std::string_view kSandboxLine = "/*M!999999\\- enable the sandbox mode */\n";

// Whether the first bytes of a text carry a dump header: within its first
// five lines, a line beginning "-- MariaDB dump " or "-- MySQL dump ".
bool has_dump_header(std::string_view head);
// Whether the last non-empty line of a text begins "-- Dump completed".
bool has_completion_line(std::string_view tail);

// Follows a text given in pieces and keeps what the two rules above need:
// its first bytes and its last bytes.
class DumpTextCheck {
 public:
  void feed(std::string_view piece);
  bool header_seen() const { return has_dump_header(head_); }
  bool completed() const { return has_completion_line(tail_); }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::string head_;
  std::string tail_;
  std::uint64_t bytes_ = 0;
};

// Compresses into gzip (zlib's default level, like gzip itself) and hands
// the compressed bytes to `sink`.
class GzipWriter {
 public:
  using Sink = std::function<std::expected<void, std::string>(std::string_view)>;
  explicit GzipWriter(Sink sink);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  std::expected<void, std::string> write(std::string_view data);
  // Ends the gzip stream (trailer with length and CRC).
  std::expected<void, std::string> finish();
  std::uint64_t compressed_bytes() const { return out_bytes_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Sink sink_;
  std::uint64_t out_bytes_ = 0;
};

// What reading a dump file can run into.
enum class DumpReadError {
  unreadable,      // cannot be opened or read
  corrupt,         // a gzip file whose data is damaged
  truncated,       // a gzip file that ends before its end
};

// Reads a file as plain text: gzip files (by their magic bytes, several
// members allowed) are decompressed, anything else is passed as it is.
class DumpReader {
 public:
  static std::expected<DumpReader, DumpReadError> open(const Path& file);
  DumpReader(DumpReader&&) noexcept;
  DumpReader& operator=(DumpReader&&) noexcept;
  ~DumpReader();
  // The next piece of text; an empty piece at the end of the file.
  std::expected<std::string_view, DumpReadError> next();
  bool compressed() const;
  std::uint64_t file_size() const;
  std::uint64_t file_bytes_read() const;  // of the file itself (for progress)

 private:
  DumpReader();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The whole-file test before a dump is loaded: readable to its end (every
// gzip check passed), a dump header, the completion line, and nothing that
// DumpGuard refuses (the server's own schema, its accounts, a line longer
// than `max_line`). Reading stops at the first problem, and memory stays
// bounded whatever the file holds.
enum class DumpFileProblem {
  unreadable,
  damaged,
  not_a_dump,
  incomplete,
  system_schema,  // it would change the `mysql` schema
  accounts,       // it would change accounts or privileges
  line_too_long,  // a line longer than the server's packet limit
};
std::expected<void, DumpFileProblem> check_dump_file(const Path& file, std::uint64_t max_line = kMaxPacketBytes);
// "not a MariaDB dump", ... (for messages)
std::string describe(DumpFileProblem problem);

}  // namespace kv
