/*
 * Reads a tar stream in pieces of any size and passes folders and file contents to a sink as they
 * arrive. feed runs a state machine: a header leads to an extension body or an entry, an entry to
 * its data and padding, and those back to the next header. Extension headers leave their values in
 * the pending fields until on_entry uses and clears them. The first error is kept and returned
 * from then on. finish must follow the last piece, because only it can tell a complete archive
 * from one cut short.
 */
#include "appserver/tar_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/secure_memory.h"

namespace kv {

namespace {

// GNU sparse map continuation block: 21 entries of 24 bytes, then the
// "continues" byte.
constexpr std::size_t kSparseMapContinuesAt = 504;

// Types whose header size says nothing: no data follows them (unless a pax
// "size" record says so).
bool type_has_no_body(char typeflag) { return typeflag >= '1' && typeflag <= '6'; }

}  // namespace

TarReader::TarReader(TarEntrySink& sink) : sink_(sink) {}

TarReader::~TarReader() {
  platform::secure_wipe(block_.data(), block_.size());
  platform::secure_wipe(ext_body_);
  if (pending_name_) platform::secure_wipe(*pending_name_);
}

std::expected<void, TarError> TarReader::fail(TarErrorKind kind, std::string detail) {
  state_ = State::failed;
  error_ = TarError{kind, std::move(detail)};
  return std::unexpected(error_);
}

// Zero bytes must go straight to the header state. In the skip state finish would call an archive
// truncated although it ended exactly on a block boundary.
void TarReader::skip_then_header(std::uint64_t bytes) {
  remaining_ = bytes;
  state_ = bytes == 0 ? State::header : State::skip;
}

// Forgets everything gathered for one entry so that nothing carries over to the next. The name is
// wiped before the reset, which gives up access to its memory.
void TarReader::clear_pending() {
  pending_ = false;
  ext_headers_ = 0;
  if (pending_name_) platform::secure_wipe(*pending_name_);
  pending_name_.reset();
  pending_size_.reset();
  pending_sparse_ = false;
  pending_pax_ = false;
  pending_long_name_ = false;
}

std::expected<void, TarError> TarReader::feed(std::span<const std::uint8_t> in) {
  while (!in.empty()) {
    switch (state_) {
      case State::failed:
        return std::unexpected(error_);
      case State::end:
        // Input after the end block is ignored, whatever it holds.
        return {};
      case State::header:
      case State::sparse_map: {
        // A whole block straight from the input when it lies there, else
        // gathered across pieces.
        std::span<const std::uint8_t> block;
        // Reading in place is allowed only when nothing has been gathered, or the bytes would get
        // out of order. With pieces of 300 and 700 bytes, the second first supplies the missing
        // 212 and its last 488 start the next block.
        if (block_fill_ == 0 && in.size() >= kTarBlockSize) {
          block = in.first(kTarBlockSize);
          in = in.subspan(kTarBlockSize);
        } else {
          const std::size_t n = std::min(kTarBlockSize - block_fill_, in.size());
          std::memcpy(block_.data() + block_fill_, in.data(), n);
          block_fill_ += n;
          in = in.subspan(n);
          if (block_fill_ < kTarBlockSize) return {};
          // Reset before the block is used, since finish takes a nonzero fill as a header cut off
          // midway.
          block_fill_ = 0;
          block = block_;
        }
        if (state_ == State::sparse_map) {
          // on_entry left the padded data size in remaining_; it stays untouched until the last
          // map block, then the data is skipped.
          if (block[kSparseMapContinuesAt] == 0) skip_then_header(remaining_);
          break;
        }
        if (auto r = on_header(TarBlock(block.data(), kTarBlockSize)); !r) return r;
        break;
      }
      case State::extension: {
        // Takes only what the body still lacks, since the rest of the input is padding or the next
        // header. The minimum is formed in 64 bits, so the cast to size_t cannot cut it.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(ext_size_ - ext_body_.size(), in.size()));
        ext_body_.append(reinterpret_cast<const char*>(in.data()), n);
        in = in.subspan(n);
        if (ext_body_.size() == ext_size_) {
          if (auto r = on_extension_body(); !r) return r;
        }
        break;
      }
      case State::data: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
        // The sink gets a view into the caller's input, in portions that follow the pieces fed.
        if (auto w = sink_.file_data(in.first(n)); !w) return fail(TarErrorKind::write, w.error());
        in = in.subspan(n);
        remaining_ -= n;
        if (remaining_ == 0) {
          // The file is closed once its last byte is delivered, before the padding has been seen.
          // If the padding is missing, the sink already has the whole file and finish still
          // reports truncation.
          if (auto w = sink_.file_end(); !w) return fail(TarErrorKind::write, w.error());
          skip_then_header(padding_);
        }
        break;
      }
      case State::skip: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
        in = in.subspan(n);
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::header;
        break;
      }
    }
  }
  // Reached with a failed state when feed is called with an empty piece, as the loop then never
  // runs.
  if (state_ == State::failed) return std::unexpected(error_);
  return {};
}

