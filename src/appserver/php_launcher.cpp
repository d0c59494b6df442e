/*
 * Starts PHP's built-in server by filling one plan and deriving the command line, environment and
 * cache folder from it. The order is fixed: the code tree is prepared first, then the needed files
 * are checked, then the listening mode and cache folder are settled, and last the process is
 * spawned. The retry loop repeats that whole sequence, tree preparation included, until a start
 * succeeds, fails for good, runs out of attempts or is stopped.
 */
#include "appserver/php_launcher.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "foundation/child_processes.h"
#include "foundation/firewall.h"
#include "foundation/runtime_env.h"
#include "foundation/standby_settings.h"
#include "foundation/server_log.h"
#include "foundation/stop_wait.h"
#include "foundation/user_folders.h"
#include "platform/secure_memory.h"
#include "platform/system.h"

namespace kv {

namespace fs = std::filesystem;

PhpPaths php_paths(const Path& root) {
  return PhpPaths{layout::php_program(root),
                  root / "app",
                  root / "app" / "public",
                  root / "app" / "writable",
                  root / "router.php",
                  layout::php_error_log(root),
                  layout::sessions_dir(root),
                  layout::app_bundle(root)};
}

// Uses the error-code overloads, so a missing or unreadable bundle ends as nullopt, not as an
// exception.
std::optional<BundleStamp> read_bundle_stamp(const Path& bundle) {
  std::error_code ec;
  const auto size = fs::file_size(bundle, ec);
  if (ec) return std::nullopt;
  const auto when = fs::last_write_time(bundle, ec);
  if (ec) return std::nullopt;
  // The cast drops fractions of a second; times before 1970 become 0, so the tag built from this
  // never holds a minus sign.
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(when).time_since_epoch())
          .count();
  return BundleStamp{static_cast<std::uint64_t>(size), secs < 0 ? 0 : static_cast<std::int64_t>(secs)};
}

// With a decrypted tree PHP does not compare scripts with their sources (see php_settings), so the
// folder's name has to tell bundles apart: one with another size or time gets another folder. 1000
// bytes written at 1704067200 give v1.1.0_1000_1704067200.
std::string opcache_cache_tag(const std::optional<BundleStamp>& stamp) {
  if (!stamp) return std::string(kPhpCacheVersion) + "_plaintext";
  return std::string(kPhpCacheVersion) + "_" + std::to_string(stamp->size) + "_" + std::to_string(stamp->mtime);
}

Path opcache_dir_for(const Path& install_root, const RuntimeTree& tree, const std::optional<BundleStamp>& stamp) {
  const Path root = tree.opcache_root ? *tree.opcache_root : opcache_root(install_root);
  return root / opcache_cache_tag(stamp);
}

Path checked_opcache_dir(const Path& install_root, const Path& wanted) {
  // PHP loads compiled scripts from this folder without checking them
  // against their sources: whoever can write to it runs code as this user.
  // The folder is used only when it is this user's alone, all the way up.
  const Path area = wanted.parent_path().parent_path();
  // The area is two levels above the wanted folder: for /a/cache/tag it is /a and the relative
  // part cache/tag, so the request covers the cache root as well as the tag folder.
  const Path rel = wanted.lexically_relative(area);
  auto made = make_user_folder(area, rel);
  if (made) return *made;
  const auto temp = private_temp_base();
  const Path instead = temp ? *temp / "Kestavion" / "opcache" / installation_key(install_root) / wanted.filename()
                            : Path();
  append_server_warning(install_root, folder_refused_message(wanted, made.error(), instead));
  if (temp) {
    if (auto fresh = make_user_folder(*temp, instead.lexically_relative(*temp), true)) return *fresh;
  }
  return instead;
}

std::string php_listen_address(bool lan) { return lan ? "0.0.0.0" : "127.0.0.1"; }

