// A packaged installation (the Linux package): the program lives in
// /usr/lib/<name>/ beside "package.conf", the application and SQL scripts in
// /usr/share/<name>/, both read-only. Each user runs an Install root of their
// own, made at the first start below the user's data folder:
//
//   $XDG_DATA_HOME/<name>/          (default ~/.local/share/<name>, owner only)
//     php/php                       -> the system's php
//     mariadb/bin/<program>         -> the system's MariaDB programs
//     app/public, app/app           copies of the package's application
//     app_bundle.kvpk               (instead of app/app, when the package has one)
//     data/, router.php             copies of the package's SQL scripts and router
//     kestavion.conf                made once (with the package's bundle key, if any)
//     .package_version              the package version the copies came from
//
// A start after a package upgrade (another version in package.conf) makes the
// links and copies again; mariadb/data, kestavion.conf, app/writable, tmp/ and
// the backups (kept elsewhere) are never touched.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/install_layout.h"

namespace kv {

inline constexpr std::string_view kPackageFile = "package.conf";

struct PackageInfo {
  std::string name;        // the package's name: the per-user folder's name
  std::string version;     // the package's version
  Path share;              // where its application lives (/usr/share/<name>)
  std::string bundle_key;  // 64 hex digits when the application ships as a bundle
};

// "name = ...", "version = ...", "share = ..." (absolute), optional
// "bundle_key = ..."; the settings file's syntax. The name must be a plain
// file name (letters, digits, '.', '-', '_', '+').
std::expected<PackageInfo, std::string> parse_package_info(std::string_view text);

// The package this program belongs to: `program_dir`/package.conf. None when
// the file does not exist; an error when it exists but cannot be used.
std::expected<std::optional<PackageInfo>, std::string> read_package_info(const Path& program_dir);

// Where the system's programs are (links of the user's Install root point there).
struct SystemPrograms {
  Path php = "/usr/bin/php";
  Path mariadbd = "/usr/sbin/mariadbd";
  Path client_dir = "/usr/bin";  // mariadb, mariadb-admin, mariadb-install-db, mariadb-dump
};

// The user's data folder: XDG_DATA_HOME when absolute, else $HOME/.local/share
// (values as the environment gives them; none: an error).
std::expected<Path, std::string> user_data_folder(const std::optional<std::string>& xdg_data_home,
                                                  const std::optional<std::string>& home);

// Whether the Install root `root` must be (re)made from the package: it has no
// .package_version, another version, or a program link is missing.
bool user_root_needs_refresh(const Path& root, const PackageInfo& package, const SystemPrograms& programs);

// Makes or refreshes the user's Install root `root` (see the top of this file).
// Copies are made beside their place and then renamed, so an interrupted
// refresh leaves the previous copy or the new one, never half of one.
std::expected<void, std::string> make_user_root(const Path& root, const PackageInfo& package,
                                                const SystemPrograms& programs);

// The whole rule for a start of the packaged program: none when the program
// is not packaged; else the user's Install root (made or refreshed when
// `make` is true), or why it cannot be had.
std::expected<std::optional<Path>, std::string> packaged_install_root(bool make);

}  // namespace kv
