/*
 * Compresses dump text into gzip pieces for a sink, reads dump files back as text whether gzipped
 * or plain, and judges whether a file is a whole dump fit to load. check_dump_file pulls pieces
 * from DumpReader and gives each to DumpTextCheck, which keeps just the beginning and end of the
 * text, and to DumpGuard, which reports risky content. A GzipWriter needs finish() after its last
 * write, since its destructor frees zlib's state without writing the rest of the stream.
 */
#include "database/dump_file.h"

#include <zlib.h>

#include <array>
#include <cstring>
#include <vector>

namespace kv {

namespace {

constexpr std::size_t kHeadKeep = 2048;
// Must hold the whole last line and any blanks after it, because has_completion_line compares the
// start of that line.
constexpr std::size_t kTailKeep = 512;
constexpr std::size_t kChunk = 64 * 1024;

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

}  // namespace

// Tries the first five lines, so a dump still passes when another line comes before its header,
// such as the sandbox comment that newer mariadb-dump versions write first. A last line without a
// newline is tried too.
bool has_dump_header(std::string_view head) {
  for (int n = 0; n < 5 && !head.empty(); ++n) {
    const auto nl = head.find('\n');
    const std::string_view line = head.substr(0, nl);
    if (line.starts_with("-- MariaDB dump ") || line.starts_with("-- MySQL dump ")) return true;
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  return false;
}

// The last line that is not blank decides. "-- Dump completed\n\n" passes, but with "SELECT 1;"
// after it the text fails, so the phrase somewhere earlier proves nothing.
bool has_completion_line(std::string_view tail) {
  for (;;) {
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' ')) tail.remove_suffix(1);
    if (tail.empty()) return false;
    const auto nl = tail.rfind('\n');
    const std::string_view line = trim_line(nl == std::string_view::npos ? tail : tail.substr(nl + 1));
    if (!line.empty()) return line.starts_with("-- Dump completed");
    // Reached when the last line holds only blanks ending in a tab, which the loop above does not
    // strip. Dropping that line shortens the tail, so the search comes to an end.
    tail = nl == std::string_view::npos ? std::string_view{} : tail.substr(0, nl);
  }
}

// Pieces may be of any size and may split a line anywhere; head and tail are joined across them.
void DumpTextCheck::feed(std::string_view piece) {
  bytes_ += piece.size();
  if (head_.size() < kHeadKeep) head_.append(piece.substr(0, kHeadKeep - head_.size()));
  // A piece this long replaces the old tail entirely. A shorter one is appended and the excess cut
  // from the front: 500 bytes kept plus 100 new make 600, so the oldest 88 go.
  if (piece.size() >= kTailKeep) {
    tail_.assign(piece.substr(piece.size() - kTailKeep));
  } else {
    tail_.append(piece);
    if (tail_.size() > kTailKeep) tail_.erase(0, tail_.size() - kTailKeep);
  }
}

// --- gzip out ------------------------------------------------------------------

struct GzipWriter::Impl {
  z_stream z{};
  bool ready = false;
  std::vector<char> out = std::vector<char>(kChunk);
};

// A failed deflateInit2 is only recorded in ready: write and finish then return an error, and the
// destructor skips deflateEnd.
GzipWriter::GzipWriter(Sink sink) : impl_(std::make_unique<Impl>()), sink_(std::move(sink)) {
  // 15 + 16: a gzip header and trailer around the deflate data.
  impl_->ready = deflateInit2(&impl_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipWriter::~GzipWriter() {
  if (impl_->ready) deflateEnd(&impl_->z);
}

namespace {
// Calls deflate until it has taken all the input and, for Z_FINISH, written the end of the stream.
// Each filled stretch of the buffer goes to the sink before the buffer is used again.
std::expected<void, std::string> pump_deflate(z_stream& z, std::vector<char>& out, int flush,
                                             const GzipWriter::Sink& sink, std::uint64_t& total) {
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, flush);
    // Z_BUF_ERROR is let through: it only means that no progress was possible, as when the call
    // before had used up the input and exactly filled the buffer.
    if (rc == Z_STREAM_ERROR) return std::unexpected("compression failed");
    const std::size_t have = out.size() - z.avail_out;
    if (have > 0) {
      if (auto w = sink(std::string_view(out.data(), have)); !w) return w;
      // Counted after the sink has accepted the bytes, so a failed write is not in the total.
      total += have;
    }
    if (flush == Z_FINISH) {
      // Pending data and the trailer may need several buffers, so only Z_STREAM_END finishes the
      // job.
      if (rc == Z_STREAM_END) return {};
    } else if (z.avail_in == 0 && z.avail_out != 0) {
      return {};
    }
  }
}
}  // namespace