std::vector<std::string> php_settings(const PhpLaunchPlan& plan) {
  // A runtime tree has a cache folder named after its bundle, so timestamp checks are off for it;
  // installed plain code is checked again, at most every 2 seconds per script.
  const bool runtime = plan.tree.app_dir.has_value();
  // Errors go to the log file and not into pages, since both display settings are off while
  // log_errors is on. Session cleanup has a chance of 1 in 100 per session start. Update
  // protection 0 lets PHP cache files however recently they were written.
  return {
      "opcache.enable=1",
      "opcache.enable_cli=1",
      "opcache.memory_consumption=128",
      "opcache.interned_strings_buffer=16",
      "opcache.max_accelerated_files=12000",
      runtime ? "opcache.validate_timestamps=0" : "opcache.validate_timestamps=1",
      "opcache.revalidate_freq=2",
      "opcache.enable_file_override=1",
      "opcache.save_comments=1",
      "opcache.file_cache=" + plan.opcache_dir.string(),
      "opcache.file_cache_only=0",
      "opcache.file_cache_consistency_checks=0",
      "opcache.file_update_protection=0",
      "opcache.jit=0",
      "opcache.jit_buffer_size=0",
      "realpath_cache_size=16M",
      "realpath_cache_ttl=1800",
      "output_buffering=4096",
      "implicit_flush=Off",
      "max_execution_time=120",
      "memory_limit=256M",
      "max_input_vars=5000",
      "display_errors=Off",
      "display_startup_errors=Off",
      "log_errors=On",
      "error_log=" + plan.paths.error_log.string(),
      "disable_functions=",
      "session.save_path=" + plan.paths.sessions_dir.string(),
      "session.gc_probability=1",
      "session.gc_divisor=100",
  };
}

// Each setting takes two arguments, so 30 settings give 60; -S and -t with their values make 64,
// and the router, if present, 65.
std::vector<std::string> php_arguments(const PhpLaunchPlan& plan) {
  std::vector<std::string> args;
  for (std::string& s : php_settings(plan)) {
    args.emplace_back("-d");
    args.push_back(std::move(s));
  }
  args.emplace_back("-S");
  args.push_back(php_listen_address(plan.lan) + ":" + std::to_string(plan.php_port));
  args.emplace_back("-t");
  args.push_back(plan.paths.document_root.string());
  // Has to come after the options: PHP takes the first argument that is not an option as the
  // router script.
  if (plan.router_present) args.push_back(plan.paths.router.string());
  return args;
}

std::vector<std::pair<std::string, std::string>> php_environment(const PhpLaunchPlan& plan, const Path& install_root,
                                                                 const std::string& db_password) {
  // The database is reached over loopback even when PHP itself listens on all addresses.
  std::vector<std::pair<std::string, std::string>> env = {
      {"CI_ENVIRONMENT", "production"},
      {"MYSQL_HOST_NAME", "127.0.0.1"},
      {"MYSQL_USERNAME", "root"},
      {"MYSQL_PASSWORD", db_password},
      {"MYSQL_DB_NAME", "ospos"},
      {"MYSQL_PORT", std::to_string(plan.db_port)},
      {"KESTAVION_APP_DIR", install_root.string()},
  };
  if (plan.tree.app_dir) env.emplace_back("KESTAVION_APP_PATH", plan.tree.app_dir->string());
  if (plan.tree.vendor_dir) {
    env.emplace_back("KESTAVION_SYSTEM_PATH", (*plan.tree.vendor_dir / "codeigniter4" / "framework" / "system").string());
    env.emplace_back("KESTAVION_VENDOR_PATH", plan.tree.vendor_dir->string());
  }
  // Points at the installed app folder, not the tree: decrypt_bundle replaces its target as a
  // whole, so files the application wrote there would be lost.
  if (plan.tree.app_dir) env.emplace_back("KESTAVION_WRITABLE_PATH", plan.paths.writable_dir.string());
  if (plan.workers > 1) env.emplace_back("PHP_CLI_SERVER_WORKERS", std::to_string(plan.workers));
  return env;
}

// Gives 0 on Windows or without LAN access, which leaves the workers variable unset; with LAN
// access on POSIX a setting of 4 gives 4.
unsigned php_workers_for(bool lan, platform::OsFamily os, unsigned setting) {
  return lan && os == platform::OsFamily::posix ? setting : 0;
}

std::string php_starting_text(const PhpLaunchPlan& plan) {
  return "Starting PHP on " + php_listen_address(plan.lan) + ":" + std::to_string(plan.php_port) + "...";
}
std::string php_not_found_text(const Path& program) { return "PHP not found at: " + program.string(); }
std::string php_docroot_missing_text(const Path& document_root) {
  return "Kestavion public/ not found at: " + document_root.string();
}
std::string php_spawn_failed_text(std::string_view error) { return "Failed to start PHP: " + std::string(error); }
std::string php_attempt_failed_text(int attempt, int attempts, std::string_view error) {
  return "PHP start attempt " + std::to_string(attempt) + "/" + std::to_string(attempts) +
         " failed: " + std::string(error);
}
std::string php_gave_up_text(int attempts) {
  return "PHP failed to start after " + std::to_string(attempts) + " attempts";
}

