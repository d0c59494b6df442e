// A file opened once for reading at chosen offsets: everything read through
// one ReadOnlyFile comes from the same open file, even when the path is
// renamed or replaced meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace kv::platform {

class ReadOnlyFile {
 public:
  // Errors carry the system's text ("open <path>: <reason> (os error N)").
  static std::expected<ReadOnlyFile, std::string> open(const std::filesystem::path& p);

  ReadOnlyFile(ReadOnlyFile&&) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&&) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  // The size when the file was opened.
  std::uint64_t size() const;

  // Fills `into` from `offset` on (interrupted and partial reads are
  // repeated). Fewer bytes only at the end of the file.
  std::expected<std::size_t, std::string> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const;

 private:
  struct Impl;
  explicit ReadOnlyFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::platform
