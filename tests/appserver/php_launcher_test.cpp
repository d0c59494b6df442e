/*
 * Checks how PHP's built-in server is started: its arguments, its environment, where its compiled
 * scripts are cached and how failed starts are reported. The first groups fill a PhpLaunchPlan
 * through plan_for and compare the lists made from it, without starting a process. The start tests
 * replace tree preparation and, where attempts repeat, sleeping through PhpLaunchOptions, so they
 * need neither a bundle nor real pauses. The last group runs a helper program that starts a real
 * PHP, then compares what the kernel reports for that child with the lists made from a plan built
 * here.
 */
#include "appserver/php_launcher.h"
#include "foundation/standby_settings.h"
#include "support/installation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "appserver/bundle_fixture.h"
#include "foundation/child_processes.h"
#include "foundation/runtime_env.h"
#include "platform/net.h"
#include "platform/system.h"
#include "support/temp_dir.h"
#include "support/test_user.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// Appears in expected text only; the tests that use it create nothing below it.
const Path kRoot = "/srv/kestavion";

// Everything that is not a parameter is fixed, so the expected strings can be written out. workers
// keeps its default, for which PhpEnvironment expects no worker variable.
PhpLaunchPlan plan_for(bool lan, RuntimeTree tree, bool router) {
  PhpLaunchPlan p;
  p.paths = php_paths(kRoot);
  p.lan = lan;
  p.php_port = 49160;
  p.db_port = 3306;
  p.opcache_dir = "/home/u/.cache/Kestavion/opcache/v1.1.0_plaintext";
  p.tree = std::move(tree);
  p.router_present = router;
  return p;
}

// Thirty -d settings take the indexes 0 to 59, followed by -S and the address, -t and the document
// root, and the router as the last argument. PhpArgVariants relies on these positions, so a
// setting added or removed here shifts its indexes too.
TEST(PhpCommandLine, TheWholeArgumentList) {
  const std::vector<std::string> expected = {
      "-d", "opcache.enable=1",
      "-d", "opcache.enable_cli=1",
      "-d", "opcache.memory_consumption=128",
      "-d", "opcache.interned_strings_buffer=16",
      "-d", "opcache.max_accelerated_files=12000",
      "-d", "opcache.validate_timestamps=1",
      "-d", "opcache.revalidate_freq=2",
      "-d", "opcache.enable_file_override=1",
      "-d", "opcache.save_comments=1",
      "-d", "opcache.file_cache=/home/u/.cache/Kestavion/opcache/v1.1.0_plaintext",
      "-d", "opcache.file_cache_only=0",
      "-d", "opcache.file_cache_consistency_checks=0",
      "-d", "opcache.file_update_protection=0",
      "-d", "opcache.jit=0",
      "-d", "opcache.jit_buffer_size=0",
      "-d", "realpath_cache_size=16M",
      "-d", "realpath_cache_ttl=1800",
      "-d", "output_buffering=4096",
      "-d", "implicit_flush=Off",
      "-d", "max_execution_time=120",
      "-d", "memory_limit=256M",
      "-d", "max_input_vars=5000",
      "-d", "display_errors=Off",
      "-d", "display_startup_errors=Off",
      "-d", "log_errors=On",
      "-d", "error_log=/srv/kestavion/tmp/php_errors.log",
      "-d", "disable_functions=",
      "-d", "session.save_path=/srv/kestavion/tmp/sessions",
      "-d", "session.gc_probability=1",
      "-d", "session.gc_divisor=100",
      "-S", "127.0.0.1:49160",
      "-t", "/srv/kestavion/app/public",
      "/srv/kestavion/router.php"};
  EXPECT_EQ(php_arguments(plan_for(false, {}, true)), expected);
}

struct ArgCase {
  const char* name;
  bool lan;
  bool runtime_app;
  bool router;
  std::string listen;
  // PHP looks for changed source files only when this setting is 1. A decrypted tree is expected
  // to run with 0, the plain application with 1.
  std::string validate;
  std::string last;
};
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

class PhpArgVariants : public ::testing::TestWithParam<ArgCase> {};