std::string no_application_code_text(std::string_view bundle_problem) {
  return "The application code could not be opened: " + std::string(bundle_problem) + ", and there is no app folder";
}

std::expected<platform::Process, PhpStartError> start_php(const Installation& inst, std::uint16_t php_port,
                                                          std::uint16_t db_port, const PhpLaunchOptions& options) {
  const Path& install_root = inst.root;
  PhpLaunchPlan plan;
  plan.paths = php_paths(install_root);
  plan.php_port = php_port;
  plan.db_port = db_port;
  // The bundle is unpacked (and a RAM disk may be used) before any check.
  plan.tree = options.prepare_tree ? options.prepare_tree(install_root)
                                     : prepare_runtime_tree(install_root, inst.settings.bundle_key);

  // No bundle could be opened and there is no plain code to fall back to:
  // PHP would only answer "Application code not found".
  std::error_code ec;
  // An unusable bundle is fatal only without the installed app/app folder; with it the start goes
  // on. An error while looking counts as no folder.
  if (plan.tree.bundle_problem && !fs::is_directory(plan.paths.app_dir / "app", ec))
    return std::unexpected(
        PhpStartError{PhpStartFailure::no_application_code, no_application_code_text(*plan.tree.bundle_problem)});
  if (!platform::path_present(plan.paths.program))
    return std::unexpected(PhpStartError{PhpStartFailure::not_found, php_not_found_text(plan.paths.program)});
  // Checked in the installed tree even when the code comes from a decrypted one, since -t serves
  // this folder.
  if (!platform::path_present(plan.paths.document_root)) {
    return std::unexpected(
        PhpStartError{PhpStartFailure::docroot_missing, php_docroot_missing_text(plan.paths.document_root)});
  }
  plan.lan = lan_exposed(install_root);
  plan.workers = php_workers_for(
      plan.lan, platform::this_os(),
      standby_settings_from(inst.settings.values, std::thread::hardware_concurrency()).php_workers);
  console_out(php_starting_text(plan));

  // Needs the finished tree, because a decrypted one carries its own cache root. If the bundle's
  // attributes cannot be read, the tag is the plaintext one.
  plan.opcache_dir = checked_opcache_dir(install_root, opcache_dir_for(install_root, plan.tree, read_bundle_stamp(plan.paths.bundle)));
  plan.router_present = platform::path_present(plan.paths.router);

  SpawnOptions spawn;
  spawn.env_add = php_environment(plan, install_root, inst.root_password());
  spawn.working_dir = plan.paths.app_dir;
  spawn.log_root = install_root;
  auto child = spawn_hidden(plan.paths.program, php_arguments(plan), spawn);
  // Runs before the result is looked at, so this copy is wiped after a failed spawn too. It must
  // stay below the spawn, which needs the value.
  for (auto& [name, value] : spawn.env_add) {
    if (name == "MYSQL_PASSWORD") platform::secure_wipe(value);
  }
  if (!child) return std::unexpected(PhpStartError{PhpStartFailure::spawn_failed, php_spawn_failed_text(child.error())});
  return std::move(*child);
}

std::expected<platform::Process, PhpStartError> start_php_with_retries(const Installation& inst, std::uint16_t php_port,
                                                                       std::uint16_t db_port,
                                                                       const PhpLaunchOptions& options) {
  for (int n = 1; n <= options.attempts; ++n) {
    auto child = start_php(inst, php_port, db_port, options);
    if (child) return std::move(*child);
    // Logged before the retryable test, so a failure that ends the attempts is recorded as well.
    log_and_echo_err(inst.root, php_attempt_failed_text(n, options.attempts, child.error().text));
    if (!child.error().retryable()) return std::unexpected(std::move(child.error()));
    // No pause follows the last attempt: 5 attempts with 3000 ms between them wait 12 seconds in
    // all.
    if (n < options.attempts) {
      if (options.sleep) {
        options.sleep(options.pause);
      } else if (!pause_unless_stopped(options.cancel, options.pause)) {
        break;
      }
    }
  }
  return std::unexpected(PhpStartError{PhpStartFailure::gave_up, php_gave_up_text(options.attempts)});
}

}  // namespace kv
