/*
 * Decides where per-user data may live and narrows access to the installation's own folders. One
 * pure rule judges a list of folders from the file system's root downwards; the checks build that
 * list from resolved paths, and folder making and the choice of a data base go through those
 * checks. When no ordinary place passes, a private temporary folder is found or made and its path
 * published under a lock, so that later checks accept folders below it. Platforms without owners
 * and modes skip the rule.
 */
#include "foundation/user_folders.h"

#include <cstdio>
#include <iterator>
#include <mutex>
#include <system_error>

#include "platform/system.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// Octal mode bits: write for group and for others.
constexpr unsigned kWritableByOthers = 022;
constexpr unsigned kSticky = 01000;

// The mask leaves at most four octal digits, so the text fits the buffer; 0755 keeps its leading
// zero.
std::string octal(unsigned mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

// Owner and mode stay 0 when the entry has no facts; the text for a missing folder does not show
// them.
FolderProblem problem(FolderFault f, const ChainEntry& e) {
  FolderProblem p{f, e.path, 0, 0};
  if (e.facts) {
    p.owner = e.facts->owner;
    p.mode = e.facts->mode;
  }
  return p;
}

}  // namespace

// Returns the first fault met from the root down, or nothing when the chain passes. For uid 1000
// and /, /home, /home/u, /home/u/.cache with base_index 3, the strict part starts at index 2 if
// the user owns /home/u: from there on each folder must be the user's and closed to other writers,
// while / and /home may belong to the administrator.
std::optional<FolderProblem> judge_folder_chain(std::span<const ChainEntry> chain, std::size_t base_index,
                                                std::uint32_t uid, bool base_made_here) {
  if (chain.empty()) return FolderProblem{FolderFault::missing, Path(), 0, 0};
  // base_index == chain.size(): the area is not there yet (it will be made).
  if (base_index > chain.size()) base_index = chain.size();
  // The user's own part begins at the first folder the user owns, or at the
  // area's top, whichever comes first. For the administrator every system
  // folder is "his", so there the area's top alone counts.
  std::size_t own_from = base_index;
  if (uid != 0) {
    for (std::size_t i = 0; i < base_index; ++i)
      if (chain[i].facts && chain[i].facts->owner == uid) {
        own_from = i;
        break;
      }
  }
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const ChainEntry& e = chain[i];
    // Tested first because the checks below read the facts.
    if (!e.facts) return problem(FolderFault::missing, e);
    // The callers resolve links before building the chain, so a link still found here is refused,
    // even if it points to a folder.
    if (e.facts->link || !e.facts->folder) return problem(FolderFault::not_a_folder, e);
    const bool writable_by_others = (e.facts->mode & kWritableByOthers) != 0;
    if (i >= own_from) {
      if (e.facts->owner != uid) return problem(FolderFault::foreign_owner, e);
      if (writable_by_others) return problem(FolderFault::writable_by_others, e);
      continue;
    }
    // Above the user's own part: the system's folders (or the user's).
    if (e.facts->owner != 0 && e.facts->owner != uid) return problem(FolderFault::foreign_owner, e);
    if (!writable_by_others) continue;
    // Without the sticky bit, others who can write here could rename or replace the next folder
    // down, whatever that folder's own mode is.
    if ((e.facts->mode & kSticky) == 0) return problem(FolderFault::writable_by_others, e);
    // A shared folder such as /tmp: never the direct parent of the area,
    // unless the area is a new, unique folder the program made itself.
    if (i + 1 == own_from && !base_made_here) return problem(FolderFault::shared_parent, e);
  }
  return std::nullopt;
}

std::string owner_and_mode_text(std::uint32_t owner, unsigned mode) {
  return "owned by " + platform::user_name(owner) + ", mode " + octal(mode);
}

std::string folder_problem_text(const FolderProblem& p) {
  const std::string where = p.where.string();
  switch (p.fault) {
    case FolderFault::missing:
      return where + " is missing";
    case FolderFault::not_a_folder:
      return where + " is not a folder";
    case FolderFault::foreign_owner:
      return where + " belongs to another user (" + owner_and_mode_text(p.owner, p.mode) + ")";
    case FolderFault::writable_by_others:
      return where + " can be changed by other users (" + owner_and_mode_text(p.owner, p.mode) + ")";
    case FolderFault::shared_parent:
      return where + " is shared by every user and holds no per-user folder directly";
  }
  // Reached only if the fault holds none of the named values; the path alone is then the text.
  return where;
}

std::string folder_refused_message(const Path& refused, const FolderProblem& p, const Path& instead) {
  return "WARNING: per-user folder " + refused.string() + " not used: " + folder_problem_text(p) + "; using " +
         instead.string() + " instead";
}