TEST_P(PhpArgVariants, ListenAddressValidationAndRouter) {
  const ArgCase& c = GetParam();
  RuntimeTree tree;
  if (c.runtime_app) tree.app_dir = Path("/run/user/1000/k/rt/app");
  const auto args = php_arguments(plan_for(c.lan, tree, c.router));
  // 65 is 30 settings of two arguments each, the two pairs for -S and -t, and the router script;
  // without the router 64 remain and the document root is last.
  ASSERT_EQ(args.size(), c.router ? 65u : 64u);
  EXPECT_EQ(args[11], c.validate);
  EXPECT_EQ(args[60], "-S");
  EXPECT_EQ(args[61], c.listen);
  EXPECT_EQ(args.back(), c.last);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, PhpArgVariants,
    ::testing::Values(
        ArgCase{"lan_off", false, false, true, "127.0.0.1:49160", "opcache.validate_timestamps=1",
                "/srv/kestavion/router.php"},
        ArgCase{"lan_on", true, false, true, "0.0.0.0:49160", "opcache.validate_timestamps=1",
                "/srv/kestavion/router.php"},
        ArgCase{"runtime_tree", false, true, true, "127.0.0.1:49160", "opcache.validate_timestamps=0",
                "/srv/kestavion/router.php"},
        ArgCase{"no_router", true, true, false, "0.0.0.0:49160", "opcache.validate_timestamps=0",
                "/srv/kestavion/app/public"}),
    [](const auto& p) { return std::string(p.param.name); });

struct EnvCase {
  const char* name;
  RuntimeTree tree;
  Env kestavion;  // the KESTAVION_ variables expected after the fixed six
};
void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class PhpEnvironment : public ::testing::TestWithParam<EnvCase> {};

// Compares vectors, so the order counts as well as the values. Even with a decrypted tree the
// writable path stays below the installation root, while the system path is derived from the
// vendor folder and is left out when the tree has none.
TEST_P(PhpEnvironment, VariablesInOrder) {
  Env expected = {{"CI_ENVIRONMENT", "production"}, {"MYSQL_HOST_NAME", "127.0.0.1"}, {"MYSQL_USERNAME", "root"},
                  {"MYSQL_PASSWORD", "s3cret"},      {"MYSQL_DB_NAME", "ospos"},      {"MYSQL_PORT", "3306"},
                  {"KESTAVION_APP_DIR", "/srv/kestavion"}};
  expected.insert(expected.end(), GetParam().kestavion.begin(), GetParam().kestavion.end());
  EXPECT_EQ(php_environment(plan_for(false, GetParam().tree, true), kRoot, "s3cret"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, PhpEnvironment,
    ::testing::Values(
        EnvCase{"plaintext", {}, {}},
        EnvCase{"app_only",
                {Path("/rt/app"), std::nullopt, Path("/opcache"), std::nullopt},
                {{"KESTAVION_APP_PATH", "/rt/app"}, {"KESTAVION_WRITABLE_PATH", "/srv/kestavion/app/writable"}}},
        EnvCase{"app_and_vendor",
                {Path("/rt/app"), Path("/rt/vendor"), Path("/opcache"), std::nullopt},
                {{"KESTAVION_APP_PATH", "/rt/app"},
                 {"KESTAVION_SYSTEM_PATH", "/rt/vendor/codeigniter4/framework/system"},
                 {"KESTAVION_VENDOR_PATH", "/rt/vendor"},
                 {"KESTAVION_WRITABLE_PATH", "/srv/kestavion/app/writable"}}}),
    [](const auto& p) { return std::string(p.param.name); });

struct WorkersCase {
  const char* name;
  bool lan;
  platform::OsFamily os;
  unsigned setting;
  unsigned workers;
  const char* variable;  // PHP_CLI_SERVER_WORKERS, or nullptr for none
};
void PrintTo(const WorkersCase& c, std::ostream* os) { *os << c.name; }

class PhpWorkers : public ::testing::TestWithParam<WorkersCase> {};

// The worker count and the variable are separate answers: a setting of 1 gives one worker but no
// variable, as a single process is what PHP runs without it. Off the LAN, or on Windows, where PHP
// cannot fork, the count is 0 although the setting asks for 4.
TEST_P(PhpWorkers, OnlyFacingTheLanAndOnlyWherePhpCanFork) {
  const WorkersCase& c = GetParam();
  EXPECT_EQ(php_workers_for(c.lan, c.os, c.setting), c.workers);
  PhpLaunchPlan plan = plan_for(c.lan, {}, true);
  plan.workers = c.workers;
  const Env env = php_environment(plan, kRoot, "s3cret");
  if (c.variable) {
    ASSERT_FALSE(env.empty());
    EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{"PHP_CLI_SERVER_WORKERS", c.variable}));
  } else {
    for (const auto& [name, value] : env) EXPECT_NE(name, "PHP_CLI_SERVER_WORKERS");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PhpWorkers,
    ::testing::Values(WorkersCase{"lan_posix", true, platform::OsFamily::posix, 4, 4, "4"},
                      WorkersCase{"local_only", false, platform::OsFamily::posix, 4, 0, nullptr},
                      WorkersCase{"windows", true, platform::OsFamily::windows, 4, 0, nullptr},
                      WorkersCase{"one_worker_is_one_process", true, platform::OsFamily::posix, 1, 1, nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

// The tag is made of the version, the file's size and its modification time in seconds, so
// replacing the bundle with one of another size or time leads to a new cache folder.
TEST(PhpCacheTag, FromTheBundleFileAlone) {
  EXPECT_EQ(opcache_cache_tag(std::nullopt), "v1.1.0_plaintext");
  EXPECT_EQ(opcache_cache_tag(BundleStamp{123456, 1700000000}), "v1.1.0_123456_1700000000");

  test::TempDir dir("kv_php_tag");
  test::write_text(dir / "app_bundle.kvpk", "not a bundle at all");  // never opened for the tag
  fs::last_write_time(dir / "app_bundle.kvpk",
                      std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1600000000))));
  // 19 is the length of the text written above.
  EXPECT_EQ(opcache_cache_tag(read_bundle_stamp(dir / "app_bundle.kvpk")), "v1.1.0_19_1600000000");
  fs::last_write_time(dir / "app_bundle.kvpk",
                      std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(-5000))));
  // A time before 1970 counts as 0, which keeps a minus sign out of the folder name.
  EXPECT_EQ(opcache_cache_tag(read_bundle_stamp(dir / "app_bundle.kvpk")), "v1.1.0_19_0");
  // No file gives no stamp, and no stamp gives the plaintext tag checked above.
  EXPECT_EQ(read_bundle_stamp(dir / "absent.kvpk"), std::nullopt);
}

