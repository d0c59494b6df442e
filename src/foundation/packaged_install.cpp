/*
 * Turns a read-only package into an Install root that belongs to the user. packaged_install_root
 * drives it: it reads package.conf beside the executable, picks the user's data folder and, when
 * asked to make the root, rebuilds it if the version stamp or a program link differs. The rebuild
 * renames finished links and copies into place and writes the stamp last, so a matching stamp
 * means the earlier steps succeeded. Failures travel up as text in std::expected, while an empty
 * optional means that the program is not packaged.
 */
#include "foundation/packaged_install.h"

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/settings.h"
#include "foundation/user_folders.h"
#include "platform/system.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kClientPrograms = {"mariadb", "mariadb-admin", "mariadb-install-db",
                                                             "mariadb-dump"};
constexpr std::string_view kVersionFile = ".package_version";
// Both suffixes name siblings of the final path, so the renames stay within one folder and need no
// second copy.
constexpr std::string_view kNewSuffix = ".kv-new";
constexpr std::string_view kOldSuffix = ".kv-old";

// The name becomes one folder below the user's data folder. Leaving out '/' and refusing "." and
// ".." keeps it a single component there: "shop-2.1" passes, "../shop" does not.
bool plain_name(std::string_view s) {
  if (s.empty() || s == "." || s == ".." || s.size() > 64) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// A missing key and an empty value both come back as an empty string, so callers treat them alike.
std::string value_of(const ParsedSettings& s, const std::string& key) {
  auto it = s.values.find(key);
  return it == s.values.end() ? std::string() : it->second;
}

// (link, target) of every program link of the Install root.
std::vector<std::pair<Path, Path>> program_links(const Path& root, const SystemPrograms& p) {
  // Both the check and the rebuild take their links from this list. A program added here is
  // therefore linked and also triggers a refresh in roots that lack it.
  std::vector<std::pair<Path, Path>> links;
  links.emplace_back(layout::php_program(root), p.php);
  links.emplace_back(layout::mariadb_bin(root) / "mariadbd", p.mariadbd);
  for (auto name : kClientPrograms) links.emplace_back(layout::mariadb_bin(root) / name, p.client_dir / name);
  return links;
}

// Appending with += extends the last component, so "app/public" becomes "app/public.kv-new"; the /
// operator would name a child of the folder instead.
Path with_suffix(const Path& p, std::string_view suffix) {
  Path out = p;
  out += std::string(suffix);
  return out;
}

std::string error_text(std::string_view what, const Path& p, const std::error_code& ec) {
  return std::string(what) + " " + p.string() + ": " + ec.message();
}

// Points `link` at `target`: a new link beside it, renamed over the old one.
std::expected<void, std::string> relink(const Path& link, const Path& target) {
  std::error_code ec;
  fs::create_directories(link.parent_path(), ec);
  const Path fresh = with_suffix(link, kNewSuffix);
  // A link left by an interrupted run would make create_symlink fail, so it goes first. Its
  // absence is no error.
  fs::remove(fresh, ec);
  fs::create_symlink(target, fresh, ec);
  if (ec) return std::unexpected(error_text("cannot make the link", fresh, ec));
  // Renaming replaces the old link in one step on POSIX systems, so a program started meanwhile
  // finds either the old target or the new one.
  fs::rename(fresh, link, ec);
  if (ec) {
    fs::remove(fresh, ec);
    return std::unexpected(error_text("cannot replace", link, ec));
  }
  return {};
}

// Replaces `to` (a file or folder, or nothing) by a copy of `from`: copied
// beside, then the old one moved aside, the copy renamed in, the old removed.
std::expected<void, std::string> replace_with_copy(const Path& from, const Path& to) {
  std::error_code ec;
  const Path fresh = with_suffix(to, kNewSuffix);
  const Path old = with_suffix(to, kOldSuffix);
  // Leftovers of an earlier run must go first: a stale copy would mix its files into the new one,
  // and a stale old folder would block the move aside.
  fs::remove_all(fresh, ec);
  fs::remove_all(old, ec);
  fs::create_directories(to.parent_path(), ec);
  // Symbolic links inside the package are copied as links, not as the files they point to.
  fs::copy(from, fresh, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    // A second error code keeps the cleanup from overwriting the copy's own error, which the
    // message still needs.
    std::error_code ignored;
    fs::remove_all(fresh, ignored);
    return std::unexpected("cannot copy " + from.string() + " to " + fresh.string() + ": " + ec.message());
  }
  // symlink_status looks at the entry itself, so a dangling link counts as present and is moved
  // aside too.
  const bool had = fs::symlink_status(to, ec).type() != fs::file_type::not_found;
  if (had) {
    // A rename cannot replace a folder that has content, so the old entry has to leave its name
    // before the copy can take it.
    fs::rename(to, old, ec);
    if (ec) return std::unexpected(error_text("cannot move aside", to, ec));
  }
  fs::rename(fresh, to, ec);
  if (ec) {
    std::error_code ignored;
    // Puts the previous entry back, so that a failed swap does not leave the name empty when this
    // rename succeeds.
    if (had) fs::rename(old, to, ignored);
    return std::unexpected(error_text("cannot put in place", to, ec));
  }
  fs::remove_all(old, ec);
  return {};
}

// remove_all does not count a missing path as a failure, so this also serves when there is nothing
// to remove.
std::expected<void, std::string> remove_entry(const Path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return std::unexpected(error_text("cannot remove", p, ec));
  return {};
}

// kestavion.conf: made once; the package's bundle key written into it when
// it differs from the one there (a new package may ship a new bundle).
std::expected<void, std::string> settle_settings(const Path& root, const PackageInfo& package) {
  const Path conf = layout::settings_file(root);
  auto text = platform::read_file(conf);
  std::string current = text ? *text : std::string();
  // Without a bundle key there is nothing to merge: an existing file stays as it is, and a missing
  // one starts with a comment line.
  if (package.bundle_key.empty()) {
    if (text) return {};
    return platform::replace_file_atomically(conf, "# Settings of this installation (see the manual page).\n", true);
  }
  // An equal key means no write at all, so an ordinary refresh leaves the user's file alone.
  if (value_of(parse_settings_text(current), "bundle_key") == package.bundle_key) return {};
  const std::string out = settings_text_with(current, "bundle_key", package.bundle_key);
  return platform::replace_file_atomically(conf, out, true);
}

}  // namespace

