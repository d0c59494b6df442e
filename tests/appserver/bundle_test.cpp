/*
 * Feeds sealed tar archives to decrypt_bundle and checks both the result and what is on disk
 * afterwards. The corpus table unpacks small bundles, some damaged and some with hostile entries,
 * into a target that already holds files, then compares everything outside that target with a
 * fixed list. The stream table reads in 1 KiB chunks and uses a hook between the authenticating
 * pass and the writing pass to change the file under the reader. The remaining tests cover the
 * default chunk size, the length limit, an absent file and the quick header check.
 */
#include "appserver/bundle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "appserver/bundle_fixture.h"
#include "platform/tar_write.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

const BundleKey kKey = test::test_key(0x30);
// One text covers a flipped bit, a wrong key, a shortened file and an excessive length, so the
// error does not tell which of them it was.
const std::string kAuth = "decryption failed (bad key or tampered bundle)";

enum class KeyUse { right, wrong, none };

// One row of the corpus. An empty error means the bundle must open, and only then are files,
// skipped and present compared.
struct BundleCase {
  const char* name;
  // The bundle file's bytes; `outside` is a folder beside the target that a
  // hostile entry aims at.
  std::function<Bytes(const fs::path& outside)> make;
  KeyUse key = KeyUse::right;
  std::string error;  // exact text; "tar: " alone means any reader error
  // Regular files written. Folders are not counted: dot_slash_names stores one folder and one file
  // and expects 1.
  std::size_t files = 0;
  std::size_t skipped = 0;
  std::vector<std::string> present;  // below the target
};

// The ASSERT_ macros in a fill callback return from that callback only, so finish still runs on
// the entries added so far; the test is marked failed all the same.
Bytes sealed_tar(const std::function<void(platform::TarWriter&)>& fill) {
  platform::TarWriter w;
  fill(w);
  auto t = w.finish();
  EXPECT_TRUE(t.has_value());
  return test::seal(kKey, *t);
}

Bytes good() { return test::seal(kKey, test::three_file_tar()); }

// Turns over one bit (0x10) of a good bundle. With from_end the offset counts back from the last
// byte, so flipped(0, true) changes the final byte of the file, which belongs to the tag.
Bytes flipped(std::size_t offset_from_start, bool from_end = false) {
  Bytes b = good();
  b[from_end ? b.size() - 1 - offset_from_start : offset_from_start] ^= 0x10;
  return b;
}

// Magic and version 1, then zeros up to total bytes. The table uses 10, expected to be called
// truncated, and 30, expected to fail authentication, so the two lengths lie on either side of the
// truncation check.
Bytes header_then(std::size_t total) {
  Bytes b = {'K', 'V', 'P', 'K', 1};
  b.resize(total, 0);
  return b;
}

std::string long_name() {
  // Each round adds ten characters to the first 4, so the loop stops at 294 after 29 rounds; the
  // file name brings 8 more.
  std::string s = "app/";
  while (s.size() < 290) s += "component/";
  return s + "deep.php";  // 302 characters: only a pax header can hold it
}

const std::vector<std::string> kThree = {"app/index.php", "app/Config/App.php",
                                         "vendor/codeigniter4/framework/system/bootstrap.php"};