TEST(PhpCacheFolder, DecryptedCodeKeepsItsCacheBesideItsTree) {
  test::ScopedEnv local("LOCALAPPDATA", "/home/u/.cache");
  const BundleStamp stamp{123456, 1700000000};
  // The plain application: this installation's kept cache.
  EXPECT_EQ(opcache_dir_for(kRoot, RuntimeTree{}, std::nullopt),
            Path("/home/u/.cache/Kestavion/opcache") / installation_key(kRoot) / "v1.1.0_plaintext");
  // A bundle that could not be decrypted runs the plain tree: the same place, the bundle's tag.
  EXPECT_EQ(opcache_dir_for(kRoot, RuntimeTree{}, stamp),
            Path("/home/u/.cache/Kestavion/opcache") / installation_key(kRoot) / "v1.1.0_123456_1700000000");
  // Decrypted code: beside its tree, on the RAM disk or in the App-data directory.
  const RuntimeTree on_disk{Path("/run/user/7/kestavion-x/rt/app"), std::nullopt, Path("/run/user/7/kestavion-x/opcache"),
                             std::nullopt};
  // Here the tree names its own cache folder and only the tag is appended; LOCALAPPDATA and the
  // installation key play no part.
  EXPECT_EQ(opcache_dir_for(kRoot, on_disk, stamp), "/run/user/7/kestavion-x/opcache/v1.1.0_123456_1700000000");
}

// PHP loads compiled scripts from the cache folder unchecked: a folder
// someone else can write to must never be it.
TEST(PhpCacheFolder, AnotherUsersWritableCacheIsNeverUsed) {
  std::string why;
  auto other = test::TestUser::make(&why);
  if (!other) GTEST_SKIP() << why;
  test::TempDir dir("kv_php_hostile");
  const Path root = dir / "install";
  fs::create_directories(root / "tmp");
  const Path area = dir / "cache" / "Kestavion" / "opcache";
  fs::create_directories(area);
  // The upper folder is our own and closed to others, so it is the owner of the folder made
  // further down that decides the outcome.
  fs::permissions(dir / "cache", fs::perms::owner_all);
  // His folder, open to all, with a compiled script of his own in it.
  const Path his = other->make_folder(area, installation_key(root), 0777);
  other->make_folder(his, "v1.1.0_plaintext", 0777);
  test::write_text(his / "v1.1.0_plaintext" / "index.php.bin", "his code");

  const Path wanted = his / "v1.1.0_plaintext";
  // The check has to look at the folders above the wanted one as well: the warning below names
  // his, the parent, as the folder that belongs to someone else.
  const Path used = checked_opcache_dir(root, wanted);
  EXPECT_NE(used, wanted);
  // A different folder is still given, private to us and without his script, so PHP can cache
  // compiled code anyway.
  EXPECT_FALSE(used.empty());
  EXPECT_FALSE(fs::exists(used / "index.php.bin"));
  EXPECT_EQ(platform::file_mode(used), 0700u);
  const auto log = test::log_messages(root);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("WARNING: per-user folder " + wanted.string() + " not used: " + his.string() +
                                 " belongs to another user"))
      << log[0];
}

