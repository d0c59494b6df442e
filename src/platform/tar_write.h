// Writing a tar archive (pax restricted: ustar with pax headers only where
// needed, such as long names) into memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

class TarWriter {
 public:
  TarWriter();
  ~TarWriter();
  TarWriter(TarWriter&&) noexcept;
  TarWriter& operator=(TarWriter&&) noexcept;
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Last-write time of the entries added from now on (default: the time the
  // writer was made).
  void set_mtime(std::int64_t unix_seconds);

  // Names are written exactly as given (no checks): the archive may hold
  // anything, which is what tests of a reader need.
  std::expected<void, std::string> add_directory(std::string_view name, unsigned mode = 0755);
  std::expected<void, std::string> add_file(std::string_view name, std::span<const std::uint8_t> data,
                                            unsigned mode = 0644);
  std::expected<void, std::string> add_file(std::string_view name, std::string_view data, unsigned mode = 0644);
  std::expected<void, std::string> add_symlink(std::string_view name, std::string_view target);
  std::expected<void, std::string> add_hardlink(std::string_view name, std::string_view target);
  std::expected<void, std::string> add_char_device(std::string_view name, unsigned major, unsigned minor);
  std::expected<void, std::string> add_fifo(std::string_view name);

  // Ends the archive and hands out its bytes; the writer is spent afterwards.
  std::expected<std::vector<std::uint8_t>, std::string> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct PackedTree {
  std::vector<std::uint8_t> archive;
  std::size_t files = 0;
  std::size_t directories = 0;
  std::size_t skipped = 0;  // entries other than directories and regular files
};

// Archives the contents of `dir` (names relative to it, sorted, '/' separated),
// directories and regular files only; symbolic links are not followed.
std::expected<PackedTree, std::string> pack_directory(const std::filesystem::path& dir);

}  // namespace kv::platform
