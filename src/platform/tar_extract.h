// Unpacking a POSIX tar archive (ustar or pax) held in memory.
//
// Only directories and regular files are created, always below the target
// folder. Entries that are links, devices, FIFOs or sockets, entries with an
// absolute path or a ".." component, and hard links are skipped and counted.
// Leading "./" components are dropped, so "./app/x" lands in "app/x".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kv::platform {

struct TarExtractOptions {
  // When set, every file and directory below the target (the target itself
  // excepted, symbolic links not followed) carries this last-write time once
  // unpacking has succeeded. Otherwise entries keep the archive's times.
  std::optional<std::chrono::system_clock::time_point> fixed_mtime;
};

struct TarExtractResult {
  std::size_t files_written = 0;
  std::size_t entries_skipped = 0;
};

struct TarExtractError {
  std::string message;     // the reader's or writer's error text
  TarExtractResult partial;  // what was done before the failure
};

// `target` must exist. Entries written before a failure stay on disk.
std::expected<TarExtractResult, TarExtractError> extract_tar(std::span<const std::uint8_t> archive,
                                                             const std::filesystem::path& target,
                                                             const TarExtractOptions& options = {});

// The relative path an entry name is written to, '/' separated, with "."
// components and repeated separators removed; "" for the archive's own "."
// entry (nothing to write). nullopt for a name that must never be written:
// absolute, or with a ".." component or a component holding ':' ('\\' counts
// as a separator here too, and ':' names a drive or a data stream on Windows,
// so a name cannot mean something else on another system).
std::optional<std::string> safe_entry_path(std::string_view name);

}  // namespace kv::platform