// The counterpart of the test above: with no foreign folder in the way the wanted path itself is
// returned, its last two folders are created with mode 0700 and nothing is logged.
TEST(PhpCacheFolder, OurOwnCacheIsMadeForUsAlone) {
  test::TempDir dir("kv_php_cache");
  const Path root = dir / "install";
  fs::create_directories(root / "tmp");
  const Path wanted = dir / "cache" / "Kestavion" / "opcache" / installation_key(root) / "v1.1.0_plaintext";
  EXPECT_EQ(checked_opcache_dir(root, wanted), wanted);
  EXPECT_EQ(platform::file_mode(wanted), 0700u);
  EXPECT_EQ(platform::file_mode(wanted.parent_path()), 0700u);
  EXPECT_TRUE(test::log_messages(root).empty());
}

TEST(PhpStart, FiveAttemptsWithoutPhp) {
  test::TempDir dir("kv_php_missing");
  const Path root = dir.path();
  test::make_install_root(root, std::nullopt);
  fs::create_directories(root / "app" / "public");
  int prepared = 0;
  std::vector<std::chrono::milliseconds> pauses;
  PhpLaunchOptions o;
  // Stands in for the real preparation and counts its calls; the empty tree means the plain
  // application is used.
  o.prepare_tree = [&](const Path&) {
    ++prepared;
    return RuntimeTree{};
  };
  // Records each pause instead of waiting. Five attempts have four gaps of 3 seconds, so real
  // pauses would take 12 seconds.
  o.sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); };

  auto r = start_php_with_retries(test::installation_of(root), 49161, 3306, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "PHP failed to start after 5 attempts");
  EXPECT_EQ(r.error().kind, PhpStartFailure::gave_up);
  EXPECT_EQ(prepared, 5) << "the tree is prepared before the checks of every attempt";
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(4, std::chrono::seconds(3)));
  std::vector<std::string> expected;
  for (int n = 1; n <= 5; ++n) {
    expected.push_back("PHP start attempt " + std::to_string(n) + "/5 failed: PHP not found at: " +
                       (root / "php" / "php").string());
  }
  // One line for each attempt and no other: giving up is told through the returned error, not
  // through this log.
  EXPECT_EQ(test::log_messages(root), expected);
}

