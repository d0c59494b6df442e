// Folders and files that only the running user can reach (server sockets,
// per-user runtime files, the installation's private folders), and the facts
// the checks of such folders are made from.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv::platform {

// The effective user's numeric id (0 where the notion does not exist).
std::uint32_t effective_user_id();

// Whether entries have a numeric owner and permission bits that the checks
// below can read (POSIX). On Windows access lists take their place.
bool has_owner_and_mode();

// Makes `dir` a folder only this user can enter. A missing folder is created
// (its parent must exist) with access for its owner only; an existing one is
// accepted when it is a real directory (not a link) owned by this user, and any
// access for group or others is taken away. Anything else is an error.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

// What ensure_private_dir found: whether it made the folder, and the wider
// permission bits it took away (POSIX; never set on Windows).
struct PrivateDirOutcome {
  bool created = false;
  std::optional<unsigned> narrowed_from;
};
std::expected<PrivateDirOutcome, std::string> make_private_dir(const std::filesystem::path& dir);

// Takes every access for group and others away from an existing file or
// folder of this user (links are left alone and reported as not narrowed).
// Returns the permission bits it had when they were wider (POSIX), nullopt
// when nothing changed or the system cannot say.
std::expected<std::optional<unsigned>, std::string> narrow_to_owner(const std::filesystem::path& p);

// Creates a new folder `parent/<prefix><6 random characters>` that did not
// exist before (never an existing one, whoever made it), for this user only.
std::expected<std::filesystem::path, std::string> make_unique_private_dir(const std::filesystem::path& parent,
                                                                          std::string_view prefix);

// From now on, files and folders this process and its children create are
// for their owner only unless a mode is set on purpose (POSIX: the creation
// mask 077). Windows: nothing (new entries take their folder's access list).
void create_owner_only_from_now_on();

// One entry as the system reports it, links not followed.
struct EntryFacts {
  std::uint32_t owner = 0;
  unsigned mode = 0;  // permission bits, with the sticky bit (01000)
  bool folder = false;
  bool link = false;
};
std::optional<EntryFacts> entry_facts(const std::filesystem::path& p);

// The user's name for a numeric id ("uid N" when the system has none).
std::string user_name(std::uint32_t uid);
// This user's home folder from the system's user database (not $HOME).
std::optional<std::filesystem::path> home_from_user_database();

}  // namespace kv::platform
