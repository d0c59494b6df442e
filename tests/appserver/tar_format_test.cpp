#include "appserver/tar_format.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "appserver/tar_blocks.h"
#include "support/case_names.h"

namespace kv {
namespace {

using test::Block;
using test::header;
using test::seal;

// Takes a view so that a field can hold NULs; a plain literal would end at its first one, hence
// the explicit lengths in the cases.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct NumberCase {
  const char* name;
  std::vector<std::uint8_t> field;
  // Empty when the field must be refused, which differs from a field with no digits, read as 0.
  std::optional<std::uint64_t> value;
};
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class TarNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(TarNumber, ReadsTheField) { EXPECT_EQ(parse_tar_number(GetParam().field), GetParam().value); }

// The largest signed 64-bit value, held unsigned so that kMax + 1 in the padding test does not
// overflow.
constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();

// Octal reading skips leading spaces and ends at the first other byte: "0017x9" is 1 * 8 + 7 = 15.
// A set top bit in the first byte means base 256, and that byte's low six bits belong to the
// value, so bf ff gives 3fff. In the overflow case 0x40 has ten bytes after it, which makes 2^86,
// and the result is held at kMax.
INSTANTIATE_TEST_SUITE_P(
    Fields, TarNumber,
    ::testing::Values(
        NumberCase{"octal_nul", bytes(std::string_view("00000000012\0", 12)), 10},
        NumberCase{"octal_space", bytes("00000000012 "), 10},
        NumberCase{"leading_spaces", bytes("      12    "), 10},
        NumberCase{"stops_at_other_bytes", bytes("0017x9"), 15},
        NumberCase{"empty_field", bytes(std::string_view("\0\0\0\0", 4)), 0},
        NumberCase{"all_sevens", bytes("77777777777"), 8589934591ull},
        NumberCase{"minus", bytes(" -12"), std::nullopt},
        NumberCase{"base256", {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00}, 256},
        NumberCase{"base256_large", {0x80, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0}, std::uint64_t{1} << 56},
        NumberCase{"base256_first_byte_bits", {0xbf, 0xff}, 0x3fff},
        NumberCase{"base256_negative", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                   std::nullopt},
        NumberCase{"base256_overflow_saturates", {0x80, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kMax}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(TarChecksum, UnsignedOrSignedSumsMatchAndAnythingElseFails) {
  // The two bytes above 0x7f matter: each counts 256 less in a signed sum, so the two sums differ
  // by 512. With a plain ASCII name they would be equal and the signed case would prove nothing.
  Block b = header("app/\xc3\xa9.php");
  EXPECT_TRUE(tar_checksum_ok(b));
  Block old_style = header("app/\xc3\xa9.php");
  seal(old_style, true);
  EXPECT_TRUE(tar_checksum_ok(old_style));

  Block flipped = b;
  // Turns a zero byte after the name into 1, so the sum is off by one from the stored value.
  flipped[10] ^= 1;
  EXPECT_FALSE(tar_checksum_ok(flipped));
  Block bad_digit = b;
  // Byte 150 lies inside the checksum field, which is summed as spaces, so this spoils the stored
  // number and not the sum.
  bad_digit[150] = '9';  // not octal
  EXPECT_FALSE(tar_checksum_ok(bad_digit));
  EXPECT_FALSE(tar_checksum_ok(Block{}));  // all zero: the sum of eight spaces is 256, not 0
}

TEST(TarFirstBlock, MustLookLikeATarHeader) {
  EXPECT_TRUE(tar_first_block_plausible(header("a", '0')));
  EXPECT_TRUE(tar_first_block_plausible(header("a", '\0', std::string_view())));  // v7
  EXPECT_FALSE(tar_first_block_plausible(header("a", '*')));
  Block bad_mode = header("a");
  bad_mode[100] = 'z';
  // Makes the checksum right again, so that the bad mode digit is the sole reason for refusal.
  seal(bad_mode);
  EXPECT_FALSE(tar_first_block_plausible(bad_mode));
}

struct HeaderCase {
  const char* name;
  Block block;
  TarDialect dialect;
  std::string path;
};
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class TarHeaderDecode : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(TarHeaderDecode, JoinsTheNameAsItsDialectSays) {
  const TarHeader h = decode_tar_header(GetParam().block);
  EXPECT_EQ(h.dialect, GetParam().dialect);
  EXPECT_EQ(h.name, GetParam().path);
  // 10 is the default size that header() writes.
  EXPECT_EQ(h.size, 10u);
}

// A prefix is joined with one slash, and none is added if it already ends in one. The 100-byte
// name has no NUL, so decoding must stop at the field's width. In the GNU dialect the bytes at the
// prefix position are not part of the name.
INSTANTIATE_TEST_SUITE_P(
    Dialects, TarHeaderDecode,
    ::testing::Values(
        HeaderCase{"ustar_prefix", header("name.php", '0', std::string_view("ustar\0" "00", 8), "app/dir"),
                   TarDialect::ustar, "app/dir/name.php"},
        HeaderCase{"ustar_prefix_with_slash", header("n", '0', std::string_view("ustar\0" "00", 8), "app/"),
                   TarDialect::ustar, "app/n"},
        HeaderCase{"full_width_name", header(std::string(100, 'n')), TarDialect::ustar, std::string(100, 'n')},
        HeaderCase{"gnu_has_no_prefix", header("n", '0', std::string_view("ustar  \0", 8), "not a prefix"),
                   TarDialect::gnu, "n"},
        HeaderCase{"v7", header("old/n", '0', std::string_view()), TarDialect::v7, "old/n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(TarTypes, EntriesAndExtensions) {
  EXPECT_EQ(tar_type('0'), TarType::file);
  EXPECT_EQ(tar_type('\0'), TarType::file);
  EXPECT_EQ(tar_type('7'), TarType::file);
  EXPECT_EQ(tar_type('5'), TarType::folder);
  EXPECT_EQ(tar_type('D'), TarType::folder);
  EXPECT_EQ(tar_type('x'), TarType::pax_local);
  EXPECT_EQ(tar_type('X'), TarType::pax_local);
  EXPECT_EQ(tar_type('g'), TarType::pax_global);
  EXPECT_EQ(tar_type('L'), TarType::long_name);
  EXPECT_EQ(tar_type('K'), TarType::long_link);
  EXPECT_EQ(tar_type('S'), TarType::gnu_sparse);
  // An unknown letter such as 'z' is still an entry, as the last loop shows. 'A' and 'V' are not
  // entries, so they cannot map to TarType::other.
  for (char c : {'1', '2', '3', '4', '6', 'M', 'N', 'z'}) EXPECT_EQ(tar_type(c), TarType::other) << c;
  for (char c : {'x', 'g', 'L', 'K', 'A', 'V'}) EXPECT_FALSE(tar_type_is_entry(tar_type(c))) << c;
  for (char c : {'0', '5', '1', 'S', 'z'}) EXPECT_TRUE(tar_type_is_entry(tar_type(c))) << c;
}

TEST(TarPadding, WholeBlocks) {
  EXPECT_EQ(tar_padded_size(0), 0u);
  EXPECT_EQ(tar_padded_size(1), 512u);
  EXPECT_EQ(tar_padded_size(512), 512u);
  EXPECT_EQ(tar_padded_size(513), 1024u);
  // 2^63 - 1 rounds up to 2^63, which no longer fits a signed 64-bit number, so the result has to
  // stay unsigned.
  EXPECT_EQ(tar_padded_size(kMax), kMax + 1);
}

struct PaxCase {
  const char* name;
  std::string body;
  // When set, the fields below are not compared.
  std::optional<TarErrorKind> error;
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
  bool sparse = false;
};
void PrintTo(const PaxCase& c, std::ostream* os) { *os << c.name; }

class PaxRecordsParse : public ::testing::TestWithParam<PaxCase> {};

TEST_P(PaxRecordsParse, ReadsWhatTheReaderUses) {
  const PaxCase& c = GetParam();
  const auto r = parse_pax_records(c.body);
  if (c.error) {
    // Stops before error() is read from a result that holds a value; the ASSERT further down does
    // the same for the opposite case.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), *c.error);
    return;
  }
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->path, c.path);
  EXPECT_EQ(r->size, c.size);
  EXPECT_EQ(r->sparse, c.sparse);
}

// A record's length counts its own digits, the space and the newline, in bytes: "18
// path=app/x.php\n" is 2 + 1 + 14 + 1. The length therefore ends a record, and a newline may stand
// inside a value. A later empty path clears an earlier one. In no_space, no_equals, empty_key and
// the size errors the stated length is right, so just the named flaw can cause the refusal.
INSTANTIATE_TEST_SUITE_P(
    Records, PaxRecordsParse,
    ::testing::Values(
        PaxCase{"path_and_size", "18 path=app/x.php\n11 size=42\n", {}, "app/x.php", 42},
        PaxCase{"others_ignored", "20 mtime=1300000000\n12 uname=me\n", {}, {}, {}},
        PaxCase{"last_record_wins", "12 path=a/b\n12 path=c/d\n", {}, "c/d", {}},
        PaxCase{"empty_path_is_none", "12 path=a/b\n8 path=\n", {}, {}, {}},
        PaxCase{"value_with_equals_and_newline", "14 path=a=b\nc\n", {}, "a=b\nc", {}},
        PaxCase{"utf8_path", "18 path=caf\xc3\xa9.php\n", {}, "caf\xc3\xa9.php", {}},
        PaxCase{"linkpath_ignored", "17 linkpath=/etc\n", {}, {}, {}},
        PaxCase{"sparse", "22 GNU.sparse.major=1\n", {}, {}, {}, true},
        PaxCase{"nul_ends_records", std::string("11 size=42\n\0garbage", 19), {}, {}, 42},
        PaxCase{"empty_body", "", {}, {}, {}},
        PaxCase{"length_too_long", "99 path=a\n", TarErrorKind::bad_extension, {}, {}},
        PaxCase{"length_too_short", "5 path=a\n", TarErrorKind::bad_extension, {}, {}},
        PaxCase{"no_length", "path=a\n", TarErrorKind::bad_extension, {}, {}},
        PaxCase{"no_space", "9path=ab\n", TarErrorKind::bad_extension, {}, {}},
        PaxCase{"no_equals", "9 pathab\n", TarErrorKind::bad_extension, {}, {}},
        PaxCase{"empty_key", "6 =ab\n", TarErrorKind::bad_extension, {}, {}},
        PaxCase{"zero_length", "0 \n", TarErrorKind::bad_extension, {}, {}},
        PaxCase{"size_not_decimal", "11 size=4x\n", TarErrorKind::bad_size, {}, {}},
        PaxCase{"size_negative", "11 size=-4\n", TarErrorKind::bad_size, {}, {}},
        PaxCase{"size_too_large", "28 size=9223372036854775808\n", TarErrorKind::bad_size, {}, {}},
        PaxCase{"size_largest", "28 size=9223372036854775807\n", {}, {}, kMax}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(GnuLongText, StopsAtTheFirstNul) {
  // The length of 15 passes the three trailing NULs on to the function.
  EXPECT_EQ(gnu_long_text(std::string_view("app/long.php\0\0\0", 15)), "app/long.php");
  EXPECT_EQ(gnu_long_text("no nul"), "no nul");
}

struct PathCase {
  const char* name;
  // Empty when the name is refused; an empty string is a valid result and comes from names such as
  // "./".
  std::optional<std::string> expected;
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << test::shown_text(c.name); }

class SafeEntryPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(SafeEntryPath, MapsOrRefusesTheName) {
  EXPECT_EQ(safe_entry_path(GetParam().name), GetParam().expected) << GetParam().name;
}

// Empty and "." segments are dropped, so "././app//sub/./x" becomes "app/sub/x". A ".." segment is
// refused even where it would stay inside, as in "app/..", but dots within a longer segment are
// kept. Backslashes and colons are refused too. No name generator is given, as these strings hold
// characters that gtest does not allow in test names.
INSTANTIATE_TEST_SUITE_P(
    Names, SafeEntryPath,
    ::testing::Values(PathCase{"app/x.php", "app/x.php"}, PathCase{"./app/x.php", "app/x.php"},
                      PathCase{"././app//sub/./x", "app/sub/x"}, PathCase{"app/", "app"}, PathCase{"./", ""},
                      PathCase{".", ""}, PathCase{"..", std::nullopt}, PathCase{"../x", std::nullopt},
                      PathCase{"app/../../x", std::nullopt}, PathCase{"app/..", std::nullopt},
                      PathCase{"/etc/passwd", std::nullopt}, PathCase{"app\\..\\x", std::nullopt},
                      PathCase{"\\abs", std::nullopt}, PathCase{"", std::nullopt}, PathCase{"a..b/..c", "a..b/..c"},
                      PathCase{"C:/x.php", std::nullopt}, PathCase{"C:x.php", std::nullopt},
                      PathCase{"app/x.php:stream", std::nullopt}));

}  // namespace
}  // namespace kv
