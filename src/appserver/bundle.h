// The Runtime app tree: the App bundle decrypted and unpacked, preferably
// into memory, with the fallbacks RAM disk -> App-data directory -> the plain
// installed application tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "appserver/bundle_format.h"
#include "appserver/bundle_stream.h"
#include "appserver/ramdisk_provider.h"
#include "foundation/install_layout.h"
#include "platform/os.h"
#include "foundation/settings.h"

namespace kv {

// 2024-01-01T00:00:00Z, the last-write time of every unpacked entry.
inline constexpr std::int64_t kBundleEntryTime = 1704067200;

struct DecryptedBundle {
  std::size_t files = 0;    // non-directories found below the target afterwards
  std::size_t skipped = 0;  // archive entries refused (links, devices, unsafe paths)
};

struct BundleReadOptions {
  std::size_t chunk_size = kBundleChunkSize;
  // Runs after the bundle has been authenticated and before it is read
  // again to be unpacked (tests change the file here).
  std::function<void()> between_passes;
};

// Checks the bundle and authenticates it (nothing is written before that),
// then replaces `target_dir` by the payload, unpacked as it is decrypted a
// second time from the same open file, and stamps it. When that second pass
// fails its tag check, everything it wrote is removed again. No key: the
// no_key error once the envelope's format checks have passed.
std::expected<DecryptedBundle, BundleError> decrypt_bundle(const Path& bundle_path, const Path& target_dir,
                                                           const std::optional<BundleKey>& key,
                                                           const BundleReadOptions& options = {});

struct RuntimeTree {
  std::optional<Path> app_dir;
  std::optional<Path> vendor_dir;
  // Where PHP keeps the decrypted code's compiled scripts: beside the tree,
  // so they are only where the tree is and go with it. Set whenever a
  // bundle was decrypted.
  std::optional<Path> opcache_root;
  // A bundle was there but could not be used: the last error's text.
  std::optional<std::string> bundle_problem;
};

// Never fails: every problem is logged and falls back.
RuntimeTree prepare_runtime_tree(const Path& install_root, const std::optional<BundleKey>& bundle_key);
RuntimeTree prepare_runtime_tree(const Path& install_root, const std::optional<BundleKey>& bundle_key,
                                 RamDiskProvider& ramdisk, const Path& fallback_dir);

// The quick check: the file can be read and starts with "KVPK" and version 1.
bool bundle_header_ok(const Path& bundle_path);
// Non-directories below `dir` (an unreadable entry counts 1; an unreadable
// `dir` counts 0).
std::size_t count_unpacked_files(const Path& dir);

// Server log texts.
// POSIX: "[ramdisk] no private tmpfs: using <fallback>"; Windows: the
// ImDisk advice.
std::string ramdisk_not_available_message(platform::OsFamily os, const Path& fallback);
std::string ramdisk_mount_failed_message(std::string_view error);
std::string ramdisk_mounted_message(std::string_view where, const Path& target);
std::string decrypted_message(std::size_t files, const Path& target);
std::string decrypt_failed_message(const Path& target, std::string_view error);
std::string fallback_decrypted_message(std::size_t files, const Path& target);
std::string fallback_failed_message(std::string_view error);
std::string skipped_entries_message(std::size_t skipped, const Path& target);

}  // namespace kv
