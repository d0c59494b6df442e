/*
 * Measures free space per disk and turns a series of looks into log lines. SpaceWatch::check reads
 * each place, space_is_low judges the figures, and space_step compares that verdict with the one
 * kept from the look before, so a disk that stays low is reported once and not at every check. The
 * last verdicts live in the watch object, so one instance must be kept between checks for this to
 * work.
 */
#include "foundation/disk_space.h"

#include <cstdio>
#include <system_error>

#include "foundation/server_log.h"

namespace kv {

bool space_is_low(const SpaceReading& r, const SpaceThresholds& t) {
  // Either floor is enough. With the defaults the percentage is the stricter one above 20 GB of
  // capacity: a 100 GB disk is low below 5 GB. A capacity of 0 leaves only the byte floor.
  if (r.available < t.min_free_bytes) return true;
  // available / capacity < percent / 100, in whole numbers (no overflow for
  // any disk below 180 EB).
  return r.capacity > 0 && r.available * 100 < r.capacity * t.min_free_percent;
}

SpaceStep space_step(std::optional<bool> was_low, bool low_now) {
  SpaceStep s;
  s.low = low_now;
  // An empty was_low also differs from true, so a first look that is low warns.
  s.warn = low_now && was_low != true;
  s.recovered = !low_now && was_low == true;
  return s;
}

std::optional<SpaceReading> read_space(const Path& p) {
  std::error_code ec;
  // Climbs "a/b" to "a" and then to the empty path, which is read as the current folder below.
  Path at = p;
  // A folder not made yet: the disk of its nearest existing parent.
  while (!at.empty() && !std::filesystem::exists(at, ec) && at.has_relative_path()) at = at.parent_path();
  const auto info = std::filesystem::space(at.empty() ? Path(".") : at, ec);
  // The error_code overload of space() reports failure by setting every figure to -1, not by
  // throwing.
  if (ec || info.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
  return SpaceReading{info.available, info.capacity};
}

std::string size_text(std::uint64_t bytes) {
  char buf[32];
  if (bytes < 1024) return std::to_string(bytes) + " B";
  if (bytes < 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  } else if (bytes < 1024ull * 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
  }
  return buf;
}

std::string low_space_warning(std::string_view what, const Path& where, const SpaceReading& r) {
  return "WARNING: low disk space for " + std::string(what) + " (" + where.string() + "): " + size_text(r.available) +
         " free of " + size_text(r.capacity) + "; sign-in and backups fail when it runs out";
}

std::string space_recovered_note(std::string_view what, const Path& where, const SpaceReading& r) {
  return "Disk space for " + std::string(what) + " (" + where.string() + ") is sufficient again: " +
         size_text(r.available) + " free";
}

// low_ takes its size from the member places_, which is declared and so initialized before it.
SpaceWatch::SpaceWatch(Path install_root, std::vector<Place> places, SpaceThresholds thresholds, Reader read)
    : root_(std::move(install_root)),
      places_(std::move(places)),
      thresholds_(thresholds),
      read_(read ? std::move(read) : Reader(read_space)),
      low_(places_.size()) {}

std::vector<std::string> SpaceWatch::check() {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < places_.size(); ++i) {
    const auto reading = read_(places_[i].path);
    // The kept verdict stays too, so low, unreadable, low gives one warning and not two.
    if (!reading) continue;  // unknown: no crossing either way
    const SpaceStep step = space_step(low_[i], space_is_low(*reading, thresholds_));
    low_[i] = step.low;
    if (step.warn) lines.push_back(low_space_warning(places_[i].what, places_[i].path, *reading));
    if (step.recovered) lines.push_back(space_recovered_note(places_[i].what, places_[i].path, *reading));
  }
  for (const auto& l : lines) append_server_log(root_, l);
  return lines;
}

}  // namespace kv
