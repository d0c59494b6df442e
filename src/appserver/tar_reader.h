// A streaming tar reader: fed the archive in pieces of any size (a header may
// be split anywhere), it hands folders and regular files to a sink as it
// reads them and keeps nothing of a file's data.
//
// Only folders and regular files reach the sink, with paths made safe by
// safe_entry_path. Links, devices, FIFOs, sparse files, unknown types and
// entries whose path is absolute, has a ".." component or a ':' are skipped
// and counted. Extension headers (pax records, GNU long names) apply to the
// entry that follows them; where a long name and pax records both give a
// name, the first of them wins, as in libarchive. Two pax record sets or two
// long names for one entry are refused: readers disagree about which counts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "appserver/tar_format.h"

namespace kv {

// Where the entries go. A failure stops the reader (TarErrorKind::write with
// the sink's text).
class TarEntrySink {
 public:
  virtual ~TarEntrySink() = default;
  virtual std::expected<void, std::string> folder(std::string_view rel) = 0;
  virtual std::expected<void, std::string> file_begin(std::string_view rel) = 0;
  virtual std::expected<void, std::string> file_data(std::span<const std::uint8_t> bytes) = 0;
  virtual std::expected<void, std::string> file_end() = 0;
};

struct TarCounts {
  std::size_t files = 0;    // file entries handed to the sink
  std::size_t folders = 0;  // folder entries handed to the sink
  std::size_t skipped = 0;  // entries refused (see above)
};

class TarReader {
 public:
  explicit TarReader(TarEntrySink& sink);
  ~TarReader();  // wipes what it holds of the archive
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next piece of the archive. After a failure every call returns it again.
  std::expected<void, TarError> feed(std::span<const std::uint8_t> bytes);
  // The end of the data: fails when it falls inside a header or an entry.
  // Everything after the end-of-archive block is ignored.
  std::expected<void, TarError> finish();

  const TarCounts& counts() const { return counts_; }

 private:
  enum class State { header, extension, sparse_map, data, skip, end, failed };

  std::expected<void, TarError> on_header(TarBlock block);
  std::expected<void, TarError> on_entry(const TarHeader& h, TarType type);
  std::expected<void, TarError> on_extension_body();
  std::expected<void, TarError> fail(TarErrorKind kind, std::string detail = {});
  void skip_then_header(std::uint64_t bytes);
  void clear_pending();

  TarEntrySink& sink_;
  State state_ = State::header;
  TarCounts counts_;
  TarError error_;
  bool first_block_ = true;

  std::array<std::uint8_t, kTarBlockSize> block_{};
  std::size_t block_fill_ = 0;
  std::uint64_t remaining_ = 0;  // data, skip: bytes left
  std::uint64_t padding_ = 0;    // data: padding after the file's bytes

  // Extension header being read, and what extension headers said so far
  // about the next entry.
  TarType ext_type_ = TarType::other;
  std::uint64_t ext_size_ = 0;
  std::string ext_body_;
  int ext_headers_ = 0;
  bool pending_ = false;  // extension headers wait for their entry
  std::optional<std::string> pending_name_;
  std::optional<std::uint64_t> pending_size_;
  bool pending_sparse_ = false;
  bool pending_pax_ = false;        // a pax record set was seen for the next entry
  bool pending_long_name_ = false;  // a GNU long name was seen for the next entry
};

}  // namespace kv