const BundleCase kCases[] = {
    {"good", [](const fs::path&) { return good(); }, KeyUse::right, "", 3, 0, kThree},
    {"nonce_bit", [](const fs::path&) { return flipped(10); }, KeyUse::right, kAuth, 0, 0, {}},
    {"ciphertext_bit", [](const fs::path&) { return flipped(20 + 700); }, KeyUse::right, kAuth, 0, 0, {}},
    {"tag_bit", [](const fs::path&) { return flipped(0, true); }, KeyUse::right, kAuth, 0, 0, {}},
    {"ten_bytes", [](const fs::path&) { return header_then(10); }, KeyUse::right, "bundle truncated", 0, 0, {}},
    {"thirty_bytes", [](const fs::path&) { return header_then(30); }, KeyUse::right, kAuth, 0, 0, {}},
    {"version_2",
     [](const fs::path&) {
       Bytes b = good();
       // Byte 4 holds the version. It is expected to be reported by number and not as a failed
       // decryption, so an unknown format can be told from a damaged file.
       b[4] = 2;
       return b;
     },
     KeyUse::right, "unsupported bundle version: 2", 0, 0, {}},
    {"magic",
     [](const fs::path&) {
       Bytes b = good();
       b[3] = 'Z';
       return b;
     },
     KeyUse::right, "bundle magic mismatch", 0, 0, {}},
    {"wrong_key", [](const fs::path&) { return good(); }, KeyUse::wrong, kAuth, 0, 0, {}},
    {"no_key", [](const fs::path&) { return good(); }, KeyUse::none,
     "no bundle key configured (bundle_key in kestavion.conf)", 0, 0, {}},
    {"not_a_tar", [](const fs::path&) { return test::seal(kKey, Bytes(3000, 0x41)); }, KeyUse::right, "tar: ", 0, 0, {}},
    {"dot_slash_names",
     [](const fs::path&) {
       return sealed_tar([](auto& w) {
         ASSERT_TRUE(w.add_directory("./"));
         ASSERT_TRUE(w.add_file("./app/index.php", std::string_view("x")));
       });
     },
     KeyUse::right, "", 1, 0, {"app/index.php"}},
    {"dotdot",
     [](const fs::path&) {
       return sealed_tar([](auto& w) {
         // The target is deep/rt, so both climbing names resolve to deep/outside. That is still in
         // the sandbox, where the scan at the end of the test would find a file written there.
         ASSERT_TRUE(w.add_file("../outside/x.php", std::string_view("evil")));
         ASSERT_TRUE(w.add_file("app/../../outside/y.php", std::string_view("evil")));
         ASSERT_TRUE(w.add_file("app/a.php", std::string_view("a")));
       });
     },
     KeyUse::right, "", 1, 2, {"app/a.php"}},
    {"absolute",
     [](const fs::path& outside) {
       return sealed_tar([&](auto& w) {
         // Absolute names are skipped, not moved below the target, so files stays 0.
         ASSERT_TRUE(w.add_file((outside / "abs.php").string(), std::string_view("evil")));
         ASSERT_TRUE(w.add_directory((outside / "absdir").string()));
       });
     },
     KeyUse::right, "", 0, 2, {}},
    {"symlink_then_file_through_it",
     [](const fs::path& outside) {
       return sealed_tar([&](auto& w) {
         // Both links are skipped, and the two files after them land in real folders app/out and
         // app/up, which gives files 2 and skipped 2. Had the second link been created, app/up
         // would lead to deep, the target's parent.
         ASSERT_TRUE(w.add_symlink("app/out", outside.string()));
         ASSERT_TRUE(w.add_symlink("app/up", "../.."));
         ASSERT_TRUE(w.add_file("app/out/through.php", std::string_view("evil")));
         ASSERT_TRUE(w.add_file("app/up/through.php", std::string_view("evil")));
       });
     },
     KeyUse::right, "", 2, 2, {"app/out/through.php", "app/up/through.php"}},
    {"hard_links",
     [](const fs::path& outside) {
       return sealed_tar([&](auto& w) {
         ASSERT_TRUE(w.add_hardlink("app/hl_abs", (outside / "victim.txt").string()));
         ASSERT_TRUE(w.add_hardlink("app/hl_rel", "../outside/victim.txt"));
         ASSERT_TRUE(w.add_file("app/a.php", std::string_view("a")));
         // Even a link to a file unpacked just before is skipped, which makes three; only regular
         // entries bring file contents into the target.
         ASSERT_TRUE(w.add_hardlink("app/hl_inside", "app/a.php"));
       });
     },
     KeyUse::right, "", 1, 3, {"app/a.php"}},
    {"device_and_fifo",
     [](const fs::path&) {
       return sealed_tar([](auto& w) {
         ASSERT_TRUE(w.add_char_device("app/null", 1, 3));
         ASSERT_TRUE(w.add_fifo("app/fifo"));
       });
     },
     KeyUse::right, "", 0, 2, {}},
    {"long_pax_path",
     [](const fs::path&) {
       return sealed_tar([](auto& w) {
         ASSERT_TRUE(w.add_file(long_name(), std::string_view("deep")));
         ASSERT_TRUE(w.add_file(long_name() + "/../../../../../../../../../../../../../../../../../../../../../../../"
                                              "../../../../../../../../../x.php",
                                std::string_view("evil")));
       });
     },
     KeyUse::right, "", 1, 1, {long_name()}},
};

