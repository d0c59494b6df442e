#include "database/dump_file.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include "support/temp_dir.h"

namespace kv {
namespace {

// The header is on the second line, behind the sandbox comment, so a check of the first line alone
// would miss it. The text is 220 bytes long; its first half, 110 bytes, ends inside the header
// line and must still count as having a header.
const std::string kDump =
    "/*M!999999\\- enable the sandbox mode */ \n"
    "-- MariaDB dump 10.19  Distrib 10.11.19-MariaDB, for debian-linux-gnu (x86_64)\n"
    "--\n"
    "CREATE TABLE t (id INT);\n"
    "INSERT INTO t VALUES (1),(2);\n"
    "\n"
    "-- Dump completed on 2026-01-01 12:00:00\n";

struct TextCase {
  const char* name;
  std::string text;
  bool header;
  bool completed;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class DumpText : public ::testing::TestWithParam<TextCase> {};

TEST_P(DumpText, HeaderAndCompletionRules) {
  const auto& c = GetParam();
  EXPECT_EQ(has_dump_header(c.text), c.header);
  EXPECT_EQ(has_completion_line(c.text), c.completed);
  // Fed in small pieces, the running check agrees with the whole-text rules.
  DumpTextCheck check;
  // Seven bytes is shorter than the header and completion words, so both are split across feeds.
  // The last piece may be shorter, since substr stops at the end. An empty text feeds nothing, so
  // a fresh check must answer false twice.
  for (std::size_t i = 0; i < c.text.size(); i += 7) check.feed(std::string_view(c.text).substr(i, 7));
  EXPECT_EQ(check.header_seen(), c.header);
  EXPECT_EQ(check.completed(), c.completed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DumpText,
    ::testing::Values(
        TextCase{"MariaDbWithSandbox", kDump, true, true},
        TextCase{"MysqlDump", "-- MySQL dump 10.13  Distrib 8.0\n\nSELECT 1;\n-- Dump completed on 2020-01-01\n", true, true},
        TextCase{"TrailingBlankLinesAndCr", "-- MariaDB dump 1\r\nX;\r\n-- Dump completed on x\r\n\r\n\n", true, true},
        TextCase{"CutInTheMiddle", kDump.substr(0, kDump.size() / 2), true, false},
        TextCase{"CompletionNotLast", "-- MariaDB dump 1\n-- Dump completed on x\nDROP TABLE t;\n", true, false},
        TextCase{"HeaderTooLate", "a\nb\nc\nd\ne\n-- MariaDB dump 1\n-- Dump completed\n", false, true},
        TextCase{"PlainScript", "CREATE TABLE t (id INT);\n", false, false},
        TextCase{"Empty", "", false, false},
        TextCase{"HeaderWordsElsewhere", "SELECT '-- MariaDB dump ';\n", false, false}),
    [](const auto& p) { return std::string(p.param.name); });

// The sink appends to out, and finish must run before the size is compared, because it writes the
// end of the stream. With cut set, the second half is dropped and the gzip trailer goes with it.
std::string gzip_bytes(const std::string& text, bool cut = false) {
  std::string out;
  GzipWriter gz([&](std::string_view b) -> std::expected<void, std::string> {
    out.append(b);
    return {};
  });
  EXPECT_TRUE(gz.write(text));
  EXPECT_TRUE(gz.finish());
  EXPECT_EQ(gz.compressed_bytes(), out.size());
  if (cut) out.resize(out.size() / 2);
  return out;
}

// An empty piece means the end of the text, and an error is handed on at once, without the text
// read so far. At a normal end the reader must have consumed the file to its last byte.
std::expected<std::string, DumpReadError> read_all(const std::filesystem::path& p) {
  auto r = DumpReader::open(p);
  if (!r) return std::unexpected(r.error());
  std::string text;
  for (;;) {
    auto piece = r->next();
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) break;
    text.append(*piece);
  }
  EXPECT_EQ(r->file_bytes_read(), r->file_size());
  return text;
}

// Text that does not compress to nothing: several megabytes, varied.
std::string big_text() {
  std::string s = "-- MariaDB dump 10.19\n";
  // The product wraps at 100003, so the numbers jump about: row 12 gives 95028 and row 13 gives
  // 2944. The largest product, 119999 * 7919 = 950272081, still fits in an int.
  for (int i = 0; i < 120000; ++i) s += "INSERT INTO t VALUES (" + std::to_string(i * 7919 % 100003) + ",'row');\n";
  return s + "-- Dump completed on 2026-01-01\n";
}

TEST(DumpReaderTest, GzipRoundTripIsByteExactAndReadableByZlib) {
  test::TempDir dir;
  const std::string text = big_text();
  test::write_text(dir / "d.sql.gz", gzip_bytes(text));
  auto back = read_all(dir / "d.sql.gz");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, text);
  // A gzip file any gzip reader takes.
  gzFile f = gzopen((dir / "d.sql.gz").string().c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // The ten spare bytes let gzread return more than the expected size, so surplus output fails the
  // count below instead of being cut off unseen.
  std::string z(text.size() + 10, '\0');
  const int n = gzread(f, z.data(), static_cast<unsigned>(z.size()));
  gzclose(f);
  ASSERT_EQ(n, static_cast<int>(text.size()));
  EXPECT_EQ(z.substr(0, text.size()), text);
}

TEST(DumpReaderTest, ReadsPlainTextAndConcatenatedMembers) {
  test::TempDir dir;
  test::write_text(dir / "plain.sql", kDump);
  EXPECT_EQ(read_all(dir / "plain.sql").value_or("?"), kDump);
  // Gzip members may follow one another in one file, so the reader has to go on after the first
  // member's end.
  test::write_text(dir / "two.gz", gzip_bytes("first;\n") + gzip_bytes("second;\n"));
  EXPECT_EQ(read_all(dir / "two.gz").value_or("?"), "first;\nsecond;\n");
}

TEST(DumpReaderTest, TellsCutAndDamagedGzipApart) {
  test::TempDir dir;
  const std::string text = big_text();
  test::write_text(dir / "cut.gz", gzip_bytes(text, true));
  auto cut = read_all(dir / "cut.gz");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), DumpReadError::truncated);

