// Bundles crossing between this code base and independent producers: PHP's
// PharData and OpenSSL bindings on one side, kvpk-pack on the other.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "appserver/bundle.h"
#include "appserver/bundle_fixture.h"
#include "foundation/child_processes.h"
#include "platform/system.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

const BundleKey kKey = test::test_key(0x77);
const fs::path kPhpTool = fs::path(KV_SOURCE_DIR) / "tests" / "appserver" / "php_bundle_tool.php";

// Tries 8.2 first, then the system's default PHP. A candidate counts only if it ran, exited with 0
// and printed exactly yes, meaning its OpenSSL offers aes-256-gcm; with no such candidate the
// callers skip.
std::optional<fs::path> php_with_openssl() {
  for (const char* p : {"/usr/bin/php8.2", "/usr/bin/php"}) {
    if (!fs::exists(p)) continue;
    auto r = run_hidden(p, {"-r", "echo in_array('aes-256-gcm', openssl_get_cipher_methods()) ? 'yes' : 'no';"});
    if (r && r->exit_code == 0 && r->out == "yes") return fs::path(p);
  }
  return std::nullopt;
}

// Hands the key over in the child's environment, which keeps it off the command line, where other
// users could read it.
RunOptions with_key(const std::string& hex) {
  RunOptions o;
  o.env_add = {{"KVPK_KEY_HEX", hex}};
  return o;
}

// The PHP script builds and seals the archive itself, so both the envelope and the tar layout come
// from outside this code base. With skipped at 0, none of its entries may be refused by the
// unpacker.
TEST(BundleInterop, DecryptsABundleMadeByPhp) {
  const auto php = php_with_openssl();
  if (!php) GTEST_SKIP() << "PHP with OpenSSL is not installed";
  test::TempDir dir("kv_interop_php");
  auto made = run_hidden(*php, {kPhpTool.string(), "seal", dir.path().string(), (dir / "b.kvpk").string()},
                         with_key(test::key_hex(kKey)));
  ASSERT_TRUE(made.has_value()) << made.error();
  ASSERT_EQ(made->exit_code, 0u) << made->err;

  auto r = decrypt_bundle(dir / "b.kvpk", dir / "rt", kKey);
  ASSERT_TRUE(r.has_value()) << bundle_error_text(r.error());
  EXPECT_EQ(r->files, 3u);
  EXPECT_EQ(r->skipped, 0u);
  EXPECT_EQ(test::read_text(dir / "rt/app/index.php"), "<?php echo 'from php';");
  EXPECT_EQ(test::read_text(dir / "rt/vendor/codeigniter4/framework/system/bootstrap.php"), "<?php // ci4");
}

// Opens both packed bundles here first and leaves the PHP part to the end, because GTEST_SKIP
// returns from the test: without PHP the checks before it have still run.
TEST(BundleInterop, KvpkPackOutputOpensInPhpAndHere) {
  test::TempDir dir("kv_interop_pack");
  test::write_text(dir / "src/app/index.php", "<?php echo 'packed';");
  test::write_text(dir / "src/vendor/lib/x.php", "x");
  // The newline after the key has to be accepted, since editors commonly leave one at the end of a
  // file.
  test::write_text(dir / "key.hex", test::key_hex(kKey) + "\n");

  auto packed = run_hidden(KV_KVPK_PACK, {"--dir", (dir / "src").string(), "--out", (dir / "a.kvpk").string(),
                                          "--key-file", (dir / "key.hex").string()});
  ASSERT_TRUE(packed.has_value()) << packed.error();
  ASSERT_EQ(packed->exit_code, 0u) << packed->err;

  auto r = decrypt_bundle(dir / "a.kvpk", dir / "rt", kKey);
  ASSERT_TRUE(r.has_value()) << bundle_error_text(r.error());
  EXPECT_EQ(r->files, 2u);
  EXPECT_EQ(test::read_text(dir / "rt/app/index.php"), "<?php echo 'packed';");

  // The same key from the environment, a tar file as input.
  test::write_bytes(dir / "in.tar", test::three_file_tar());
  auto from_tar = run_hidden(KV_KVPK_PACK, {"--tar", (dir / "in.tar").string(), "--out", (dir / "t.kvpk").string()},
                             with_key(test::key_hex(kKey)));
  ASSERT_TRUE(from_tar.has_value());
  ASSERT_EQ(from_tar->exit_code, 0u) << from_tar->err;
  auto t = decrypt_bundle(dir / "t.kvpk", dir / "rt2", kKey);
  ASSERT_TRUE(t.has_value()) << bundle_error_text(t.error());
  EXPECT_EQ(t->files, 3u);

  const auto php = php_with_openssl();
  if (!php) GTEST_SKIP() << "PHP with OpenSSL is not installed";
  auto opened = run_hidden(*php, {kPhpTool.string(), "open", (dir / "a.kvpk").string(), dir.path().string()},
                           with_key(test::key_hex(kKey)));
  ASSERT_TRUE(opened.has_value());
  ASSERT_EQ(opened->exit_code, 0u) << opened->err;
  // The whole listing is compared, so names, contents and order all count: app/ before vendor/, a
  // tab between name and content, a newline after each.
  EXPECT_EQ(opened->out, "app/index.php\t<?php echo 'packed';\nvendor/lib/x.php\tx\n");
}

// Both refusals give exit code 2 and leave no output file. The first passes a full key in an
// unsupported place, the second a key of four hex digits where AES-256 needs 64.
TEST(BundleInterop, KvpkPackRefusesAKeyOnTheCommandLine) {
  test::TempDir dir("kv_interop_argv");
  test::write_text(dir / "src/app/a.php", "a");
  auto r = run_hidden(KV_KVPK_PACK, {"--dir", (dir / "src").string(), "--out", (dir / "a.kvpk").string(), "--key",
                                     test::key_hex(kKey)});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 2u);
  EXPECT_FALSE(fs::exists(dir / "a.kvpk"));
  auto bad = run_hidden(KV_KVPK_PACK, {"--dir", (dir / "src").string(), "--out", (dir / "a.kvpk").string()},
                        with_key("abcd"));
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->exit_code, 2u);
  EXPECT_FALSE(fs::exists(dir / "a.kvpk"));
}

}  // namespace
}  // namespace kv