std::string posix_access_advice(AccessNeeded need, const Path& p, const std::optional<OwnerAndMode>& facts,
                                std::string_view running_as) {
  const std::string what = need == AccessNeeded::read ? "read" : "write";
  if (!facts)
    return "Kestavion runs as " + std::string(running_as) + " and needs " + what + " access to " + p.string() + ".";
  return p.string() + " is owned by " + facts->owner + ", mode " + octal(facts->mode) + "; Kestavion runs as " +
         std::string(running_as) + " and needs " + what + " access to it.";
}

std::string posix_access_advice(AccessNeeded need, const Path& p) {
  std::optional<OwnerAndMode> facts;
  // The facts stay empty when the entry cannot be examined, and the message then leaves out the
  // owner part.
  if (auto f = platform::entry_facts(p)) facts = OwnerAndMode{platform::user_name(f->owner), f->mode};
  return posix_access_advice(need, p, facts, platform::user_name(platform::effective_user_id()));
}

namespace {
// The private temporary area this process made or found (see
// private_temp_base): folders below it pass as made here.
std::mutex g_known_temp_mutex;
// Guarded by g_known_temp_mutex. private_temp_base publishes here while holding its own lock, so
// the two locks must stay separate and be taken in that order.
std::optional<Path> g_known_temp;

void publish_private_temp(const std::optional<Path>& p) {
  std::lock_guard lock(g_known_temp_mutex);
  g_known_temp = p;
}

bool below_private_temp(const Path& real) {
  std::lock_guard lock(g_known_temp_mutex);
  if (!g_known_temp) return false;
  // A purely textual comparison, so the caller passes a resolved path. The folder itself gives "."
  // and counts as below; a sibling gives a path starting with ".." and does not.
  const Path rel = real.lexically_relative(*g_known_temp);
  return !rel.empty() && *rel.begin() != "..";
}
}  // namespace

std::expected<void, FolderProblem> check_user_folder(const Path& base, const Path& dir, bool base_made_here) {
  if (!platform::has_owner_and_mode()) return {};
  std::error_code ec;
  // Resolving fails when the path does not exist, so both this and the next failure are reported
  // as missing.
  const Path real_base = fs::canonical(base, ec);
  if (ec) return std::unexpected(FolderProblem{FolderFault::missing, base, 0, 0});
  const Path real = fs::canonical(dir, ec);
  if (ec) return std::unexpected(FolderProblem{FolderFault::missing, dir, 0, 0});
  std::vector<ChainEntry> chain;
  std::optional<std::size_t> base_index;
  Path prefix;
  // Iterating an absolute POSIX path gives "/" first and then each name, so /home/u/.cache yields
  // four entries. The base is recognised by comparing its resolved form with each prefix.
  for (const Path& part : real) {
    prefix /= part;
    chain.push_back(ChainEntry{prefix, platform::entry_facts(prefix)});
    if (prefix == real_base) base_index = chain.size() - 1;
  }
  // A link below the base that leads elsewhere leaves the area.
  if (!base_index) return std::unexpected(FolderProblem{FolderFault::not_a_folder, dir, 0, 0});
  // Lets callers that don't know about the temporary fallback check folders inside it; otherwise
  // its sticky parent would count as a shared parent.
  if (!base_made_here && below_private_temp(real)) base_made_here = true;
  if (auto p = judge_folder_chain(chain, *base_index, platform::effective_user_id(), base_made_here))
    return std::unexpected(*p);
  return {};
}

std::expected<void, FolderProblem> check_planned_area(const Path& base) {
  if (!platform::has_owner_and_mode()) return {};
  std::error_code ec;
  // What exists of the path is checked; what is missing will be made here,
  // for the owner alone.
  const Path real = fs::weakly_canonical(fs::absolute(base, ec), ec);
  if (ec) return std::unexpected(FolderProblem{FolderFault::missing, base, 0, 0});
  std::vector<ChainEntry> chain;
  std::size_t base_index = 0;
  Path prefix;
  for (const Path& part : real) {
    prefix /= part;
    const auto facts = platform::entry_facts(prefix);
    // The chain ends at the first entry without facts, so what is still to be made is not judged
    // as missing.
    if (!facts) break;
    chain.push_back(ChainEntry{prefix, facts});
  }
  // The index the base has (or will have) in the chain.
  base_index = static_cast<std::size_t>(std::distance(real.begin(), real.end())) - 1;
  if (auto p = judge_folder_chain(chain, base_index, platform::effective_user_id(), below_private_temp(real)))
    return std::unexpected(*p);
  return {};
}