  std::string damaged = gzip_bytes(text);
  // Flipping 64 bytes a third of the way in keeps the file's length and its end. The reader must
  // therefore report corrupt, not truncated.
  for (std::size_t i = damaged.size() / 3; i < damaged.size() / 3 + 64; ++i) damaged[i] = static_cast<char>(~damaged[i]);
  test::write_text(dir / "bad.gz", damaged);
  auto bad = read_all(dir / "bad.gz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), DumpReadError::corrupt);
  EXPECT_FALSE(DumpReader::open(dir / "missing.gz"));
}

TEST(CheckDumpFile, AcceptsWholeDumpsAndRefusesTheRestWithItsReason) {
  test::TempDir dir;
  const std::string text = big_text();
  test::write_text(dir / "good.sql.gz", gzip_bytes(text));
  test::write_text(dir / "good.sql", text);
  // The same cut gives two answers. Half a gzip stream is damaged in itself, while half a plain
  // text shows its loss just by the missing completion line, so it is incomplete. The third file
  // is a sound gzip stream whose text stops before that line, which is incomplete too.
  test::write_text(dir / "cut.sql.gz", gzip_bytes(text, true));
  test::write_text(dir / "cut.sql", text.substr(0, text.size() / 2));
  test::write_text(dir / "cut-at-line.sql.gz", gzip_bytes(text.substr(0, text.rfind("-- Dump completed"))));
  test::write_text(dir / "notes.txt", "Shopping list\nmilk\n");
  test::write_text(dir / "photo.gz", gzip_bytes(std::string(5000, '\x7f')));
  EXPECT_TRUE(check_dump_file(dir / "good.sql.gz"));
  EXPECT_TRUE(check_dump_file(dir / "good.sql"));
  EXPECT_EQ(check_dump_file(dir / "cut.sql.gz").error(), DumpFileProblem::damaged);
  EXPECT_EQ(check_dump_file(dir / "cut.sql").error(), DumpFileProblem::incomplete);
  EXPECT_EQ(check_dump_file(dir / "cut-at-line.sql.gz").error(), DumpFileProblem::incomplete);
  EXPECT_EQ(check_dump_file(dir / "notes.txt").error(), DumpFileProblem::not_a_dump);
  EXPECT_EQ(check_dump_file(dir / "photo.gz").error(), DumpFileProblem::not_a_dump);
  EXPECT_EQ(check_dump_file(dir / "missing").error(), DumpFileProblem::unreadable);
  EXPECT_EQ(check_dump_file(dir.path()).error(), DumpFileProblem::unreadable);
}

}  // namespace
}  // namespace kv
