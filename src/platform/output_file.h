// Files written piece by piece and made durable: new files readable by their
// owner only, flushed to the disk, renamed into place without replacing.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kv::platform {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // closes without syncing
  OutputFile(OutputFile&&) noexcept;
  OutputFile& operator=(OutputFile&&) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates `path`, which must not exist yet, readable and writable by its
  // owner only.
  static std::expected<OutputFile, std::string> create_new(const std::filesystem::path& path);
  std::expected<void, std::string> write_all(std::string_view data);
  // Flushes the file's data to the disk.
  std::expected<void, std::string> sync();
  std::expected<void, std::string> close();
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Renames `from` to `to`; fails (and changes nothing) when `to` exists.
enum class RenameError { target_exists, failed };
std::expected<void, RenameError> rename_no_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to);
// Flushes a folder's entries (a rename in it) to the disk; best effort.
void sync_directory(const std::filesystem::path& dir);

// Whether standard error is a terminal (a progress bar makes sense there).
bool stderr_is_terminal();

}  // namespace kv::platform