std::expected<PackageInfo, std::string> parse_package_info(std::string_view text) {
  const ParsedSettings s = parse_settings_text(text);
  PackageInfo p;
  p.name = value_of(s, "name");
  p.version = value_of(s, "version");
  p.share = path_from_utf8(value_of(s, "share"));
  p.bundle_key = value_of(s, "bundle_key");
  // The checks run after all fields are read, and the first that fails decides the message. A
  // missing share needs no check of its own, because an empty path is not absolute.
  if (!plain_name(p.name)) return std::unexpected(std::string("package.conf: a plain name is needed"));
  if (p.version.empty()) return std::unexpected(std::string("package.conf: the version is missing"));
  if (!p.share.is_absolute()) return std::unexpected(std::string("package.conf: share must be an absolute folder"));
  if (!p.bundle_key.empty() && !parse_bundle_key(p.bundle_key))
    return std::unexpected(std::string("package.conf: bundle_key must be 64 hex digits"));
  return p;
}

std::expected<std::optional<PackageInfo>, std::string> read_package_info(const Path& program_dir) {
  const Path file = program_dir / std::string(kPackageFile);
  // Absence is tested apart from reading, so "not packaged" stays distinct from a package file
  // that exists but cannot be read.
  if (!platform::path_present(file)) return std::optional<PackageInfo>();
  auto text = platform::read_file(file);
  if (!text) return std::unexpected("cannot read " + file.string() + ": " + text.error());
  auto info = parse_package_info(*text);
  if (!info) return std::unexpected(file.string() + ": " + info.error());
  return std::optional<PackageInfo>(std::move(*info));
}

