// Writing an unpacked archive below one folder, entry by entry, as it is read.
//
// Guarantees (every backend):
// - Nothing is ever created, written or changed outside the target folder:
//   every path is walked one component at a time from the target's own
//   handle and never through a symbolic link, junction or other reparse
//   point, whatever is already on disk.
// - Folders are created private to the user (POSIX 0700), files likewise
//   (0600); missing parents are created on the way.
// - A file entry always makes a new file: an existing file of that name is
//   removed first, never written through.
// Paths are relative, '/' separated, already cleaned (no "", ".", ".."
// components, no leading '/'); names are the archive's bytes (UTF-8).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kv::platform {

class UnpackTarget {
 public:
  using Time = std::chrono::system_clock::time_point;

  // `root` must exist and be a folder. Errors carry the system's text.
  static std::expected<UnpackTarget, std::string> open(const std::filesystem::path& root);

  UnpackTarget(UnpackTarget&&) noexcept;
  UnpackTarget& operator=(UnpackTarget&&) noexcept;
  UnpackTarget(const UnpackTarget&) = delete;
  UnpackTarget& operator=(const UnpackTarget&) = delete;
  ~UnpackTarget();  // closes an unfinished file as it is

  std::expected<void, std::string> make_folder(std::string_view rel);

  // One file at a time: begin, write its bytes in order, end.
  std::expected<void, std::string> begin_file(std::string_view rel);
  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
  // Gives the file `last_write` as its last-write time and closes it.
  std::expected<void, std::string> end_file(Time last_write);

  // Gives the existing folder `rel` ("" is the target itself) `last_write` as
  // its last-write time. Creating or removing entries in a folder changes its
  // time, so folders are stamped after their contents are complete.
  std::expected<void, std::string> set_folder_time(std::string_view rel, Time last_write);

 private:
  struct Impl;
  explicit UnpackTarget(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::platform