std::expected<void, std::string> GzipWriter::write(std::string_view data) {
  if (!impl_->ready) return std::unexpected("compression not available");
  z_stream& z = impl_->z;
  while (!data.empty()) {
    // avail_in is 32 bits wide.
    const std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
    // zlib declares its input pointer without const but does not write through it. pump_deflate
    // uses up all n bytes before it succeeds, so the caller's data is not needed after write
    // returns.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(n);
    if (auto r = pump_deflate(z, impl_->out, Z_NO_FLUSH, sink_, out_bytes_); !r) return r;
    data.remove_prefix(n);
  }
  return {};
}

// Call once, after the last write. Without it the gzip data has no proper end, and DumpReader
// reports such a file as truncated.
std::expected<void, std::string> GzipWriter::finish() {
  if (!impl_->ready) return std::unexpected("compression not available");
  impl_->z.next_in = nullptr;
  impl_->z.avail_in = 0;
  return pump_deflate(impl_->z, impl_->out, Z_FINISH, sink_, out_bytes_);
}

// --- reading back ----------------------------------------------------------------

struct DumpReader::Impl {
  std::ifstream in;
  std::uint64_t size = 0;
  // Counts bytes of the file, not of the text, so that it can be compared with size to show
  // progress.
  std::uint64_t read = 0;
  bool gzip = false;
  bool z_ready = false;
  bool member_ended = false;  // the last gzip member ended exactly at the input so far
  bool at_end = false;
  z_stream z{};
  std::vector<char> raw = std::vector<char>(kChunk);
  std::vector<char> text = std::vector<char>(kChunk * 4);
  ~Impl() {
    if (z_ready) inflateEnd(&z);
  }
  // Refills the raw buffer; false at the end of the file or on an error.
  std::expected<std::size_t, DumpReadError> fill() {
    in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    // Meeting the end of the file sets failbit and eofbit, which is no error here: gcount still
    // gives the last bytes, and 0 on the call after that.
    if (in.bad()) return std::unexpected(DumpReadError::unreadable);
    read += got;
    return got;
  }
};

DumpReader::DumpReader() : impl_(std::make_unique<Impl>()) {}
// A move passes on only the pointer to Impl. The z_stream must keep its address, because zlib's
// inner state points back to it.
DumpReader::DumpReader(DumpReader&&) noexcept = default;
DumpReader& DumpReader::operator=(DumpReader&&) noexcept = default;
DumpReader::~DumpReader() = default;

std::expected<DumpReader, DumpReadError> DumpReader::open(const Path& file) {
  DumpReader r;
  Impl& m = *r.impl_;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::unexpected(DumpReadError::unreadable);
  m.size = std::filesystem::file_size(file, ec);
  if (ec) return std::unexpected(DumpReadError::unreadable);
  m.in.open(file, std::ios::binary);
  if (!m.in) return std::unexpected(DumpReadError::unreadable);
  auto got = m.fill();
  if (!got) return std::unexpected(got.error());
  // The content decides, not the file's name: these two bytes begin every gzip file. A file
  // shorter than two bytes is taken as plain text.
  m.gzip = *got >= 2 && static_cast<unsigned char>(m.raw[0]) == 0x1f && static_cast<unsigned char>(m.raw[1]) == 0x8b;
  if (m.gzip) {
    if (inflateInit2(&m.z, 15 + 16) != Z_OK) return std::unexpected(DumpReadError::unreadable);
    m.z_ready = true;
    m.z.next_in = reinterpret_cast<Bytef*>(m.raw.data());
    m.z.avail_in = static_cast<uInt>(*got);
  } else {
    // Plain text: the first piece is what was read.
    m.z.avail_in = static_cast<uInt>(*got);
  }
  return r;
}

bool DumpReader::compressed() const { return impl_->gzip; }
std::uint64_t DumpReader::file_size() const { return impl_->size; }
std::uint64_t DumpReader::file_bytes_read() const { return impl_->read; }

