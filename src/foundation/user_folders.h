// Per-user folders that are safe to use, and the installation's private
// folders.
//
// A per-user folder (the decrypted tree, compiled scripts, backups, the
// browser profile, sockets) is used only when the user owns it and no group
// or other user may write to it, along the whole path from the first folder
// the user owns (or from the top of the per-user area, whichever is higher).
// Folders above that must belong to the system administrator or the user and
// may be writable by others only when they are sticky (like /tmp: nobody can
// rename or remove what is not his in them). A world-writable shared folder is
// never the direct parent of a per-user area, unless the program made that
// area itself as a new, unique folder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/install_layout.h"
#include "platform/os.h"
#include "platform/private_dir.h"

namespace kv {

// --- the rule ------------------------------------------------------------------

enum class FolderFault {
  missing,             // it (or a folder on its path) does not exist
  not_a_folder,        // a file or a link where a folder belongs
  foreign_owner,       // owned by another user
  writable_by_others,  // group or others may change it
  shared_parent,       // directly below a folder everybody may write to
};

struct FolderProblem {
  FolderFault fault = FolderFault::missing;
  Path where;  // the folder at fault
  std::uint32_t owner = 0;
  unsigned mode = 0;
};

struct ChainEntry {
  Path path;
  std::optional<platform::EntryFacts> facts;  // nullopt: missing
};

// Judges the folders from the file system's root down to a per-user folder
// (`chain`, no links in between), whose per-user area begins at `base_index`
// (the chain's length when the area is still to be made).
// `base_made_here`: the area's top folder was made by this program as a new,
// unique folder (then its parent may be a shared folder such as /tmp).
std::optional<FolderProblem> judge_folder_chain(std::span<const ChainEntry> chain, std::size_t base_index,
                                                std::uint32_t uid, bool base_made_here);

// "owned by alice, mode 0777" — the facts a message names.
std::string owner_and_mode_text(std::uint32_t owner, unsigned mode);
// "/tmp/Kestavion is owned by mallory, mode 0777" and the like.
std::string folder_problem_text(const FolderProblem& p);
// "WARNING: per-user folder <what> not used: <problem>; using <next> instead"
std::string folder_refused_message(const Path& refused, const FolderProblem& p, const Path& instead);

// What a POSIX user is told when the program cannot read or write an entry
// of the installation: its owner and mode, and who runs the program.
// "<path> is owned by root, mode 0755; Kestavion runs as alice and needs
// write access to it." (without the owner part when it cannot be read).
enum class AccessNeeded { read, write };
struct OwnerAndMode {
  std::string owner;
  unsigned mode = 0;
};
std::string posix_access_advice(AccessNeeded need, const Path& p, const std::optional<OwnerAndMode>& facts,
                                std::string_view running_as);
// The same, from the file system and this process.
std::string posix_access_advice(AccessNeeded need, const Path& p);

// --- checks on the file system ----------------------------------------------------

// Checks `dir` (which must exist) below the per-user area that begins at
// `base` (an ancestor of `dir`, or `dir` itself). Links are resolved first;
// a `dir` that leads out of `base` fails.
std::expected<void, FolderProblem> check_user_folder(const Path& base, const Path& dir, bool base_made_here = false);

// Checks a per-user area that may not exist yet: what exists of its path
// must pass the rule, and the rest will be made by this program.
std::expected<void, FolderProblem> check_planned_area(const Path& base);

// Makes the folder `base / rel` for this user: missing folders of the area
// (the base included) are created for their owner only, existing ones below
// the base lose any access for group and others; then the whole path is
// checked. Returns the folder.
std::expected<Path, FolderProblem> make_user_folder(const Path& base, const Path& rel, bool base_made_here = false);

// The places a per-user area may begin, best first (POSIX: LOCALAPPDATA,
// XDG_CACHE_HOME when absolute, $HOME/.cache, the home folder of the user
// database/.cache). A pure rule over the environment's values.
struct DataBaseEnv {
  std::optional<std::string> local_app_data, xdg_cache_home, home, temp, tmpdir;
  std::optional<Path> home_from_user_database;
};
std::vector<Path> local_data_candidates(const DataBaseEnv& env, platform::OsFamily os);

// The first candidate that passes, else a private folder of this user that
// the program made itself in the system's temporary folder (made once per
// process, and found again at the next start), else ".". `refused`
// receives the candidates that were passed over and why.
struct RefusedFolder {
  Path folder;
  FolderProblem problem;
};
Path choose_local_data_base(std::vector<RefusedFolder>* refused = nullptr);
// The private folder in the system's temporary folder ("kestavion-<uid>-data-XXXXXX").
std::optional<Path> private_temp_base();

// --- the installation's private folders ---------------------------------------------

// The folders below the Install root that hold what the program and its
// servers write (tmp, tmp/sessions, app/writable, mariadb/data, mariadb/tmp,
// public): made when missing, each for its owner only. What exists with
// wider access (the folder, and below tmp and app/writable everything in it)
// is narrowed. Returns the entries narrowed, with the modes they had.
struct Narrowed {
  Path entry;  // relative to the Install root
  unsigned was = 0;
};
std::vector<Narrowed> secure_install_folders(const Path& install_root);
// The one log line that names them: "Access narrowed to the owner only: tmp
// (was 0755), tmp/sessions (was 0755) and 3 more".
std::string narrowed_message(std::span<const Narrowed> narrowed);
// The installation's private folders and files, relative to the Install root.
std::vector<Path> private_install_entries();

}  // namespace kv
