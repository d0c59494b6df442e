#include "appserver/bundle.h"

#include <chrono>
#include <fstream>
#include <span>
#include <system_error>

#include "foundation/server_log.h"
#include "foundation/runtime_env.h"
#include "platform/secure_memory.h"
#include "platform/system.h"
#include "platform/tar_extract.h"

namespace kv {

namespace fs = std::filesystem;

std::string ramdisk_not_available_message() {
  return "[ramdisk] ImDisk not detected \u2014 falling back to %LOCALAPPDATA%. Plaintext decrypted files WILL exist on "
         "disk during runtime. Install ImDisk to upgrade to RAM-only protection.";
}

std::string ramdisk_mount_failed_message(std::string_view error) {
  return "[ramdisk] mount failed: " + std::string(error) + " \u2014 falling back to %LOCALAPPDATA%";
}

std::string ramdisk_mounted_message(std::string_view where, const Path& target) {
  return "[ramdisk] mounted at " + std::string(where) + " \u2014 runtime decrypt target = " + target.string();
}

std::string decrypted_message(std::size_t files, const Path& target) {
  return "[crypto] decrypted " + std::to_string(files) + " files to " + target.string();
}

std::string decrypt_failed_message(const Path& target, std::string_view error) {
  return "[crypto] decrypt failed at " + target.string() + ": " + std::string(error) +
         " \u2014 retrying %LOCALAPPDATA%";
}

std::string fallback_decrypted_message(std::size_t files, const Path& target) {
  return "[crypto] fallback decrypted " + std::to_string(files) + " files to " + target.string();
}

std::string fallback_failed_message(std::string_view error) {
  return "[crypto] fallback decrypt failed: " + std::string(error) + " \u2014 falling back to plaintext app tree";
}

std::string skipped_entries_message(std::size_t skipped, const Path& target) {
  return "[crypto] skipped " + std::to_string(skipped) +
         " bundle entries that are not plain files or folders below " + target.string();
}

bool bundle_header_ok(const Path& bundle_path) {
  std::ifstream in(bundle_path, std::ios::binary);
  if (!in) return false;
  std::uint8_t head[8] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  return in.gcount() == static_cast<std::streamsize>(sizeof head) && bundle_header_plausible(head);
}

std::size_t count_unpacked_files(const Path& dir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  if (ec) return 0;
  std::size_t count = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code st_ec;
    const fs::file_status st = it->symlink_status(st_ec);
    if (st_ec || st.type() != fs::file_type::directory) ++count;
  }
  return count;
}

std::expected<DecryptedBundle, BundleError> decrypt_bundle(const Path& bundle_path, const Path& target_dir,
                                                           const std::optional<BundleKey>& key) {
  auto file = platform::read_file(bundle_path);
  if (!file) return std::unexpected(BundleError{BundleErrorKind::io, file.error(), 0});
  // The plaintext replaces the ciphertext in the file's own buffer, which is
  // wiped whatever happens.
  struct Wipe {
    std::string& s;
    ~Wipe() { platform::secure_wipe(s); }
  } wipe{*file};
  const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(file->data()), file->size());

  // Without a key the format is still checked first, so a foreign file says
  // what it is.
  std::expected<std::span<const std::uint8_t>, BundleError> payload =
      std::unexpected(BundleError{BundleErrorKind::no_key, {}, 0});
  if (key) {
    payload = open_bundle_in_place(bytes, *key);
  } else if (auto envelope = check_bundle_envelope(bytes); !envelope) {
    payload = std::unexpected(envelope.error());
  }
  if (!payload) return std::unexpected(payload.error());

  std::error_code ec;
  fs::remove_all(target_dir, ec);
  ec.clear();
  fs::create_directories(target_dir, ec);
  if (ec) return std::unexpected(BundleError{BundleErrorKind::io, ec.message(), 0});
  fs::permissions(target_dir, fs::perms::owner_all, fs::perm_options::replace, ec);

  const platform::TarExtractOptions options{
      .fixed_mtime = std::chrono::system_clock::time_point(std::chrono::seconds(kBundleEntryTime))};
  auto unpacked = platform::extract_tar(*payload, target_dir, options);
  if (!unpacked) return std::unexpected(BundleError{BundleErrorKind::tar, unpacked.error().message, 0});
  return DecryptedBundle{count_unpacked_files(target_dir), unpacked->entries_skipped};
}

namespace {

void log_skipped(const Path& install_root, const DecryptedBundle& d, const Path& target) {
  if (d.skipped > 0) append_server_log(install_root, skipped_entries_message(d.skipped, target));
}

RuntimeTree tree_at(const Path& target) {
  RuntimeTree tree;
  std::error_code ec;
  if (fs::is_directory(target / "app", ec)) tree.app_dir = target / "app";
  if (fs::is_directory(target / "vendor", ec)) tree.vendor_dir = target / "vendor";
  return tree;
}

}  // namespace

RuntimeTree prepare_runtime_tree(const Path& install_root, const std::optional<BundleKey>& bundle_key,
                                 RamDiskProvider& ramdisk, const Path& fallback_dir) {
  const Path bundle = layout::app_bundle(install_root);
  if (!bundle_header_ok(bundle)) return {};

  std::optional<BundleKey> key = bundle_key;
  struct KeyWipe {
    std::optional<BundleKey>& k;
    ~KeyWipe() {
      if (k) platform::secure_wipe(k->data(), k->size());
    }
  } key_wipe{key};

  Path target = fallback_dir;
  std::optional<RamDisk> disk;
  RamDiskOutcome outcome = ramdisk.mount();
  if (auto* mounted = std::get_if<RamDisk>(&outcome)) {
    disk = *mounted;
    target = disk->root / "rt";
    append_server_log(install_root, ramdisk_mounted_message(disk->where, target));
  } else if (auto* failed = std::get_if<RamDiskFailed>(&outcome)) {
    append_server_log(install_root, ramdisk_mount_failed_message(failed->text));
  } else {
    append_server_log(install_root, ramdisk_not_available_message());
  }

  auto first = decrypt_bundle(bundle, target, key);
  if (first) {
    append_server_log(install_root, decrypted_message(first->files, target));
    log_skipped(install_root, *first, target);
    if (disk) ramdisk.retain(*disk);
    return tree_at(target);
  }
  if (disk) ramdisk.release(*disk);
  append_server_log(install_root, decrypt_failed_message(target, bundle_error_text(first.error())));

  auto second = decrypt_bundle(bundle, fallback_dir, key);
  if (!second) {
    append_server_log(install_root, fallback_failed_message(bundle_error_text(second.error())));
    return {};
  }
  append_server_log(install_root, fallback_decrypted_message(second->files, fallback_dir));
  log_skipped(install_root, *second, fallback_dir);
  return tree_at(fallback_dir);
}

RuntimeTree prepare_runtime_tree(const Path& install_root, const std::optional<BundleKey>& bundle_key) {
  auto provider = default_ramdisk_provider(install_root);
  return prepare_runtime_tree(install_root, bundle_key, *provider, app_data_dir());
}

}  // namespace kv