TEST(PhpStart, MissingDocumentRoot) {
  test::TempDir dir("kv_php_docroot");
  const Path root = dir.path();
  test::make_install_root(root, std::nullopt);
  fs::create_directories(root / "php");
  // Only has to exist to get past the check for PHP, so that the document root is the next thing
  // looked at; no app/public is created here.
  fs::create_symlink("/bin/true", root / "php" / "php");
  PhpLaunchOptions o;
  o.prepare_tree = [](const Path&) { return RuntimeTree{}; };
  auto r = start_php(test::installation_of(root), 49162, 3306, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Kestavion public/ not found at: " + (root / "app" / "public").string());
  EXPECT_EQ(r.error().kind, PhpStartFailure::docroot_missing);
}

// A bundle that could not be opened, and no plain code beside it: no PHP is
// started and the attempts end at once with the cause.
TEST(PhpStart, UnusableBundleWithoutAppFolderFailsAtOnceWithTheCause) {
  test::TempDir dir("kv_php_nocode");
  const Path root = dir.path();
  test::make_install_root(root, std::nullopt);
  fs::remove_all(root / "app" / "app");
  fs::create_directories(root / "php");
  fs::create_symlink("/bin/true", root / "php" / "php");
  PhpLaunchOptions o;
  o.prepare_tree = [](const Path&) {
    RuntimeTree t;
    // A problem text without an app_dir is how the prepared tree reports a bundle that could not
    // be opened.
    t.bundle_problem = "decryption failed (bad key or tampered bundle)";
    return t;
  };
  int sleeps = 0;
  o.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
  auto r = start_php_with_retries(test::installation_of(root), 49163, 3306, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, PhpStartFailure::no_application_code);
  EXPECT_EQ(r.error().text,
            "The application code could not be opened: decryption failed (bad key or tampered bundle), and there is "
            "no app folder");
  // This failure is not retried, unlike a missing PHP: the first attempt is also the last.
  EXPECT_EQ(sleeps, 0);
  // With the plain code present the same bundle failure is only a fallback.
  fs::create_directories(root / "app" / "app");
  auto again = start_php(test::installation_of(root), 49163, 3306, o);
  // Either outcome is accepted, since /bin/true is no server and the start may fail for another
  // reason; only the missing-code failure is ruled out. has_value is tested first because error()
  // needs a failed result.
  EXPECT_TRUE(again.has_value() || again.error().kind != PhpStartFailure::no_application_code);
  if (again) {
    (void)again->kill();
    (void)again->wait();
  }
}

// --- PHP itself -------------------------------------------------------------

std::vector<std::string> split_nul(const std::string& s) {
  // The kernel ends each string in these /proc files with a NUL. The text a, NUL, b, NUL gives a
  // and b with no empty element at the end; empty strings in between are kept, and a last string
  // without a NUL is taken to the end of the text.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    const auto end = s.find('\0', start);
    out.push_back(s.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

struct RealCase {
  const char* name;
  bool lan;         // on: inside a network namespace of its own
  bool bundle;      // an App bundle decrypted into the App-data directory
  bool router;
  std::string answer_prefix;
};
void PrintTo(const RealCase& c, std::ostream* os) { *os << c.name; }

class PhpProcess : public ::testing::TestWithParam<RealCase> {};

// The leading bar is outside the PHP tag and is sent as it is. Behind the script's own word the
// reply for the plain application reads index|3306|-|1|256M.
const char* kDiag = "|<?php echo getenv('MYSQL_PORT'), '|', getenv('KESTAVION_APP_PATH') ?: '-', '|', "
                    "ini_get('opcache.validate_timestamps'), '|', ini_get('memory_limit');";

// Runs the helper on a temporary installation, then builds the plan the launcher should have
// arrived at and compares the two. The expected side comes from php_arguments and php_environment,
// whose contents the list tests above pin down; this test shows that the running child really has
// them.
TEST_P(PhpProcess, ChildGetsTheArgumentsAndEnvironment) {
  const RealCase& c = GetParam();
  const Path php = "/usr/bin/php8.2";
  if (!fs::exists(php)) GTEST_SKIP() << "Debian's PHP 8.2 is not installed";
  if (c.lan) {
    auto probe = run_hidden("unshare", {"-n", "sh", "-c", "ip link set lo up"});
    if (!probe || probe->exit_code != 0) GTEST_SKIP() << "cannot create a network namespace";
  }

  test::TempDir dir("kv_php_real");
  const Path root = dir / "install";
  const BundleKey key = test::test_key(0x11);
  test::make_install_root(root, key);
  fs::create_directories(root / "php");
  fs::create_symlink(php, root / "php" / "php");
  fs::create_directories(root / "tmp" / "sessions");
  test::write_text(root / "app" / "public" / "index.php", std::string("index") + kDiag);
  if (c.router) test::write_text(root / "router.php", std::string("router") + kDiag);
  if (c.bundle) test::write_bytes(root / "app_bundle.kvpk", test::seal(key, test::three_file_tar()));
  fs::create_directories(dir / "out");

  auto port = platform::probe_listen_loopback(0);
  ASSERT_TRUE(port.has_value());
  const std::string local = (dir / "local").string();
  RunOptions ro;
  // The empty XDG_RUNTIME_DIR offers no memory-backed folder, so the decrypted tree is expected in
  // the App-data directory below local.
  ro.env_add = {{"LOCALAPPDATA", local}, {"XDG_RUNTIME_DIR", ""}};
  if (c.lan) {
    ro.env_add.insert(ro.env_add.end(), {{"KESTAVION_DISABLE_LAN", "0"}, {"KESTAVION_ENABLE_LAN", "1"}});
  } else {
    ro.env_add.insert(ro.env_add.end(), {{"KESTAVION_DISABLE_LAN", "1"}});
  }
  std::vector<std::string> helper_args = {root.string(), std::to_string(*port), "3306", (dir / "out").string()};
  std::expected<RunOutput, std::string> ran;
  if (c.lan) {
    // sh takes the first word after the script as $0, here the helper, and the others as $@. exec
    // replaces the shell, so the exit code is the helper's own.
    std::vector<std::string> args = {"-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                                     KV_PHP_LAUNCH_HELPER};
    args.insert(args.end(), helper_args.begin(), helper_args.end());
    ran = run_hidden("unshare", args, ro);
  } else {
    ran = run_hidden(KV_PHP_LAUNCH_HELPER, helper_args, ro);
  }
  ASSERT_TRUE(ran.has_value()) << ran.error();
  ASSERT_EQ(ran->exit_code, 0u) << ran->err << ran->out;

  // What the launcher means to pass...
  PhpLaunchPlan plan;
  plan.paths = php_paths(root);
  plan.lan = c.lan;
  plan.php_port = *port;
  plan.db_port = 3306;
  const auto stamp = c.bundle ? read_bundle_stamp(root / "app_bundle.kvpk") : std::nullopt;
  // This installation's folders: the decrypted tree and its compiled scripts
  // together, the plain application's cache apart.
  const Path own = Path(local) / "Kestavion" / installation_key(root);
  // With a bundle the path ends in the installation key, opcache and the tag; without one opcache
  // comes before the key. A mix-up of the two layouts would show in the opcache.file_cache
  // argument.
  plan.opcache_dir = c.bundle ? own / "opcache" / opcache_cache_tag(stamp)
                              : Path(local) / "Kestavion" / "opcache" / installation_key(root) / opcache_cache_tag(stamp);
  if (c.bundle) plan.tree = {own / "rt" / "app", own / "rt" / "vendor", own / "opcache", std::nullopt};
  plan.router_present = c.router;
  plan.workers = php_workers_for(c.lan, platform::OsFamily::posix, default_php_workers(std::thread::hardware_concurrency()));
  std::vector<std::string> argv = {plan.paths.program.string()};
  for (auto& a : php_arguments(plan)) argv.push_back(a);

  // ...is what the running child has.
  const auto cmdline = split_nul(test::read_text(dir / "out" / "cmdline"));
  EXPECT_EQ(cmdline, argv);
  std::map<std::string, std::string> environ;
  for (const auto& kv : split_nul(test::read_text(dir / "out" / "environ"))) {
    // Splits at the first equals sign only, so a value that contains one stays whole.
    const auto eq = kv.find('=');
    if (eq != std::string::npos) environ[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [name, value] : php_environment(plan, root, "TestPassword123")) {
    // A name missing from the child reads as an empty string here and so differs from a value that
    // is not empty. Further variables in the child, such as inherited ones, do not matter to this
    // loop.
    EXPECT_EQ(environ[name], value) << name;
  }
  for (const char* name : {"KESTAVION_APP_PATH", "KESTAVION_VENDOR_PATH", "KESTAVION_SYSTEM_PATH"}) {
    EXPECT_EQ(environ.contains(name), c.bundle) << name;
  }
  // Facing the LAN, PHP answers several tills at once (one worker per core,
  // at most four, when the settings say nothing).
  EXPECT_EQ(environ.contains("PHP_CLI_SERVER_WORKERS"), c.lan && std::thread::hardware_concurrency() > 1);
  // A process's command line can usually be read by other users, so the password may travel in the
  // environment only.
  for (const auto& a : cmdline) EXPECT_EQ(a.find("TestPassword123"), std::string::npos) << a;
  EXPECT_TRUE(fs::is_directory(plan.opcache_dir));

  const std::string answer = test::read_text(dir / "out" / "answer");
  const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
  const std::string app_path = c.bundle ? plan.tree.app_dir->string() : "-";
  // With the bundle this is router|3306|, the path of rt/app, then |0|256M, which shows that the
  // settings took effect inside PHP and not only on its command line.
  EXPECT_EQ(body, c.answer_prefix + "|3306|" + app_path + "|" + (c.bundle ? "0" : "1") + "|256M") << answer;
}

INSTANTIATE_TEST_SUITE_P(Php, PhpProcess,
                         ::testing::Values(RealCase{"lan_off_with_bundle", false, true, true, "router"},
                                           RealCase{"lan_on_plaintext_in_netns", true, false, false, "index"}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kv
