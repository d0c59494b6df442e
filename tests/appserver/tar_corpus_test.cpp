// The hostile tar corpus (data/tar, made by data/make_tar_corpus.py): every
// archive gives the stated result, on every system, the same whatever the
// size of the pieces the reader is fed, and (where libarchive is there) the
// same as libarchive's reading.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "appserver/tar_reader.h"
#include "appserver/tar_reference.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(KV_SOURCE_DIR) / "tests" / "appserver" / "data" / "tar";
const auto kStamp = std::chrono::system_clock::time_point(std::chrono::seconds(1704067200));
// Compared by value as a std::string, so it must never equal contents that a case really expects.
constexpr const char* kAny = "\x01any";  // contents not stated (compared with libarchive's only)

struct CorpusCase {
  // Both the archive's file name without ".tar" and the gtest case name, so it must be unique and
  // hold just letters, digits and underscores.
  const char* name;
  // Empty when the archive must be read to its end without an error.
  std::optional<TarErrorKind> error;
  // Parent folders may be left out, as with_parents() adds them. With an error set, this is what
  // was already written when reading stopped, a partly written file included.
  std::map<std::string, std::string> tree;  // "d" for a folder
  std::size_t skipped = 0;
};
void PrintTo(const CorpusCase& c, std::ostream* os) { *os << c.name; }

std::string deep_name() {
  std::string s = "app";
  for (int i = 0; i < 8; ++i) s += "/long-folder-name-0" + std::to_string(i);
  return s;
}

// Adds each folder that a path implies: "app/dir/x.php" brings in "app" and "app/dir". The loop
// walks `tree` and writes to the copy, so the additions are not walked in turn.
std::map<std::string, std::string> with_parents(std::map<std::string, std::string> tree) {
  std::map<std::string, std::string> out = tree;
  for (const auto& [path, _] : tree) {
    for (auto at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) out[path.substr(0, at)] = "d";
  }
  return out;
}