std::expected<Path, FolderProblem> make_user_folder(const Path& base, const Path& rel, bool base_made_here) {
  std::error_code ec;
  if (!fs::exists(base, ec)) {
    // Checked before anything is created, so a refused place is left untouched.
    if (auto planned = check_planned_area(base); !planned) return std::unexpected(planned.error());
    // Missing folders of the area's top are made for the owner only.
    Path missing = base;
    // Collected from the deepest folder upwards and made in reverse, since a parent must exist
    // before its child.
    std::vector<Path> to_make;
    while (!missing.empty() && !fs::exists(missing, ec)) {
      to_make.push_back(missing);
      // A root is its own parent; without this stop the loop would not end if the root did not
      // exist.
      if (missing.parent_path() == missing) break;
      missing = missing.parent_path();
    }
    // Results are dropped because a failure surfaces later: either a folder below cannot be made
    // or the final check cannot resolve the path.
    for (auto it = to_make.rbegin(); it != to_make.rend(); ++it) (void)platform::make_private_dir(*it);
  }
  Path dir = base;
  for (const Path& part : rel) {
    dir /= part;
    if (auto made = platform::make_private_dir(dir); !made) {
      auto facts = platform::entry_facts(dir);
      // When making fails but something is there, it is reported as another user's; with nothing
      // there, as missing.
      return std::unexpected(problem(facts ? FolderFault::foreign_owner : FolderFault::missing, ChainEntry{dir, facts}));
    }
  }
  // Judges the path as it now stands, including folders that already existed and those above the
  // base.
  if (auto ok = check_user_folder(base, dir, base_made_here); !ok) return std::unexpected(ok.error());
  return dir;
}

std::vector<Path> local_data_candidates(const DataBaseEnv& env, platform::OsFamily os) {
  std::vector<Path> out;
  // An empty variable counts as unset.
  auto set = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  if (set(env.local_app_data)) out.push_back(path_from_utf8(*env.local_app_data));
  if (os == platform::OsFamily::windows) {
    // The documented chain alone: the POSIX stand-ins are never read there.
    if (set(env.temp)) out.push_back(path_from_utf8(*env.temp));
    return out;
  }
  // Relative values are not meant for us (the base-directory convention).
  if (set(env.xdg_cache_home) && path_from_utf8(*env.xdg_cache_home).is_absolute())
    out.push_back(path_from_utf8(*env.xdg_cache_home));
  if (set(env.home) && path_from_utf8(*env.home).is_absolute()) out.push_back(path_from_utf8(*env.home) / ".cache");
  if (env.home_from_user_database) {
    Path p = *env.home_from_user_database / ".cache";
    // HOME usually names the same folder as the user database. Comparing with the last entry is
    // enough, because $HOME/.cache was added just before when HOME was usable.
    if (out.empty() || out.back() != p) out.push_back(p);
  }
  return out;
}

namespace {

DataBaseEnv read_data_base_env() {
  DataBaseEnv env;
  env.local_app_data = platform::env_raw("LOCALAPPDATA");
  env.xdg_cache_home = platform::env_raw("XDG_CACHE_HOME");
  env.home = platform::env_raw("HOME");
  env.temp = platform::env_raw("TEMP");
  env.tmpdir = platform::env_raw("TMPDIR");
  if (platform::has_owner_and_mode()) env.home_from_user_database = platform::home_from_user_database();
  return env;
}

// The user id keeps different users' folders apart in a shared parent: uid 1000 gives
// "kestavion-1000-data-".
std::string temp_prefix() { return "kestavion-" + std::to_string(platform::effective_user_id()) + "-data-"; }

Path system_temp_folder() {
  if (auto t = platform::env_raw("TMPDIR"); t && !t->empty() && path_from_utf8(*t).is_absolute())
    return path_from_utf8(*t);
  return Path("/tmp");
}

// A folder of ours from an earlier start: only this user (or the
// administrator) can have made a folder this user owns in a sticky folder,
// and one that passes the check has never been open to others since.
std::optional<Path> earlier_private_temp(const Path& parent) {
  std::error_code ec;
  const std::string prefix = temp_prefix();
  // The error code ends the loop quietly, so an unreadable parent simply means that nothing was
  // found.
  for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Six characters follow the prefix, as in the names that private_temp_base has made. For uid
    // 1000 that is 20 + 6 = 26.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
    auto facts = platform::entry_facts(it->path());
    // Stricter than the general rule: any access for group or others disqualifies the folder, even
    // read access. A link is refused before its target matters.
    if (!facts || facts->link || !facts->folder || facts->owner != platform::effective_user_id() ||
        (facts->mode & 077) != 0)
      continue;
    if (check_user_folder(it->path(), it->path(), true)) return it->path();
  }
  return std::nullopt;
}

}  // namespace

