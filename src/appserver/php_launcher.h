// Starting PHP's built-in web server over the application: the Runtime app
// tree, 30 tuning settings, the listening address, and the database
// connection in the environment (never on the command line).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "appserver/bundle.h"
#include "foundation/child_process.h"
#include "foundation/install_layout.h"
#include "foundation/installation.h"
#include "platform/os.h"

namespace kv {

inline constexpr std::string_view kPhpCacheVersion = "v1.1.0";

struct PhpPaths {
  Path program;        // php/php(.exe)
  Path app_dir;        // app: PHP's working directory
  Path document_root;  // app/public
  Path writable_dir;   // app/writable
  Path router;         // router.php
  Path error_log;      // tmp/php_errors.log
  Path sessions_dir;   // tmp/sessions
  Path bundle;         // app_bundle.kvpk
};
PhpPaths php_paths(const Path& install_root);

// Size in bytes and last-write time (whole seconds since 1970, 0 before).
struct BundleStamp {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};
// nullopt when the file's attributes cannot be read.
std::optional<BundleStamp> read_bundle_stamp(const Path& bundle);
// "v1.1.0_{size}_{mtime}", or "v1.1.0_plaintext" without a bundle.
std::string opcache_cache_tag(const std::optional<BundleStamp>& stamp);

// The OPcache file-cache folder: beside a decrypted tree when there is one
// (gone with it), else this installation's kept cache; the tag below either.
Path opcache_dir_for(const Path& install_root, const RuntimeTree& tree, const std::optional<BundleStamp>& stamp);

// Everything one start is built from.
struct PhpLaunchPlan {
  PhpPaths paths;
  bool lan = false;
  std::uint16_t php_port = 0;
  std::uint16_t db_port = 0;
  Path opcache_dir;
  RuntimeTree tree;
  bool router_present = false;
  // PHP's own worker processes (PHP_CLI_SERVER_WORKERS); 0 or 1: one process
  // answering one request at a time.
  unsigned workers = 0;
};

// While the application faces the LAN, other tills' requests must not wait
// for one another: on POSIX systems PHP's built-in server then forks
// `setting` workers. PHP has no such option on Windows (one process there).
unsigned php_workers_for(bool lan, platform::OsFamily os, unsigned setting);

// The compiled-script folder `wanted`, made for this user and checked (see
// user_folders.h); when it fails the check, one warning and a folder below
// the private temporary area instead (empty when none can be had: PHP then
// keeps no compiled scripts on disk).
Path checked_opcache_dir(const Path& install_root, const Path& wanted);
std::string php_listen_address(bool lan);
// The 30 settings, in order, each without its "-d".
std::vector<std::string> php_settings(const PhpLaunchPlan& plan);
// The whole argument list after the program.
std::vector<std::string> php_arguments(const PhpLaunchPlan& plan);
// The variables added to PHP's environment, in order (the workers' count
// last, when there is more than one).
std::vector<std::pair<std::string, std::string>> php_environment(const PhpLaunchPlan& plan, const Path& install_root,
                                                                 const std::string& db_password);

std::string php_starting_text(const PhpLaunchPlan& plan);  // "Starting PHP on {}:{}..."
std::string php_not_found_text(const Path& program);
std::string php_docroot_missing_text(const Path& document_root);
std::string php_spawn_failed_text(std::string_view error);
std::string php_attempt_failed_text(int attempt, int attempts, std::string_view error);
std::string php_gave_up_text(int attempts);

struct PhpLaunchOptions {
  int attempts = 5;
  std::chrono::milliseconds pause{3000};
  // Test seams; empty means the real thing.
  std::function<RuntimeTree(const Path& install_root)> prepare_tree;
  std::function<void(std::chrono::milliseconds)> sleep;
  // A stop request ends the retries (the pause is cut short).
  std::stop_token cancel;
};

// "The application code could not be opened: {problem}, and there is no app folder"
std::string no_application_code_text(std::string_view bundle_problem);

// Why one attempt failed (or, gave_up, why the attempts ended: each of them
// failed, or a stop cut them short). A bundle that cannot be opened with no
// plain application code beside it cannot get better by trying again.
enum class PhpStartFailure { not_found, docroot_missing, no_application_code, spawn_failed, gave_up };
struct PhpStartError {
  PhpStartFailure kind = PhpStartFailure::spawn_failed;
  std::string text;
  bool retryable() const { return kind != PhpStartFailure::no_application_code; }
};

// One attempt: prepares the Runtime app tree, checks, spawns, returns at once.
std::expected<platform::Process, PhpStartError> start_php(const Installation& inst, std::uint16_t php_port,
                                                          std::uint16_t db_port, const PhpLaunchOptions& options = {});
// Up to five attempts three seconds apart; each failure is echoed and logged.
// A failure that cannot get better ends the attempts with its own error;
// otherwise the error is gave_up ("PHP failed to start after 5 attempts").
std::expected<platform::Process, PhpStartError> start_php_with_retries(const Installation& inst, std::uint16_t php_port,
                                                                       std::uint16_t db_port,
                                                                       const PhpLaunchOptions& options = {});

}  // namespace kv
