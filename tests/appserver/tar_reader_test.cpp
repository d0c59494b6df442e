#include "appserver/tar_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "appserver/tar_blocks.h"

namespace kv {
namespace {

using test::Bytes;
using test::entry;
using test::join;

// Records what the reader hands on: "D path", "F path <contents>".
class Recorder : public TarEntrySink {
 public:
  // A file's event grows as its data arrives, so "F a.php abc" comes out the same from one call or
  // from three.
  std::vector<std::string> events;
  std::string fail_on;  // a path whose creation fails

  std::expected<void, std::string> folder(std::string_view rel) override {
    events.push_back("D " + std::string(rel));
    return {};
  }
  std::expected<void, std::string> file_begin(std::string_view rel) override {
    // Returns before an event is recorded or open_ is set, so a reader that still sent data for
    // the refused file would trip the checks below.
    if (rel == fail_on) return std::unexpected("create " + std::string(rel) + ": No space left on device");
    events.push_back("F " + std::string(rel) + " ");
    open_ = true;
    return {};
  }
  std::expected<void, std::string> file_data(std::span<const std::uint8_t> bytes) override {
    EXPECT_TRUE(open_);
    events.back().append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  std::expected<void, std::string> file_end() override {
    EXPECT_TRUE(open_);
    open_ = false;
    return {};
  }

 private:
  bool open_ = false;
};

struct ReadResult {
  std::vector<std::string> events;
  TarCounts counts;
  std::optional<TarError> error;
};

// The piece size must be above 0, or the loop would not move on. An empty archive means no feed
// call: finish alone decides.
ReadResult read_in_pieces(const Bytes& archive, std::size_t piece, const std::string& fail_on = {}) {
  Recorder sink;
  sink.fail_on = fail_on;
  TarReader reader(sink);
  std::expected<void, TarError> r;
  for (std::size_t at = 0; r && at < archive.size(); at += piece) {
    r = reader.feed(std::span(archive).subspan(at, std::min(piece, archive.size() - at)));
  }
  if (r) r = reader.finish();
  return {sink.events, reader.counts(), r ? std::nullopt : std::optional<TarError>(r.error())};
}

// The same archive read in pieces of every size from 1 to 1100 bytes.
ReadResult read_every_way(const Bytes& archive, const std::string& fail_on = {}) {
  const ReadResult whole = read_in_pieces(archive, std::max<std::size_t>(archive.size(), 1), fail_on);
  // Sizes run from 1 to 40 one by one, then in steps of 37: 77, 114 and so on up to 1076. The
  // small ones cut through header fields, the larger ones through blocks at shifting places.
  for (std::size_t piece = 1; piece <= 1100; piece += (piece < 40 ? 1 : 37)) {
    const ReadResult r = read_in_pieces(archive, piece, fail_on);
    EXPECT_EQ(r.events, whole.events) << "pieces of " << piece;
    EXPECT_EQ(r.counts.skipped, whole.counts.skipped) << "pieces of " << piece;
    EXPECT_EQ(r.error.has_value(), whole.error.has_value()) << "pieces of " << piece;
    // HasFailure looks at the whole running test, so the first bad size ends the loop instead of
    // repeating itself for the rest.
    if (::testing::Test::HasFailure()) break;
  }
  return whole;
}

// Puts the records into the body of one extension header: type x speaks for the next entry, type g
// for those that follow.
Bytes pax(std::initializer_list<std::string> records, char type = 'x') {
  std::string body;
  for (const auto& r : records) body += r;
  return entry("./PaxHeaders/x", type, body);
}

TEST(TarReader, ExtensionHeadersApplyToTheNextEntryAndTheFirstWins) {
  // A pax header and a GNU long name stand before a file in both orders, and the first of the two
  // gives the name. The second long name is 16 characters and a closing zero byte, which must not
  // reach the path.
  const Bytes archive = join({
      pax({test::pax_record("path", "app/first.php"), test::pax_record("size", "3")}),
      entry("././@LongLink", 'L', "app/long-name-after-pax.php", test::kGnuMagic),
      entry("app/header.php", '0', "abc"),
      entry("././@LongLink", 'L', std::string("app/gnu-long.php\0", 17), test::kGnuMagic),
      pax({test::pax_record("path", "app/pax-after-long-name.php")}),
      entry("app/short.php", '0', "gnu"),
      entry("pax_global_header", 'g', test::pax_record("path", "app/global.php")),
      entry("app/own.php", '0', "own"),
      test::end_blocks(),
  });
  const ReadResult r = read_every_way(archive);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.events, (std::vector<std::string>{"F app/first.php abc", "F app/gnu-long.php gnu", "F app/own.php own"}));
}

TEST(TarReader, SkipsAndCountsWhatIsNotAPlainFileOrFolder) {
  const Bytes archive = join({
      entry("app/link", '2', ""),
      entry("app/hard", '1', ""),
      entry("app/dev", '3', ""),
      entry("app/fifo", '6', ""),
      entry("app/unknown", 'Q', "body of an unknown type"),
      pax({test::pax_record("linkpath", "/etc/passwd")}),  // means nothing to a file
      entry("app/file-with-link.php", '0', "plain"),
      pax({test::pax_record("GNU.sparse.major", "1"), test::pax_record("GNU.sparse.minor", "0")}),
      entry("app/sparse.php", '0', "sparse map and data"),
      entry("./", '5', ""),                   // the archive's own folder: nothing to do, not counted
      entry("app/D-listing", 'D', "a\0b\0"),  // GNU folder listing: a folder whose body is skipped
      entry("app/V", 'V', ""),                // a volume label belongs to no entry
      entry("app/after.php", '0', "after"),
      test::end_blocks(),
  });
  const ReadResult r = read_every_way(archive);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.events, (std::vector<std::string>{"F app/file-with-link.php plain", "D app/D-listing",
                                                "F app/after.php after"}));
  // The six are two links, a device, a fifo, the unknown type and the sparse file, whose type flag
  // is that of a plain file: its pax records alone tell.
  EXPECT_EQ(r.counts.skipped, 6u);
  EXPECT_EQ(r.counts.files, 2u);
  EXPECT_EQ(r.counts.folders, 1u);
}

// A GNU sparse entry whose map goes on in further header blocks: those blocks
// are not entries, and the entries after them are read.
TEST(TarReader, SkipsGnuSparseEntriesWithContinuedMaps) {
  test::Block sparse = test::header("app/sparse", 'S', test::kGnuMagic, "", 1024);
  test::put(sparse, 386, "00000000000");  // first map entry: offset...
  sparse[386] = '1';
  sparse[482] = 1;  // ...and the map continues
  // The checksum covers the bytes just changed, so sealing comes last.
  test::seal(sparse);
  test::Block more{};
  more[0] = '2';
  more[504] = 1;  // continues once more
  // Byte 504 stays zero here, which ends the chain. These further blocks carry no checksum, so
  // taking one for a header would fail.
  test::Block last{};
  last[0] = '3';
  Bytes archive;
  for (const test::Block* b : {&sparse, &more, &last}) {
    const std::size_t at = archive.size();
    archive.resize(at + b->size());
    std::memcpy(archive.data() + at, b->data(), b->size());
  }
  // The 1024 bytes promised by the header start at 1536, after three blocks. A reader that counted
  // them from 512 would end up at 1536 and take the filler for a header.
  archive.resize(archive.size() + 1024, 'd');  // the data
  const Bytes after = join({entry("app/after.php", '0', "after"), test::end_blocks()});
  archive.insert(archive.end(), after.begin(), after.end());
  const ReadResult r = read_every_way(archive);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.events, (std::vector<std::string>{"F app/after.php after"}));
  EXPECT_EQ(r.counts.skipped, 1u);
}