std::expected<void, TarError> TarReader::finish() {
  switch (state_) {
    case State::failed:
      return std::unexpected(error_);
    case State::end:
      return {};
    case State::header:
      // A partial block is tested first: 100 bytes of input are truncated, while no input at all
      // is not a tar archive.
      if (block_fill_ > 0) return fail(TarErrorKind::truncated);
      if (first_block_) return fail(TarErrorKind::not_tar);
      if (pending_) return fail(TarErrorKind::dangling_extension);
      // Some writers leave out the end-of-archive blocks.
      return {};
    // An extension body, sparse map, file data or padding was still owed.
    default:
      return fail(TarErrorKind::truncated);
  }
}

std::expected<void, TarError> TarReader::on_header(TarBlock block) {
  const bool first = first_block_;
  first_block_ = false;
  // Must come before the checksum test, which a zero block fails. One such block ends the archive,
  // even as the very first, and an input that starts with it counts as empty.
  if (tar_block_is_zero(block)) {
    if (pending_) return fail(TarErrorKind::dangling_extension);
    state_ = State::end;
    return {};
  }
  if (first ? !tar_first_block_plausible(block) : !tar_checksum_ok(block)) {
    return fail(first ? TarErrorKind::not_tar : TarErrorKind::bad_checksum);
  }
  const TarHeader h = decode_tar_header(block);
  const TarType type = tar_type(h.typeflag);
  if (tar_type_is_entry(type)) return on_entry(h, type);

  // Counts global records and labels too, and starts again after each entry; the 33rd in a row is
  // refused.
  if (++ext_headers_ > kTarMaxExtensionHeaders) return fail(TarErrorKind::too_many_extensions);
  if (type != TarType::pax_global) pending_ = true;  // global records need no entry after them
  if (type == TarType::volume_label) {
    state_ = State::header;  // a label has no body
    return {};
  }
  if (!h.size) return fail(TarErrorKind::bad_size);
  // Checked before the reserve below, so a header cannot demand more than 1 MiB of memory.
  if (*h.size > kTarMaxExtensionSize) return fail(TarErrorKind::extension_too_large);
  ext_type_ = type;
  ext_size_ = *h.size;
  platform::secure_wipe(ext_body_);
  ext_body_.clear();
  // With the full size reserved, later appends do not move the body to a new buffer and leave an
  // unwiped copy in the old one.
  ext_body_.reserve(static_cast<std::size_t>(ext_size_));
  state_ = State::extension;
  // An empty body is handled at once, because feed enters the extension state only when more input
  // comes and finish would report truncation.
  if (ext_size_ == 0) return on_extension_body();
  return {};
}