void PrintTo(const BundleCase& c, std::ostream* os) { *os << c.name; }

// Members are initialised in the order they are declared, so sandbox_ has to stay first: the other
// three paths are built from it.
class BundleCorpus : public ::testing::TestWithParam<BundleCase> {
 protected:
  test::TempDir sandbox_{"kv_bundle"};
  fs::path outside_ = sandbox_.path() / "outside";
  fs::path target_ = sandbox_.path() / "deep" / "rt";
  fs::path bundle_ = sandbox_.path() / "app_bundle.kvpk";
};

TEST_P(BundleCorpus, DecryptsOrRefusesAndNeverWritesOutsideTheTarget) {
  const BundleCase& c = GetParam();
  test::write_text(outside_ / "victim.txt", "untouched");
  // Files from an earlier run tell the outcomes apart: gone after a success or an archive error,
  // untouched after a refusal that comes before unpacking.
  test::write_text(target_ / "old.txt", "from an earlier run");
  test::write_text(target_ / "app" / "stale.php", "stale");
  test::write_bytes(bundle_, c.make(outside_));
  const auto bundle_before = test::read_text(bundle_);

  const std::optional<BundleKey> key =
      c.key == KeyUse::right ? std::optional(kKey) : c.key == KeyUse::wrong ? std::optional(test::test_key(0x31)) : std::nullopt;
  const auto result = decrypt_bundle(bundle_, target_, key);

  if (c.error.empty()) {
    ASSERT_TRUE(result.has_value()) << bundle_error_text(result.error());
    EXPECT_EQ(result->files, c.files);
    EXPECT_EQ(result->skipped, c.skipped);
    for (const auto& rel : c.present) {
      // symlink_status does not follow links, so a link to a regular file would not pass.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target_ / rel))) << rel;
    }
    // Earlier contents are gone; everything carries 2024-01-01T00:00:00Z.
    EXPECT_FALSE(fs::exists(target_ / "old.txt"));
    EXPECT_FALSE(fs::exists(target_ / "app" / "stale.php"));
    const auto fixed = std::chrono::sys_seconds(std::chrono::seconds(1704067200));
    for (const auto& e : fs::recursive_directory_iterator(target_)) {
      EXPECT_FALSE(e.is_symlink()) << e.path();
      EXPECT_TRUE(e.is_directory() || e.is_regular_file()) << e.path();
      EXPECT_EQ(std::chrono::file_clock::to_sys(e.last_write_time()), fixed) << e.path();
    }
  } else {
    ASSERT_FALSE(result.has_value());
    const std::string text = bundle_error_text(result.error());
    if (c.error == "tar: ") {
      // Longer than the five characters of the prefix, so a reason has to follow it. The bundle
      // behind this branch is properly sealed and authenticates; only its content is not an
      // archive.
      EXPECT_TRUE(text.starts_with("tar: ") && text.size() > 5) << text;
      EXPECT_FALSE(fs::exists(target_ / "old.txt")) << "the target is replaced before unpacking";
    } else {
      EXPECT_EQ(text, c.error);
      EXPECT_EQ(test::read_text(target_ / "old.txt"), "from an earlier run") << "a refused bundle changes nothing";
    }
  }

  // Nothing appeared or changed outside the target.
  std::set<fs::path> outside_entries;
  for (const auto& e : fs::recursive_directory_iterator(sandbox_.path())) {
    const auto rel = e.path().lexically_relative(target_);
    // For outside/victim.txt the relative path is ../../outside/victim.txt, for deep it is .. and
    // for the target itself a single dot; these are kept. A path such as app/index.php is skipped.
    // The test for an empty path comes first because its begin() cannot be dereferenced.
    if (!rel.empty() && rel != "." && *rel.begin() != "..") continue;  // below the target
    outside_entries.insert(e.path());
  }
  // Equality catches additions as well as losses. target_ is in the set for every row, so the
  // folder has to exist even after an archive error.
  EXPECT_EQ(outside_entries, (std::set<fs::path>{outside_, outside_ / "victim.txt", sandbox_.path() / "deep", target_,
                                                 bundle_}));
  EXPECT_EQ(test::read_text(outside_ / "victim.txt"), "untouched");
  EXPECT_EQ(test::read_text(bundle_), bundle_before);
}