TEST(TarReader, IgnoresEverythingAfterTheEndBlock) {
  // One zero block is enough to end the archive. The 5000 bytes after it are nine blocks and 392
  // bytes, so neither a bad header nor a cut block there may count.
  Bytes archive = join({entry("a.php", '0', "a"), Bytes(512, 0)});
  archive.resize(archive.size() + 5000, 0x5a);
  const ReadResult r = read_every_way(archive);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.events, (std::vector<std::string>{"F a.php a"}));
}

struct BrokenCase {
  const char* name;
  Bytes archive;
  TarErrorKind error;
  std::vector<std::string> events;  // what was handed on before the failure
};
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class TarReaderBroken : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(TarReaderBroken, FailsWithItsKindAfterHandingOnWhatCameBefore) {
  const BrokenCase& c = GetParam();
  const ReadResult r = read_every_way(c.archive);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->kind, c.error) << tar_error_text(*r.error);
  EXPECT_EQ(r.events, c.events);
}

// Uses global headers because two sets of type x in a row fail as bad_extension, whatever the
// limit is.
Bytes many_extensions(int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) {
    const Bytes p = pax({test::pax_record("comment", std::to_string(i))}, 'g');
    out.insert(out.end(), p.begin(), p.end());
  }
  const Bytes e = join({entry("app/x.php", '0', "x"), test::end_blocks()});
  out.insert(out.end(), e.begin(), e.end());
  return out;
}