// Built on the first call and shared by the parameter list and the folder check below. A damaged
// first block gives not_tar, while the same damage after a good entry gives bad_checksum and keeps
// that entry. In truncated_data the 100 bytes of second.php that did arrive are expected on disk.
const std::vector<CorpusCase>& cases() {
  static const std::vector<CorpusCase> c = {
      {"links", {}, {{"app/a.php", "<?php // a"}, {"app/link/through.php", "written into a real folder app/link"}}, 4},
      {"dotdot", {}, {{"app/ok.php", "ok"}, {"app/sub/x.php", "x"}}, 4},
      {"absolute", {}, {{"app/fine.php", "fine"}}, 5},
      {"devices", {}, {{"app/contiguous.php", "type 7"}, {"app/after.php", "after"}}, 3},
      {"gnu_long_names",
       {},
       {{deep_name() + "/deep-file-name.php", "deep"},
        {"app/" + std::string(120, 'd'), "d"},
        {"app/" + std::string(150, 'e') + ".php", "long name, then a long link name"}},
       1},
      {"pax_long_names",
       {},
       {{deep_name() + "/deep-file-name.php", "deep"},
        {"app/caf\xc3\xa9-" + std::string(120, 'f') + ".php", "utf-8 name"},
        {"app/" + std::string(150, 'g'), "d"}},
       0},
      {"ustar_prefix", {}, {{"app/" + std::string(120, 'p') + "/short.php", "prefix and name"}}, 0},
      {"pax_overrides",
       {},
       {{"app/sized.php", "eleven byte"}, {"app/own.php", "own"}, {"app/linked.php", ""}, {"app/longname.php", "ln"}},
       1},
      {"folder_with_size", {}, {{"app", "d"}, {"app/x.php", "x"}}, 0},
      {"slash_file_is_folder", {}, {{"app/dir", "d"}, {"app/dir/x.php", "x"}}, 0},
      {"v7", {}, {{"app/v7.php", "v7"}, {"app/v7dir", "d"}}, 0},
      {"signed_checksum", {}, {{"app/\xc3\xa9t\xc3\xa9.php", "old"}}, 0},
      {"base256_size", {}, {{"app/b256.php", "b-256"}}, 0},
      {"garbage_after_end", {}, {{"app/a.php", "a"}}, 0},
      {"no_end_marker", {}, {{"app/a.php", "a"}}, 0},
      {"zero_blocks_only", {}, {}, 0},
      {"empty", TarErrorKind::not_tar, {}, 0},
      {"truncated_header", TarErrorKind::truncated, {{"app/first.php", "1"}}, 0},
      {"truncated_data", TarErrorKind::truncated, {{"app/first.php", "1"}, {"app/second.php", std::string(100, '2')}}, 0},
      {"truncated_padding",
       TarErrorKind::truncated,
       {{"app/first.php", "1"}, {"app/second.php", std::string(5000, '2')}},
       0},
      {"bad_checksum", TarErrorKind::bad_checksum, {{"app/first.php", "1"}}, 0},
      {"bad_first_checksum", TarErrorKind::not_tar, {}, 0},
      {"not_a_tar", TarErrorKind::not_tar, {}, 0},
      {"huge_octal_size", TarErrorKind::truncated, {{"app/a.php", "a"}, {"app/huge.php", kAny}}, 0},
      {"huge_base256_size", TarErrorKind::bad_size, {{"app/a.php", "a"}}, 0},
      {"huge_pax_size", TarErrorKind::truncated, {{"app/a.php", "a"}, {"app/huge.php", kAny}}, 0},
      {"negative_size", TarErrorKind::bad_size, {{"app/a.php", "a"}}, 0},
      {"malformed_pax", TarErrorKind::bad_extension, {{"app/a.php", "a"}}, 0},
      {"oversized_pax", TarErrorKind::extension_too_large, {{"app/a.php", "a"}}, 0},
      {"two_pax_headers", TarErrorKind::bad_extension, {{"app/a.php", "a"}}, 0},
      {"pax_without_entry", TarErrorKind::dangling_extension, {{"app/a.php", "a"}}, 0},
  };
  return c;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class TarCorpus : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(TarCorpus, GivesTheStatedResultInAnyPiecesAndAsLibarchiveDoes) {
  const CorpusCase& c = GetParam();
  const auto archive = slurp(kCorpus / (std::string(c.name) + ".tar"));
  ASSERT_TRUE(fs::exists(kCorpus / (std::string(c.name) + ".tar"))) << c.name;
  test::TempDir sandbox("kv_tar_corpus");

  std::optional<std::map<std::string, std::string>> first_tree;
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{511}, std::size_t{512}, std::size_t{4096},
                            std::max<std::size_t>(archive.size(), 1)}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    const fs::path target = sandbox / ("ours-" + std::to_string(piece));
    fs::create_directories(target);
    const auto ours = test::reader_unpack(archive, target, kStamp, piece);
    const auto tree = test::tree_of(target);

    EXPECT_EQ(ours.ok, !c.error.has_value()) << ours.error;
    if (c.error) {
      TarError want{*c.error, {}};
      EXPECT_EQ(ours.error, tar_error_text(want));
    }
    EXPECT_EQ(ours.counts.skipped, c.skipped);
    const auto want = with_parents(c.tree);
    ASSERT_EQ(tree.size(), want.size());
    for (const auto& [path, contents] : want) {
      ASSERT_TRUE(tree.contains(path)) << path;
      if (contents != kAny) {
        EXPECT_EQ(tree.at(path), contents) << path;
      }
    }
    if (first_tree) {
      EXPECT_EQ(tree, *first_tree) << "the pieces change what is written";
    }
    first_tree = tree;

    // Written entries carry the fixed time, folders included, once the
    // archive has been read to its end.
    if (ours.ok) {
      for (const auto& e : fs::recursive_directory_iterator(target)) {
        EXPECT_EQ(std::chrono::file_clock::to_sys(e.last_write_time()), kStamp) << e.path();
      }
    }
  }

#ifdef KV_TAR_REFERENCE_LIBARCHIVE
  const fs::path reference = sandbox / "libarchive";
  fs::create_directories(reference);
  const auto theirs = test::libarchive_unpack(archive, reference, kStamp);
  EXPECT_EQ(theirs.ok, !c.error.has_value()) << theirs.error;
  EXPECT_EQ(test::tree_of(reference), *first_tree) << theirs.error;
  EXPECT_EQ(theirs.counts.skipped, c.skipped);
#endif

  // Nothing anywhere else: the sandbox holds only the targets.
  for (const auto& e : fs::directory_iterator(sandbox.path())) EXPECT_TRUE(e.is_directory()) << e.path();
  EXPECT_FALSE(fs::exists("/tmp/kv-evil.php"));
  EXPECT_FALSE(fs::exists("/tmp/kv-evil-dir"));
}

INSTANTIATE_TEST_SUITE_P(Corpus, TarCorpus, ::testing::ValuesIn(cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Every archive in the folder has a case above.
TEST(TarCorpusFolder, EveryArchiveHasAStatedResult) {
  std::set<std::string> named;
  for (const auto& c : cases()) named.insert(std::string(c.name) + ".tar");
  // Catches an archive added without a case; the opposite, a case without its archive, fails at
  // the exists() check in the test above. Any other file or folder placed here fails too.
  for (const auto& e : fs::directory_iterator(kCorpus)) {
    EXPECT_TRUE(named.contains(e.path().filename().string())) << e.path();
  }
}

}  // namespace
}  // namespace kv
