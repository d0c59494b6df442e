// Environment, executable path, host name, clocks, randomness, files.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

// The program's arguments after its name, as UTF-8 text. POSIX: argv as
// given; Windows: read from the UTF-16 command line (argv is in the code
// page of the moment and loses what it cannot show).
std::vector<std::string> program_arguments(int argc, char** argv);

// The raw value of an environment variable, nullopt when it is not set.
std::optional<std::string> env_raw(const std::string& name);
// The value as Unicode text: nullopt when not set or not valid UTF-8.
std::optional<std::string> env_text(const std::string& name);
void env_set(const std::string& name, const std::string& value);
void env_unset(const std::string& name);

// Full path of the running executable.
std::expected<std::filesystem::path, std::string> executable_path();
// This machine's host name, nullopt when it cannot be read.
std::optional<std::string> host_name();

using MonoClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;
inline MonoClock::time_point mono_now() { return MonoClock::now(); }
inline WallClock::time_point wall_now() { return WallClock::now(); }
void sleep_for(std::chrono::milliseconds d);

// Bytes from the system's CSPRNG.
std::expected<std::string, std::string> secure_random_bytes(std::size_t n);

// Files. Every descriptor is opened close-on-exec.
std::expected<std::string, std::string> read_file(const std::filesystem::path& p);
// Creates or truncates, then writes everything.
std::expected<void, std::string> write_file(const std::filesystem::path& p, std::string_view data);
// As write_file, but the file is readable and writable by its owner only.
std::expected<void, std::string> write_private_file(const std::filesystem::path& p, std::string_view data);
// Replaces the file's whole content atomically: a reader (or a crash) sees
// the old content or the new one, never a mix or nothing. The text goes to a
// temporary file in the same folder, reaches the disk, and is renamed over
// `p`. `owner_only`: readable and writable by the owner alone.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& p, std::string_view data,
                                                         bool owner_only);
// Opens for appending (created when missing, never truncated) and hands the
// whole text to the system in one append-mode write (repeated for a remainder).
std::expected<void, std::string> append_file(const std::filesystem::path& p, std::string_view data);
// As append_file; afterwards, when the file holds `rotate_at` bytes or more,
// it is renamed to `previous` (replacing that file), so the next append
// starts a new file. The entry is written before the rename, and a rename
// replaces atomically, so a crash at any point loses nothing written; a
// writer that still holds the old file open finishes in `previous`. Writers
// in this and other processes rotate a file at most once (it is renamed only
// while it is still the one at `p`, under an exclusive lock). A failed
// rename is ignored (the file keeps growing).
std::expected<void, std::string> append_file_rotating(const std::filesystem::path& p, std::string_view data,
                                                      std::uint64_t rotate_at,
                                                      const std::filesystem::path& previous);
// Whether the entry exists (links followed); errors count as absent. On
// Windows the look never raises the system's "no disk" box (a card reader
// or a DVD drive without a medium).
bool path_present(const std::filesystem::path& p);
// The path the system resolves an existing entry to: links followed; on
// Windows its final path (GetFinalPathNameByHandle: long names for short
// 8.3 ones, the network path "\\server\share\..." for a mapped drive),
// without the "\\?\" prefix. nullopt when the entry cannot be opened.
std::optional<std::filesystem::path> final_path(const std::filesystem::path& p);
// The drive letters the system has (Windows: GetLogicalDrives, bit 0 = A:);
// 0 elsewhere.
std::uint32_t logical_drives();
// Whether `p` lies on a memory-backed file system (tmpfs).
bool is_memory_filesystem(const std::filesystem::path& p);
// Owner-only permission bits (0600 / 0700) as read from the file system.
std::optional<unsigned> file_mode(const std::filesystem::path& p);
bool is_root_user();
// Whether this process has an administrator's rights: Windows, an elevated
// token (TokenElevation); POSIX, the superuser.
bool is_elevated();

// A program that shows windows gives up a console window that was opened
// only for it (Windows: started from Explorer, not from a command prompt),
// so that no empty console stands beside its windows. Nothing elsewhere.
void release_private_console();
// Tells the user of a failure that ends the program where a released
// console would have hidden it (Windows: a message box, when this process
// has no console any more). Nothing when the user has a console to read.
void show_failure_without_console(std::string_view title, std::string_view text);

}  // namespace kv::platform
