// Free space on the disks the program writes to (the Install root's, with
// sessions, logs and the database; the backup folder's). Below a floor,
// sign-in fails (no session file can be written) and backups fail: the
// Health monitor says so once per crossing, --status and --diagnose show it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/install_layout.h"

namespace kv {

struct SpaceReading {
  std::uint64_t available = 0;  // for this user
  std::uint64_t capacity = 0;
};

// Low: less than `min_free_bytes` available, or less than
// `min_free_percent` of the disk's capacity.
struct SpaceThresholds {
  std::uint64_t min_free_bytes = 1'000'000'000;  // 1 GB
  unsigned min_free_percent = 5;
};
bool space_is_low(const SpaceReading& reading, const SpaceThresholds& thresholds);

// One look at a disk after the one before: whether it is low now, and
// whether that is a crossing to say (into low: a warning; out of it: a note).
// The first look (`was_low` empty) warns when low and says nothing when not.
struct SpaceStep {
  bool low = false;
  bool warn = false;
  bool recovered = false;
};
SpaceStep space_step(std::optional<bool> was_low, bool low_now);

// The system's figures for the disk that holds `p` (nullopt when unknown).
std::optional<SpaceReading> read_space(const Path& p);

// "1.2 MB", "3.40 GB"
std::string size_text(std::uint64_t bytes);
// "WARNING: low disk space for the Install root (/srv/shop): 512.0 MB free of
// 100.00 GB; sign-in and backups fail when it runs out"
std::string low_space_warning(std::string_view what, const Path& where, const SpaceReading& reading);
// "Disk space for the Install root (/srv/shop) is sufficient again: 5.00 GB free"
std::string space_recovered_note(std::string_view what, const Path& where, const SpaceReading& reading);

// Watches a few places; each crossing is one Server log line.
class SpaceWatch {
 public:
  struct Place {
    std::string what;  // "the Install root", "the backup folder"
    Path path;
  };
  using Reader = std::function<std::optional<SpaceReading>(const Path&)>;
  SpaceWatch(Path install_root, std::vector<Place> places, SpaceThresholds thresholds = {}, Reader read = {});
  // Looks at every place once; returns the lines written.
  std::vector<std::string> check();

 private:
  Path root_;
  std::vector<Place> places_;
  SpaceThresholds thresholds_;
  Reader read_;
  std::vector<std::optional<bool>> low_;
};

}  // namespace kv