// Takes over what a finished body says about the next entry, wipes it and skips its padding.
// Returning early with an error leaves the body to the destructor's wipe.
std::expected<void, TarError> TarReader::on_extension_body() {
  switch (ext_type_) {
    case TarType::pax_local: {
      // Readers disagree about which of two record sets for one entry
      // counts, so such an entry is refused rather than guessed at.
      if (pending_pax_) return fail(TarErrorKind::bad_extension);
      pending_pax_ = true;
      auto records = parse_pax_records(ext_body_);
      if (!records) return fail(records.error());
      // The first extension header in front of an entry wins.
      if (records->path && !pending_name_) pending_name_ = std::move(records->path);
      if (records->size && !pending_size_) pending_size_ = records->size;
      pending_sparse_ = pending_sparse_ || records->sparse;
      // Wipes a path that lost to an earlier name, and whatever the move left behind.
      if (records->path) platform::secure_wipe(*records->path);
      break;
    }
    case TarType::long_name:
      if (pending_long_name_) return fail(TarErrorKind::bad_extension);
      pending_long_name_ = true;
      // Unlike an empty pax path, an empty long name replaces the header's name, and a file or
      // folder is then skipped for having none.
      if (!pending_name_) pending_name_ = std::string(gnu_long_text(ext_body_));
      break;
    default:  // long link names, global pax records, ACLs: nothing this reader uses
      break;
  }
  // A body of 13 bytes is followed by 499 bytes of padding.
  const std::uint64_t padding = tar_padded_size(ext_size_) - ext_size_;
  platform::secure_wipe(ext_body_);
  ext_body_.clear();
  skip_then_header(padding);
  return {};
}

std::expected<void, TarError> TarReader::on_entry(const TarHeader& h, TarType type) {
  // Copied out together with the size and sparse flag, because clear_pending wipes them just
  // below.
  const std::string name = pending_name_ ? *pending_name_ : h.name;
  std::optional<std::uint64_t> size = pending_size_;
  // A pax size wins over everything, even for types without a body; otherwise links, devices and
  // folders count as 0 whatever their header says.
  if (!size) size = type_has_no_body(h.typeflag) ? std::optional<std::uint64_t>(0) : h.size;
  const bool sparse = pending_sparse_ || type == TarType::gnu_sparse;
  clear_pending();
  if (!size) return fail(TarErrorKind::bad_size);
  const std::uint64_t body = *size;
  const std::uint64_t padded = tar_padded_size(body);  // at most 2^63 - 1 + 511: no overflow
  if (padded > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(TarErrorKind::bad_size);  // no archive can hold it; other readers refuse it too
  }

  // A "file" whose name ends in '/' is a folder (some old writers do that).
  const bool folder = type == TarType::folder || (type == TarType::file && !name.empty() && name.back() == '/');
  const bool file = !folder && type == TarType::file && !sparse;
  // Empty for types that are not written and for names that must not be, so both end in the
  // skipping branch below.
  const auto rel = (folder || file) ? safe_entry_path(name) : std::nullopt;

  if (folder && rel) {
    if (!rel->empty()) {  // "./" itself needs nothing
      if (auto w = sink_.folder(*rel); !w) return fail(TarErrorKind::write, w.error());
      ++counts_.folders;
    }
    // A folder can carry data, such as a GNU listing, which has to be passed over to reach the
    // next header.
    skip_then_header(padded);
    return {};
  }
  if (file && rel && !rel->empty()) {
    if (auto w = sink_.file_begin(*rel); !w) return fail(TarErrorKind::write, w.error());
    ++counts_.files;
    // An empty file is closed here, since the data state would wait for input that may not come.
    if (body == 0) {
      if (auto w = sink_.file_end(); !w) return fail(TarErrorKind::write, w.error());
      skip_then_header(padded);
      return {};
    }
    remaining_ = body;
    // A file of 1000 bytes is padded to 1024, leaving 24 to skip after its data.
    padding_ = padded - body;
    state_ = State::data;
    return {};
  }
  // Skipped entries are no error, but their data must still be stepped over or it would be read as
  // headers.
  ++counts_.skipped;
  if (type == TarType::gnu_sparse && h.sparse_map_continues) {
    remaining_ = padded;  // skipped once the map's blocks are read
    state_ = State::sparse_map;
    return {};
  }
  skip_then_header(padded);
  return {};
}

}  // namespace kv
