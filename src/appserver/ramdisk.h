// The ImDisk RAM disk: attach a 256 MB NTFS disk on a free letter M-Z, wait
// until it accepts writes, hide it from Explorer through the per-user
// NoDrives policy value, and later keep it (retain) or undo it (release).
//
// Every outside program runs through a CommandRunner and every look at the
// drives through DriveAccess, so the exact command lines can be checked
// against a scripted world.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/child_processes.h"
#include "foundation/install_layout.h"

namespace kv {

struct RamDiskAttachment {
  Path tool;
  char letter = 'M';
  std::uint32_t previous_mask = 0;
  bool restore_on_release = false;
  friend bool operator==(const RamDiskAttachment&, const RamDiskAttachment&) = default;
};

struct RamDiskAttached {
  char letter = 'M';
  RamDiskAttachment attachment;
};
struct RamDiskNotAvailable {};
struct RamDiskFailed {
  std::string text;
};
using RamDiskMountOutcome = std::variant<RamDiskAttached, RamDiskNotAvailable, RamDiskFailed>;

// Runs a program to completion with its output captured.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual std::expected<RunOutput, std::string> run(const Path& program, const std::vector<std::string>& args) = 0;
};

// run_hidden with no console window and standard input from the null device.
class HiddenCommandRunner final : public CommandRunner {
 public:
  std::expected<RunOutput, std::string> run(const Path& program, const std::vector<std::string>& args) override;
};

class DriveAccess {
 public:
  virtual ~DriveAccess() = default;
  virtual bool file_present(const Path& p) = 0;  // attributes readable
  virtual bool drive_in_use(char letter) = 0;    // its root can be read
  // Writes "ok" to .kv_ramdisk_probe in the drive's root (creating or
  // truncating it) after checking that the root can be read.
  virtual bool write_probe(char letter) = 0;
  virtual void remove_probe(char letter) = 0;
};

// Looks at the real file system ("M:\", "M:\.kv_ramdisk_probe").
class FileSystemDriveAccess final : public DriveAccess {
 public:
  bool file_present(const Path& p) override;
  bool drive_in_use(char letter) override;
  bool write_probe(char letter) override;
  void remove_probe(char letter) override;
};

struct RamDiskTimings {
  std::chrono::milliseconds probe_budget{5000};
  std::chrono::milliseconds probe_pause{120};
};

struct ImDiskContext {
  CommandRunner& runner;
  DriveAccess& drives;
  std::optional<std::string> path_env;  // PATH as Unicode text, nullopt when missing
  RamDiskTimings timings{};
};

// --- Rules ----------------------------------------------------------------
inline constexpr std::string_view kExplorerPolicyKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
inline constexpr std::string_view kRamDiskProbeFile = ".kv_ramdisk_probe";

// The three fixed places, then every PATH entry (split at ';') + imdisk.exe.
std::vector<Path> imdisk_candidates(const std::optional<std::string>& path_env);
std::vector<std::string> imdisk_attach_args(char letter);
std::vector<std::string> imdisk_detach_args(char letter);
std::vector<std::string> nodrives_query_args();
std::vector<std::string> nodrives_add_args(std::uint32_t mask);
// "0x" and eight lower-case hex digits.
std::string nodrives_mask_text(std::uint32_t mask);
// Hex digits with one optional '+', after any number of leading "0x".
std::optional<std::uint32_t> parse_nodrives_word(std::string_view word);
// The previous mask from `reg query` output; 0 when no NoDrives line parses.
std::uint32_t nodrives_from_query(std::string_view output);
// Bit of a drive letter: A = 0 ... Z = 25.
std::uint32_t drive_bit(char letter);
std::string imdisk_attach_failure_text(ExitCode code, std::string_view err, std::string_view out);
std::string ramdisk_not_writable_text(char letter);
// Whether a candidate letter is taken: every letter the system lists among
// its drives is (a card reader or DVD drive without a medium, a disconnected
// network drive: looking at their roots raises the "no disk" box or waits for
// the network), and its root is looked at only when it is not listed.
bool drive_letter_taken(std::uint32_t logical_drives, char letter, const std::function<bool()>& root_readable);
inline constexpr std::string_view kNoFreeLetterText = "no free drive letter for RAM disk";

// --- Orchestration --------------------------------------------------------
RamDiskMountOutcome mount_ram_disk(ImDiskContext& ctx);
RamDiskMountOutcome mount_ram_disk();  // the real tools and drives
void set_nodrives_mask(CommandRunner& runner, std::uint32_t mask);
// The disk stays attached and hidden for good.
void retain(const RamDiskAttachment& attachment);
// Restores the previous NoDrives value (when flagged), then detaches.
void release(CommandRunner& runner, const RamDiskAttachment& attachment);

}  // namespace kv
