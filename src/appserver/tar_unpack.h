// Unpacking a tar archive into a folder as it is read: the tar reader's
// entries written through the platform's UnpackTarget, every file and folder
// given one fixed last-write time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "appserver/tar_reader.h"
#include "platform/unpack_target.h"

namespace kv {

// The sink that writes. Files get the time when they are closed; folders in
// stamp_folders(), once nothing more is written into them.
class TreeWriter final : public TarEntrySink {
 public:
  using Time = platform::UnpackTarget::Time;
  TreeWriter(platform::UnpackTarget& target, Time stamp) : target_(target), stamp_(stamp) {}

  std::expected<void, std::string> folder(std::string_view rel) override;
  std::expected<void, std::string> file_begin(std::string_view rel) override;
  std::expected<void, std::string> file_data(std::span<const std::uint8_t> bytes) override;
  std::expected<void, std::string> file_end() override;

  // Every folder made or passed through, deepest first (a folder's time
  // changes whenever an entry inside it is created). A folder that cannot be
  // stamped is left as it is.
  void stamp_folders();

  const std::set<std::string>& folders() const { return folders_; }

 private:
  void note_parents(std::string_view rel);

  platform::UnpackTarget& target_;
  Time stamp_;
  std::set<std::string> folders_;
  std::string last_parent_;
};

// The order in which folders are stamped: each one after everything below it.
// (Reverse lexicographic order does it: a folder's name is a prefix of its
// descendants' names, so it sorts before them.)
std::vector<std::string> folders_deepest_first(const std::set<std::string>& folders);

// Unpacks a whole archive held in memory, as the bundle does piece by piece.
// `target` must exist. Entries written before a failure stay.
std::expected<TarCounts, TarError> unpack_tar(std::span<const std::uint8_t> archive,
                                              const std::filesystem::path& target, TreeWriter::Time stamp);

}  // namespace kv