INSTANTIATE_TEST_SUITE_P(Corpus, BundleCorpus, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The stream: small chunks, so that a bundle of a few kilobytes spans many.
constexpr std::size_t kChunk = 1024;

// GNU tar's way of listing a tree: "./app/" first, its entries after it.
Bytes multi_chunk_payload() {
  platform::TarWriter w;
  // Differs from the fixed time the test expects, which shows that stored times are not carried
  // over.
  w.set_mtime(1300000000);
  EXPECT_TRUE(w.add_directory("./"));
  EXPECT_TRUE(w.add_directory("./app/"));
  EXPECT_TRUE(w.add_directory("./app/Config/"));
  // Sizes run from 700 to 1767 bytes and the letters from a to l. With headers and padding to 512
  // bytes the twelve entries take 24064 bytes, more than 23 chunks.
  for (int i = 0; i < 12; ++i) {
    EXPECT_TRUE(w.add_file("./app/Config/f" + std::to_string(i) + ".php", std::string(static_cast<std::size_t>(700 + 97 * i), static_cast<char>('a' + i))));
  }
  EXPECT_TRUE(w.add_file("./vendor/lib/x.php", std::string_view("<?php // x")));
  auto t = w.finish();
  EXPECT_TRUE(t.has_value());
  return t ? *t : Bytes{};
}

enum class Change { none, flip_first_chunk, flip_last_chunk, truncate, grow, replace_path };

struct StreamCase {
  const char* name;
  std::function<Bytes()> make;
  Change between_passes = Change::none;
  std::string error;  // empty: success
};

Bytes sealed_multi() { return test::seal(kKey, multi_chunk_payload()); }

// Keeps the first size bytes. At 8 chunks plus a tag's length the rest still has the shape of a
// bundle, with ciphertext sitting where the tag is expected, so only authentication can find the
// cut.
Bytes cut_to(std::size_t size) {
  Bytes b = sealed_multi();
  b.resize(size);
  return b;
}

const StreamCase kStreamCases[] = {
    {"good", sealed_multi, Change::none, ""},
    {"tag_flipped_in_last_chunk",
     [] {
       Bytes b = sealed_multi();
       b[b.size() - 20] ^= 0x01;  // the ciphertext's last chunk
       return b;
     },
     Change::none, kAuth},
    {"truncated_at_a_chunk_boundary", [] { return cut_to(kBundleHeaderSize + 8 * kChunk + kBundleTagSize); },
     Change::none, kAuth},
    {"truncated_mid_chunk", [] { return cut_to(kBundleHeaderSize + 8 * kChunk + 333); }, Change::none, kAuth},
    {"changed_in_first_chunk_between_passes", sealed_multi, Change::flip_first_chunk, kAuth},
    {"changed_in_last_chunk_between_passes", sealed_multi, Change::flip_last_chunk, kAuth},
    {"truncated_between_passes", sealed_multi, Change::truncate, kAuth},
    // Appended bytes and a new file at the path do not reach the open file's
    // authenticated range.
    {"grown_between_passes", sealed_multi, Change::grow, ""},
    {"path_replaced_between_passes", sealed_multi, Change::replace_path, ""},
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

// target_ is not created here, so that finding it after a refusal means something was left behind.
class BundleStreamCases : public ::testing::TestWithParam<StreamCase> {
 protected:
  test::TempDir sandbox_{"kv_bundle_stream"};
  fs::path target_ = sandbox_.path() / "rt";
  fs::path bundle_ = sandbox_.path() / "app_bundle.kvpk";
};

TEST_P(BundleStreamCases, NothingOfAnUnauthenticatedBundleStays) {
  const StreamCase& c = GetParam();
  const Bytes bytes = c.make();
  ASSERT_GT(bytes.size(), 8 * kChunk);
  test::write_bytes(bundle_, bytes);

  BundleReadOptions options;
  options.chunk_size = kChunk;
  int passes_seen = 0;
  options.between_passes = [&] {
    ++passes_seen;
    Bytes changed = bytes;
    switch (c.between_passes) {
      case Change::none:
        return;
      case Change::flip_first_chunk:
        changed[kBundleHeaderSize + 600] ^= 0x01;  // inside the first tar header
        break;
      case Change::flip_last_chunk:
        // The tag ends the file, so this is the last byte of ciphertext, and the second pass
        // reaches it only after the chunks before it.
        changed[changed.size() - kBundleTagSize - 1] ^= 0x01;
        break;
      case Change::truncate:
        changed.resize(changed.size() - 3 * kChunk);
        break;
      case Change::grow:
        changed.resize(changed.size() + 5000, 0x41);
        break;
      case Change::replace_path: {
        test::write_bytes(sandbox_.path() / "other.kvpk", test::seal(kKey, test::three_file_tar()));
        // The rename puts another file at the path while the reader keeps the one it opened. The
        // replacement is itself a proper bundle of three files, so the count of 13 below proves
        // which one was read.
        fs::rename(sandbox_.path() / "other.kvpk", bundle_);
        return;
      }
    }
    // In place: the same file, as an editor or a copy over it would.
    std::fstream f(bundle_, std::ios::binary | std::ios::in | std::ios::out);
    // Opening with both in and out keeps the existing contents; out alone would empty the file
    // first.
    f.write(reinterpret_cast<const char*>(changed.data()), static_cast<std::streamsize>(changed.size()));
    f.close();
    // Writing fewer bytes leaves the old tail in place, so the shorter length is set separately,
    // and after close, when the stream's buffer has been written out.
    if (changed.size() < bytes.size()) fs::resize_file(bundle_, changed.size());
  };

  const auto r = decrypt_bundle(bundle_, target_, kKey, options);
  if (c.error.empty()) {
    ASSERT_TRUE(r.has_value()) << bundle_error_text(r.error());
    EXPECT_EQ(passes_seen, 1);
    EXPECT_EQ(r->files, 13u);
    EXPECT_EQ(test::read_text(target_ / "app/Config/f11.php"), std::string(700 + 97 * 11, 'l'));
    // Every entry, folders included, carries 2024-01-01T00:00:00Z, although
    // ./app/ was listed before everything written into it.
    const auto fixed = std::chrono::sys_seconds(std::chrono::seconds(1704067200));
    std::size_t folders = 0;
    for (const auto& e : fs::recursive_directory_iterator(target_)) {
      folders += e.is_directory() ? 1 : 0;
      EXPECT_EQ(std::chrono::file_clock::to_sys(e.last_write_time()), fixed) << e.path();
    }
    // These are app, app/Config, vendor and vendor/lib. The last two have no entries of their own
    // in the archive, so the unpacker has to create them.
    EXPECT_EQ(folders, 4u);
    return;
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(bundle_error_text(r.error()), c.error);
  // Nothing of the bundle is left: refused at once, the target was never
  // made; refused at the second pass's end, what it wrote is gone again.
  EXPECT_FALSE(fs::exists(target_)) << "something was left in the target";
  // Damage that was there from the start stops the first pass, so the hook does not run; damage
  // made by the hook means it has run once.
  EXPECT_EQ(passes_seen, c.between_passes == Change::none ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Stream, BundleStreamCases, ::testing::ValuesIn(kStreamCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The default chunk size against a payload many chunks long.
TEST(BundleStream, DefaultChunksAcrossALargerPayload) {
  test::TempDir dir("kv_bundle_large");
  platform::TarWriter w;
  std::string big(3 * kBundleChunkSize + 12345, 'x');
  // A letter every 4096 bytes (a at 0, b at 4096, a again after 26 steps) lets the comparison
  // notice blocks that ended up in the wrong place, which a run of x alone would hide.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  ASSERT_TRUE(w.add_file("app/big.bin", big));
  ASSERT_TRUE(w.add_file("app/small.php", std::string_view("s")));
  auto t = w.finish();
  ASSERT_TRUE(t.has_value());
  test::write_bytes(dir / "b.kvpk", test::seal(kKey, *t));
  auto r = decrypt_bundle(dir / "b.kvpk", dir / "rt", kKey);
  ASSERT_TRUE(r.has_value()) << bundle_error_text(r.error());
  EXPECT_EQ(r->files, 2u);
  EXPECT_EQ(test::read_text(dir / "rt/app/big.bin"), big);
}

// Only the length is looked at: a 100 GB file is refused before any of it is read.
TEST(BundleStream, AHugeSparseBundleIsRefusedByItsLength) {
  test::TempDir dir("kv_bundle_sparse");
  Bytes head = {'K', 'V', 'P', 'K', 1, 0, 0, 0};
  head.resize(kBundleHeaderSize, 7);
  test::write_bytes(dir / "b.kvpk", head);
  // 100 << 30 is 107374182400 and needs the 64-bit type. The added range reads as zeros and, on a
  // file system with sparse files, takes up no space.
  fs::resize_file(dir / "b.kvpk", std::uint64_t{100} << 30);
  auto r = decrypt_bundle(dir / "b.kvpk", dir / "rt", kKey);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(bundle_error_text(r.error()), kAuth);
  EXPECT_FALSE(fs::exists(dir / "rt"));
  // Just the limit itself still passes the length check (and then fails to authenticate).
  EXPECT_TRUE(check_bundle_envelope(head, kBundleHeaderSize + kBundleMaxCiphertext + kBundleTagSize).has_value());
  // The limit is inclusive: one byte more is refused. The function is given the header and a
  // length, but no ciphertext.
  EXPECT_FALSE(check_bundle_envelope(head, kBundleHeaderSize + kBundleMaxCiphertext + kBundleTagSize + 1).has_value());
}

TEST(BundleFiles, MissingFileIsAnIoError) {
  test::TempDir dir("kv_bundle_io");
  auto r = decrypt_bundle(dir / "absent.kvpk", dir / "rt", kKey);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(bundle_error_text(r.error()).starts_with("io: ")) << bundle_error_text(r.error());
  EXPECT_FALSE(fs::exists(dir / "rt"));
}

// Eight bytes with the right magic and version 1 are enough for true, without a nonce or tag
// behind them, so a true result does not mean that the bundle can be opened.
TEST(BundleFiles, QuickHeaderCheck) {
  test::TempDir dir("kv_bundle_head");
  struct Case {
    Bytes bytes;
    bool ok;
  };
  const Case cases[] = {{{'K', 'V', 'P', 'K', 1, 0, 0, 0}, true},
                        {{'K', 'V', 'P', 'K', 1, 0, 0}, false},
                        {{'K', 'V', 'P', 'K', 2, 0, 0, 0}, false},
                        {{'k', 'V', 'P', 'K', 1, 0, 0, 0}, false},
                        {{}, false}};
  for (const Case& c : cases) {
    test::write_bytes(dir / "b.kvpk", c.bytes);
    EXPECT_EQ(bundle_header_ok(dir / "b.kvpk"), c.ok) << c.bytes.size();
  }
  EXPECT_FALSE(bundle_header_ok(dir / "absent.kvpk"));
  EXPECT_FALSE(bundle_header_ok(dir.path()));  // a folder cannot be read
}

}  // namespace
}  // namespace kv
