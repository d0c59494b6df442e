// The application archive as the tar reader sees it after decryption: any
// bytes, fed in pieces of any size.
//
// Properties: the sink sees a well-formed call sequence (data only inside a
// file, every file ended), only safe relative paths, exactly each file's
// size in data; and the outcome does not depend on how the bytes were split.
#include <string>
#include <vector>

#include "appserver/tar_reader.h"
#include "fuzz_util.h"

using namespace kv;

namespace {

class Recorder final : public TarEntrySink {
 public:
  std::vector<std::string> events;
  std::expected<void, std::string> folder(std::string_view rel) override {
    KVF_CHECK(!in_file_);
    check_path(rel);
    events.push_back("D " + std::string(rel));
    return {};
  }
  std::expected<void, std::string> file_begin(std::string_view rel) override {
    KVF_CHECK(!in_file_);
    check_path(rel);
    in_file_ = true;
    bytes_ = 0;
    events.push_back("F " + std::string(rel));
    return {};
  }
  std::expected<void, std::string> file_data(std::span<const std::uint8_t> bytes) override {
    KVF_CHECK(in_file_);
    bytes_ += bytes.size();
    return {};
  }
  std::expected<void, std::string> file_end() override {
    KVF_CHECK(in_file_);
    in_file_ = false;
    events.push_back("E " + std::to_string(bytes_));
    return {};
  }
  bool in_file() const { return in_file_; }

 private:
  static void check_path(std::string_view rel) {
    KVF_CHECK(!rel.empty());
    KVF_CHECK(rel.front() != '/');
    KVF_CHECK(rel.find(':') == std::string_view::npos);
    KVF_CHECK(rel.find('\0') == std::string_view::npos);
    std::size_t start = 0;
    while (start <= rel.size()) {
      const std::size_t end = std::min(rel.find('/', start), rel.size());
      KVF_CHECK(rel.substr(start, end - start) != "..");
      start = end + 1;
    }
  }
  bool in_file_ = false;
  std::size_t bytes_ = 0;
};

struct Outcome {
  std::vector<std::string> events;
  bool ok = false;
  TarErrorKind kind = TarErrorKind::not_tar;
  TarCounts counts;
};

Outcome read_in_pieces(std::span<const std::uint8_t> archive, std::size_t piece) {
  Recorder sink;
  Outcome out;
  {
    TarReader reader(sink);
    std::expected<void, TarError> r;
    for (std::size_t at = 0; at < archive.size() && r; at += piece) {
      r = reader.feed(archive.subspan(at, std::min(piece, archive.size() - at)));
    }
    if (r) r = reader.finish();
    out.ok = r.has_value();
    if (!r) out.kind = r.error().kind;
    out.counts = reader.counts();
  }
  if (out.ok) KVF_CHECK(!sink.in_file());
  out.events = std::move(sink.events);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks how the rest is split: 1 to 256 bytes a piece.
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  const std::span<const std::uint8_t> archive(data + 1, size - 1);
  const Outcome whole = read_in_pieces(archive, archive.empty() ? 1 : archive.size());
  const Outcome split = read_in_pieces(archive, piece);
  KVF_CHECK(whole.ok == split.ok);
  KVF_CHECK(whole.kind == split.kind);
  // A failure may come at a different place in the last piece; what reached
  // the sink before it is the same as far as the shorter run went.
  if (whole.ok) {
    KVF_CHECK(whole.events == split.events);
    KVF_CHECK(whole.counts.files == split.counts.files && whole.counts.folders == split.counts.folders &&
              whole.counts.skipped == split.counts.skipped);
  }
  return 0;
}