std::optional<Path> private_temp_base() {
  static std::mutex m;
  static std::optional<Path> made;
  std::lock_guard lock(m);
  // Checked again on each call, since the folder may have been removed or changed while the
  // process runs; a failure leads to a new search.
  if (made && check_user_folder(*made, *made, true)) return made;
  made.reset();
  const Path parent = system_temp_folder();
  if (auto earlier = earlier_private_temp(parent)) {
    made = *earlier;
    publish_private_temp(made);
    return made;
  }
  auto fresh = platform::make_unique_private_dir(parent, temp_prefix());
  // Nothing is remembered on failure, so the next call tries again.
  if (!fresh || !check_user_folder(*fresh, *fresh, true)) return std::nullopt;
  made = *fresh;
  publish_private_temp(made);
  return made;
}

Path choose_local_data_base(std::vector<RefusedFolder>* refused) {
  const auto candidates = local_data_candidates(read_data_base_env(), platform::this_os());
  // Without owners and modes there is nothing to judge, so the best candidate is taken as it is.
  if (!platform::has_owner_and_mode()) return candidates.empty() ? Path(".") : candidates.front();
  for (const Path& c : candidates) {
    std::error_code ec;
    // An existing Kestavion folder is checked along with its path. Otherwise the candidate itself
    // is judged as far as it exists, without creating anything.
    auto ok = fs::exists(c / "Kestavion", ec) ? check_user_folder(c, c / "Kestavion") : check_planned_area(c);
    if (ok) return c;
    if (refused) refused->push_back(RefusedFolder{c, ok.error()});
  }
  if (auto t = private_temp_base()) return *t;
  return Path(".");
}

// --- the installation's private folders ----------------------------------------------

std::vector<Path> private_install_entries() {
  // Parents stand before their subfolders, so tmp is handled before tmp/sessions and app/writable
  // before its cache and logs.
  return {"tmp",       "tmp/sessions", "app/writable",      "app/writable/cache",  "app/writable/logs",
          "app/writable/session", "app/writable/uploads", "app/writable/debugbar", "mariadb/data",
          "mariadb/tmp", "public"};
}

namespace {

// Folders whose whole content is the program's (or its servers') writing.
bool narrowed_throughout(const Path& rel) { return rel == "tmp" || rel == "app/writable"; }

// Adds an entry only when an earlier mode was reported; an error and an empty optional both leave
// the list alone.
void note(std::vector<Narrowed>& out, const Path& rel, const std::expected<std::optional<unsigned>, std::string>& r) {
  if (r && *r) out.push_back(Narrowed{rel, **r});
}

}  // namespace

std::vector<Narrowed> secure_install_folders(const Path& root) {
  std::vector<Narrowed> out;
  std::error_code ec;
  for (const Path& rel : private_install_entries()) {
    const Path dir = root / rel;
    // A linked folder is left alone, so neither creation nor narrowing reaches through it to a
    // place outside the installation.
    if (fs::is_symlink(dir, ec)) continue;
    if (auto made = platform::make_private_dir(dir); made && made->narrowed_from)
      out.push_back(Narrowed{rel, *made->narrowed_from});
    // Windows: the folder's owner-only access list is handed down to
    // everything in it already.
    if (!narrowed_throughout(rel) || !platform::has_owner_and_mode()) continue;
    // Links are neither followed nor changed.
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_symlink(ec)) continue;
      note(out, fs::relative(it->path(), root, ec), platform::narrow_to_owner(it->path()));
    }
    ec.clear();
  }
  for (const Path& file : {layout::ports_file(root), root / ".kestavion_port_db", root / ".kestavion_port_php",
                           layout::settings_file(root)}) {
    // These files are narrowed only if present as plain entries and are not created here.
    if (auto facts = platform::entry_facts(file); facts && !facts->link && !facts->folder)
      note(out, file.filename(), platform::narrow_to_owner(file));
  }
  return out;
}

// Names the first six entries and counts the rest: eight entries give six names and "and 2 more".
// An empty list yields just the opening words.
std::string narrowed_message(std::span<const Narrowed> narrowed) {
  std::string m = "Access narrowed to the owner only:";
  constexpr std::size_t kNamed = 6;
  for (std::size_t i = 0; i < narrowed.size() && i < kNamed; ++i) {
    m += i == 0 ? " " : ", ";
    m += narrowed[i].entry.generic_string() + " (was " + octal(narrowed[i].was) + ")";
  }
  if (narrowed.size() > kNamed) m += " and " + std::to_string(narrowed.size() - kNamed) + " more";
  return m;
}

}  // namespace kv