std::expected<Path, std::string> user_data_folder(const std::optional<std::string>& xdg_data_home,
                                                  const std::optional<std::string>& home) {
  // A relative XDG_DATA_HOME is passed over rather than reported: with "data" there and
  // HOME=/home/u the result is /home/u/.local/share.
  if (xdg_data_home && !xdg_data_home->empty()) {
    Path p = path_from_utf8(*xdg_data_home);
    if (p.is_absolute()) return p;
  }
  if (home && !home->empty()) {
    Path p = path_from_utf8(*home);
    if (p.is_absolute()) return p / ".local" / "share";
  }
  return std::unexpected(std::string("neither XDG_DATA_HOME nor HOME names an absolute folder"));
}

bool user_root_needs_refresh(const Path& root, const PackageInfo& package, const SystemPrograms& programs) {
  auto stamp = platform::read_file(root / std::string(kVersionFile));
  // The stamp must match exactly, line end included: version 1.2 expects "1.2\n". Any difference
  // counts, so a downgrade refreshes the root as well.
  if (!stamp || *stamp != package.version + "\n") return true;
  for (const auto& [link, target] : program_links(root, programs)) {
    std::error_code ec;
    // A link that is missing or is no symbolic link gives an error and an empty path, so it counts
    // as wrong just like one with another target.
    if (fs::read_symlink(link, ec) != target || ec) return true;
  }
  return false;
}

std::expected<void, std::string> make_user_root(const Path& root, const PackageInfo& package,
                                                const SystemPrograms& programs) {
  for (const auto& [link, target] : program_links(root, programs))
    if (auto r = relink(link, target); !r) return r;
  const Path share = package.share;
  std::error_code ec;
  for (const char* part : {"public", "app"}) {
    const Path from = share / "app" / part;
    const Path to = root / "app" / part;
    // A part the package no longer ships is removed from the root. When a package moves from
    // app/app to a bundle, the old folder goes here and the bundle arrives in the later loop.
    auto r = fs::exists(from, ec) ? replace_with_copy(from, to) : remove_entry(to);
    if (!r) return r;
  }
  // The application's writable folder is the shop's: copied once, never replaced.
  if (fs::exists(share / "app" / "writable", ec) && !fs::exists(root / "app" / "writable", ec))
    if (auto r = replace_with_copy(share / "app" / "writable", root / "app" / "writable"); !r) return r;
  for (const char* part : {"data", "router.php", "app_bundle.kvpk"}) {
    auto r = fs::exists(share / part, ec) ? replace_with_copy(share / part, root / part) : remove_entry(root / part);
    if (!r) return r;
  }
  if (auto r = settle_settings(root, package); !r) return r;
  // Last: a refresh cut short is made again at the next start.
  return platform::replace_file_atomically(root / std::string(kVersionFile), package.version + "\n", false);
}

std::expected<std::optional<Path>, std::string> packaged_install_root(bool make) {
  auto exe = platform::executable_path();
  if (!exe) return std::optional<Path>();
  auto package = read_package_info(exe->parent_path());
  if (!package) return std::unexpected(package.error());
  if (!*package) return std::optional<Path>();
  auto base = user_data_folder(platform::env_raw("XDG_DATA_HOME"), platform::env_raw("HOME"));
  if (!base) return std::unexpected(base.error());
  const Path root = *base / (*package)->name;
  // With make false the path is only worked out; the folder may not exist yet.
  if (!make) return std::optional<Path>(root);
  auto made = make_user_folder(*base, (*package)->name);
  if (!made) return std::unexpected("cannot use " + root.string() + ": " + folder_problem_text(made.error()));
  const SystemPrograms programs;
  // The folder has to be accepted by make_user_folder before anything is read from it or written
  // into it.
  if (user_root_needs_refresh(root, **package, programs))
    if (auto r = make_user_root(root, **package, programs); !r) return std::unexpected(r.error());
  return std::optional<Path>(root);
}

}  // namespace kv
