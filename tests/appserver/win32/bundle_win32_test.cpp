// The App bundle on Windows, end to end: the file read through the Windows
// ReadOnlyFile, authenticated and decrypted in chunks, unpacked through the
// Windows unpack target. (The Linux bundle tests make their archives with
// libarchive; here they are built block by block.)
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "appserver/bundle.h"
#include "appserver/bundle_fixture.h"
#include "appserver/tar_blocks.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

const BundleKey kKey = test::test_key(9);

// A payload many chunks long, a file in a folder with a name outside ASCII,
// and a link that must be skipped.
test::Bytes payload(const std::string& big) {
  return test::join({test::entry("app/", '5', ""), test::entry("app/big.bin", '0', big),
                     test::entry("app/caf\xC3\xA9/index.php", '0', "<?php echo 1;"),
                     test::entry("app/evil.php", '2', ""), test::end_blocks()});
}

std::string big_text() {
  std::string big(3 * kBundleChunkSize + 12345, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  return big;
}

TEST(WinBundle, DecryptsAndUnpacksInChunksWithTheFixedTime) {
  test::TempDir dir("kv_win_bundle");
  const std::string big = big_text();
  test::write_bytes(dir / "app_bundle.kvpk", test::seal(kKey, payload(big)));
  // An earlier runtime tree is replaced as a whole.
  test::write_text(dir / "rt/app/stale.php", "stale");

  auto r = decrypt_bundle(dir / "app_bundle.kvpk", dir / "rt", kKey);
  ASSERT_TRUE(r.has_value()) << bundle_error_text(r.error());
  EXPECT_EQ(r->files, 2u);
  EXPECT_EQ(r->skipped, 1u);
  EXPECT_EQ(test::read_text(dir / "rt/app/big.bin"), big);
  const fs::path utf8_file = dir / "rt" / fs::path(u8"app/caf\u00e9/index.php");
  EXPECT_EQ(test::read_text(utf8_file), "<?php echo 1;");
  EXPECT_FALSE(fs::exists(dir / "rt/app/stale.php"));
  EXPECT_FALSE(fs::exists(dir / "rt/app/evil.php"));
  EXPECT_EQ(std::chrono::file_clock::to_sys(fs::last_write_time(utf8_file)),
            std::chrono::system_clock::time_point(std::chrono::seconds(kBundleEntryTime)));
}

// A changed byte anywhere in the ciphertext, or the wrong key: nothing is
// written, and the bundle file stays as it was (read, never locked or moved).
TEST(WinBundle, AlteredBundleOrWrongKeyWritesNothing) {
  test::TempDir dir("kv_win_bundle_bad");
  const test::Bytes good = test::seal(kKey, payload(big_text()));
  for (std::size_t at : {good.size() / 2, good.size() - 1}) {
    test::Bytes bad = good;
    bad[at] ^= 0x01;
    test::write_bytes(dir / "b.kvpk", bad);
    auto r = decrypt_bundle(dir / "b.kvpk", dir / "rt", kKey);
    ASSERT_FALSE(r.has_value()) << at;
    EXPECT_EQ(r.error().kind, BundleErrorKind::decryption) << at;
    EXPECT_FALSE(fs::exists(dir / "rt/app/big.bin")) << at;
    fs::remove(dir / "b.kvpk");  // not held open by the reading
  }
  test::write_bytes(dir / "b.kvpk", good);
  auto r = decrypt_bundle(dir / "b.kvpk", dir / "rt", test::test_key(10));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, BundleErrorKind::decryption);
  EXPECT_FALSE(fs::exists(dir / "rt/app"));
}

}  // namespace
}  // namespace kv