// An empty view means the end of the text. A returned view points into this reader's buffers, so
// it holds only until the next call.
std::expected<std::string_view, DumpReadError> DumpReader::next() {
  Impl& m = *impl_;
  if (m.at_end) return std::string_view{};
  if (!m.gzip) {
    if (m.z.avail_in > 0) {  // the piece read by open()
      const std::size_t n = m.z.avail_in;
      m.z.avail_in = 0;
      return std::string_view(m.raw.data(), n);
    }
    auto got = m.fill();
    if (!got) return std::unexpected(got.error());
    if (*got == 0) m.at_end = true;
    return std::string_view(m.raw.data(), *got);
  }
  for (;;) {
    if (m.z.avail_in == 0) {
      auto got = m.fill();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) {
        // The file may end only where a gzip member ends; anywhere else its tail is missing.
        if (m.member_ended) {
          m.at_end = true;
          return std::string_view{};
        }
        return std::unexpected(DumpReadError::truncated);
      }
      m.z.next_in = reinterpret_cast<Bytef*>(m.raw.data());
      m.z.avail_in = static_cast<uInt>(*got);
    }
    if (m.member_ended) {
      // More bytes after a member's end: another member follows.
      if (inflateReset(&m.z) != Z_OK) return std::unexpected(DumpReadError::corrupt);
      m.member_ended = false;
    }
    m.z.next_out = reinterpret_cast<Bytef*>(m.text.data());
    m.z.avail_out = static_cast<uInt>(m.text.size());
    const int rc = inflate(&m.z, Z_NO_FLUSH);
    // Z_BUF_ERROR is not listed, since it only asks for more input, which the next turn of the
    // loop reads.
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR)
      return std::unexpected(DumpReadError::corrupt);
    if (rc == Z_STREAM_END) m.member_ended = true;
    const std::size_t have = m.text.size() - m.z.avail_out;
    if (have > 0) return std::string_view(m.text.data(), have);
    // Nothing produced: more input is needed (or a member just ended empty).
  }
}

namespace {
DumpFileProblem problem_of(DumpRisk risk) {
  switch (risk) {
    case DumpRisk::system_schema: return DumpFileProblem::system_schema;
    case DumpRisk::accounts: return DumpFileProblem::accounts;
    case DumpRisk::line_too_long: return DumpFileProblem::line_too_long;
  }
  return DumpFileProblem::not_a_dump;
}
}  // namespace

// Reads the file to its end unless a problem shows up sooner. An empty file gives not_a_dump, and
// incomplete is reported only when nothing else was found wrong.
std::expected<void, DumpFileProblem> check_dump_file(const Path& file, std::uint64_t max_line) {
  auto reader = DumpReader::open(file);
  if (!reader) return std::unexpected(DumpFileProblem::unreadable);
  DumpTextCheck check;
  DumpGuard guard(max_line);
  for (;;) {
    auto piece = reader->next();
    if (!piece) {
      if (piece.error() == DumpReadError::unreadable) return std::unexpected(DumpFileProblem::unreadable);
      // Damaged or cut short: the dump cannot be whole.
      return std::unexpected(check.header_seen() ? DumpFileProblem::damaged : DumpFileProblem::not_a_dump);
    }
    if (piece->empty()) break;
    check.feed(*piece);
    guard.feed(*piece);
    // Asked after each piece, so a risky file is refused at once. It comes before the header test,
    // so a risk found in the same piece is the reason given.
    if (auto risk = guard.found()) return std::unexpected(problem_of(*risk));
    // A file that does not begin like a dump is refused without reading on.
    if (check.bytes() >= kHeadKeep && !check.header_seen()) return std::unexpected(DumpFileProblem::not_a_dump);
  }
  if (!check.header_seen()) return std::unexpected(DumpFileProblem::not_a_dump);
  guard.finish();
  // Asked once more, because finish() tells the guard that no text follows, which can settle a
  // last line left open.
  if (auto risk = guard.found()) return std::unexpected(problem_of(*risk));
  if (!check.completed()) return std::unexpected(DumpFileProblem::incomplete);
  return {};
}

std::string describe(DumpFileProblem problem) {
  switch (problem) {
    case DumpFileProblem::unreadable:
      return "the file cannot be read";
    case DumpFileProblem::damaged:
      return "the file is damaged or cut short (its compressed data does not check out)";
    case DumpFileProblem::not_a_dump:
      return "the file is not a database dump made by Kestavion or mariadb-dump";
    case DumpFileProblem::incomplete:
      return "the dump is incomplete (it lacks its \"-- Dump completed\" last line)";
    case DumpFileProblem::system_schema:
      return "the file would change the server's own `mysql` schema (backups made by Kestavion never do)";
    case DumpFileProblem::accounts:
      return "the file would change the server's accounts or privileges (backups made by Kestavion never do)";
    // The 64 MB is written out here, not taken from max_line, so the two have to be changed
    // together.
    case DumpFileProblem::line_too_long:
      return "the file holds a line longer than the server's packet limit (64 MB)";
  }
  return "the file cannot be used";
}

}  // namespace kv