Bytes cut(Bytes b, std::size_t size) {
  b.resize(size);
  return b;
}

// The cut sizes choose where the input ends: 300 is inside the header, 515 after three of six data
// bytes, 600 in the filling behind them, 520 eight bytes into an extension body. Data that did
// arrive is handed on before the error, so inside_data expects abc. An extension with no entry
// after it is an error of its own, whether the input just stops or end blocks follow.
INSTANTIATE_TEST_SUITE_P(
    Archives, TarReaderBroken,
    ::testing::Values(
        BrokenCase{"empty", {}, TarErrorKind::not_tar, {}},
        BrokenCase{"half_a_header", cut(entry("a.php", '0', "a"), 300), TarErrorKind::truncated, {}},
        BrokenCase{"inside_data", cut(entry("a.php", '0', "abcdef"), 515), TarErrorKind::truncated, {"F a.php abc"}},
        BrokenCase{"inside_padding", cut(entry("a.php", '0', "abcdef"), 600), TarErrorKind::truncated,
                   {"F a.php abcdef"}},
        BrokenCase{"inside_extension", cut(pax({test::pax_record("path", "app/x.php")}), 520), TarErrorKind::truncated,
                   {}},
        BrokenCase{"extension_then_nothing", pax({test::pax_record("path", "app/x.php")}),
                   TarErrorKind::dangling_extension, {}},
        BrokenCase{"long_name_then_end", join({entry("././@LongLink", 'L', "a", test::kGnuMagic), test::end_blocks()}),
                   TarErrorKind::dangling_extension, {}},
        BrokenCase{"two_pax_record_sets",
                   join({pax({test::pax_record("path", "a")}), pax({test::pax_record("path", "b")}),
                         entry("c", '0', "c")}),
                   TarErrorKind::bad_extension, {}},
        BrokenCase{"two_long_names",
                   join({entry("././@LongLink", 'L', "a", test::kGnuMagic),
                         entry("././@LongLink", 'L', "b", test::kGnuMagic), entry("c", '0', "c")}),
                   TarErrorKind::bad_extension, {}},
        BrokenCase{"too_many_extensions", many_extensions(kTarMaxExtensionHeaders + 1),
                   TarErrorKind::too_many_extensions, {}},
        BrokenCase{"unreadable_size",
                   [] {
                     test::Block h = test::header("a.php");
                     test::put(h, 124, std::string(12, '\xff'));
                     // A matching checksum lets the reader get as far as the size field.
                     test::seal(h);
                     return join({entry("ok.php", '0', "ok"), Bytes(h.begin(), h.end())});
                   }(),
                   TarErrorKind::bad_size, {"F ok.php ok"}},
        BrokenCase{"second_checksum",
                   [] {
                     Bytes b = join({entry("ok.php", '0', "ok"), entry("bad.php", '0', "x")});
                     // The first entry fills 1024 bytes, a header and one data block, so this
                     // changes the dot of bad.php in the second header and the stored sum no
                     // longer fits.
                     b[1024 + 3] ^= 1;
                     return b;
                   }(),
                   TarErrorKind::bad_checksum, {"F ok.php ok"}}),
    [](const auto& p) { return std::string(p.param.name); });

// The too_many_extensions case has one header more, so the two fix the limit from both sides.
TEST(TarReader, ExactlyTheLimitOfExtensionHeadersIsFine) {
  const ReadResult r = read_in_pieces(many_extensions(kTarMaxExtensionHeaders), 512);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.events, (std::vector<std::string>{"F app/x.php x"}));
}

TEST(TarReader, ASinkFailureStopsReadingAndStaysTheAnswer) {
  const Bytes archive = join({entry("a.php", '0', "a"), entry("b.php", '0', "b"), entry("c.php", '0', "c"),
                              test::end_blocks()});
  Recorder sink;
  sink.fail_on = "b.php";
  TarReader reader(sink);
  // All three files are in this one call, so stopping at b.php means leaving bytes that are
  // already there.
  auto r = reader.feed(archive);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TarErrorKind::write);
  EXPECT_EQ(tar_error_text(r.error()), "create b.php: No space left on device");
  EXPECT_EQ(sink.events, (std::vector<std::string>{"F a.php a"}));
  // Later calls give the same failure and hand on nothing more.
  EXPECT_FALSE(reader.feed(Bytes(512, 0)).has_value());
  auto f = reader.finish();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().kind, TarErrorKind::write);
  EXPECT_EQ(sink.events.size(), 1u);
}

}  // namespace
}  // namespace kv
