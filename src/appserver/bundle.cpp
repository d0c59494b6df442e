/*
 * Turns an encrypted bundle file into a folder tree to run from and decides where that tree lives.
 * decrypt_bundle reads the bundle twice through one stream: the first pass authenticates it before
 * the target folder is touched, the second decrypts it straight into a tar reader that writes the
 * entries. prepare_runtime_tree tries this on a RAM disk if one mounts, then in the fallback
 * folder, and logs how each attempt went. A failed preparation comes back as a tree without
 * folders, with bundle_problem set if a bundle was tried or found truncated.
 */
#include "appserver/bundle.h"

#include <chrono>
#include <fstream>
#include <span>
#include <system_error>

#include "appserver/tar_unpack.h"
#include "foundation/runtime_env.h"
#include "foundation/server_log.h"
#include "platform/secure_memory.h"
#include "platform/system.h"
#include "platform/unpack_target.h"

namespace kv {

namespace fs = std::filesystem;

// The fallback path is named only on posix; elsewhere the text is fixed, whatever path is passed.
std::string ramdisk_not_available_message(platform::OsFamily os, const Path& fallback) {
  if (os == platform::OsFamily::posix) return "[ramdisk] no private tmpfs: using " + fallback.string();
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

// Also logged for a truncated bundle, where no decryption was attempted.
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
  // A short read leaves zeros at the end of head, so the byte count is checked before the content
  // is judged.
  return in.gcount() == static_cast<std::streamsize>(sizeof head) && bundle_header_plausible(head);
}

// Counts every entry below dir that is not a real folder: app/, app/a.php and a link to a folder
// give 2. A folder that cannot be opened gives 0, and an error midway ends the walk with the count
// so far.
std::size_t count_unpacked_files(const Path& dir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  if (ec) return 0;
  std::size_t count = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // The type the listing gave (no call per entry where the system says it):
    // a link is not a directory, whatever it points to.
    std::error_code st_ec;
    // is_directory follows links, so the link test has to come first or a link to a folder would
    // go uncounted.
    const bool link = it->is_symlink(st_ec);
    const bool directory = !st_ec && !link && it->is_directory(st_ec);
    if (st_ec || !directory) ++count;
  }
  return count;
}

namespace {

// Keeps the two ways to fail apart. decrypted starts as success, so a target that cannot be opened
// shows only in tar_error; the caller looks at decrypted first.
struct SecondPass {
  std::expected<void, BundleError> decrypted;  // the stream's own outcome: read, tag
  std::optional<TarError> tar_error;
  std::size_t skipped = 0;
};

// Decrypts the bundle again straight into the tar reader, which writes as it
// reads. Everything it opened is closed on return.
SecondPass unpack_second_pass(BundleStream& stream, const BundleKey& key, const Path& target_dir) {
  SecondPass out;
  auto target = platform::UnpackTarget::open(target_dir);
  if (!target) {
    out.tar_error = TarError{TarErrorKind::write, target.error()};
    return out;
  }
  TreeWriter writer(*target, std::chrono::system_clock::time_point(std::chrono::seconds(kBundleEntryTime)));
  TarReader reader(writer);
  // The reader's error is kept in out because the stream's result does not carry it; returning
  // false tells the stream that its consumer has failed.
  out.decrypted = stream.decrypt(key, [&](std::span<const std::uint8_t> plain) {
    if (auto fed = reader.feed(plain); !fed) {
      out.tar_error = fed.error();
      return false;
    }
    return true;
  });
  // After a failed stream the archive may be incomplete, so the reader is not finished and skipped
  // stays 0.
  if (!out.decrypted) return out;
  if (!out.tar_error) {
    if (auto done = reader.finish(); !done) out.tar_error = done.error();
  }
  // Creating entries in a folder changes that folder's own time, so folders are stamped after the
  // last write.
  if (!out.tar_error) writer.stamp_folders();
  out.skipped = reader.counts().skipped;
  return out;
}

}  // namespace

// Whatever target_dir held is deleted, but only once the bundle has opened, a key is present and
// authentication has passed; a failure before that leaves the folder as it was.
std::expected<DecryptedBundle, BundleError> decrypt_bundle(const Path& bundle_path, const Path& target_dir,
                                                           const std::optional<BundleKey>& key,
                                                           const BundleReadOptions& options) {
  // Without a key the format is still checked first, so a foreign file says
  // what it is.
  auto stream = BundleStream::open(bundle_path, options.chunk_size);
  if (!stream) return std::unexpected(stream.error());
  if (!key) return std::unexpected(BundleError{BundleErrorKind::no_key, {}, 0});
  if (auto authentic = stream->authenticate(*key); !authentic) return std::unexpected(authentic.error());
  if (options.between_passes) options.between_passes();

  std::error_code ec;
  // Files of an earlier unpack would otherwise mix with the new tree and be included in its file
  // count.
  fs::remove_all(target_dir, ec);
  ec.clear();
  fs::create_directories(target_dir, ec);
  if (ec) return std::unexpected(BundleError{BundleErrorKind::io, ec.message(), 0});
  // Access is narrowed to the owner before any plaintext is written.
  fs::permissions(target_dir, fs::perms::owner_all, fs::perm_options::replace, ec);

  SecondPass second = unpack_second_pass(*stream, *key, target_dir);
  if (!second.decrypted) {
    // What was written cannot be trusted: the file changed after it was
    // authenticated, or could not be read to its end again.
    fs::remove_all(target_dir, ec);
    return std::unexpected(second.decrypted.error());
  }
  if (second.tar_error) {
    return std::unexpected(BundleError{BundleErrorKind::tar, tar_error_text(*second.tar_error), 0});
  }
  // The file count is taken from the folder itself, not from the reader's counters.
  return DecryptedBundle{count_unpacked_files(target_dir), second.skipped};
}

namespace {

void log_skipped(const Path& install_root, const DecryptedBundle& d, const Path& target) {
  if (d.skipped > 0) append_server_log(install_root, skipped_entries_message(d.skipped, target));
}

// opcache_root is set in any case; app_dir and vendor_dir keep their defaults unless the folder
// exists in the unpacked tree.
RuntimeTree tree_at(const Path& target) {
  RuntimeTree tree;
  tree.opcache_root = opcache_root_beside(target);
  std::error_code ec;
  if (fs::is_directory(target / "app", ec)) tree.app_dir = target / "app";
  if (fs::is_directory(target / "vendor", ec)) tree.vendor_dir = target / "vendor";
  return tree;
}

}  // namespace

RuntimeTree prepare_runtime_tree(const Path& install_root, const std::optional<BundleKey>& bundle_key,
                                 RamDiskProvider& ramdisk, const Path& fallback_dir) {
  const Path bundle = layout::app_bundle(install_root);
  if (!bundle_header_ok(bundle)) {
    // A bundle too short for its header (an empty file, a copy cut short) is
    // a truncated bundle, not a foreign file: it is said in the log.
    std::error_code ec;
    const auto size = fs::file_size(bundle, ec);
    // A missing file sets ec, and a file of 8 bytes or more is not cut short in its header: both
    // give an empty tree without a log line. A 5-byte file goes on to be reported as truncated.
    if (ec || size >= 8) return {};
    const std::string text = bundle_error_text(BundleError{BundleErrorKind::truncated, {}, 0});
    append_server_log(install_root, fallback_failed_message(text));
    RuntimeTree none;
    none.bundle_problem = text;
    return none;
  }

  std::optional<BundleKey> key = bundle_key;
  // Wipes the local copy of the key on every way out from here. It is declared after key, so it
  // runs while key still exists; the caller's own key is untouched.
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
    // decrypt_bundle deletes and recreates its target, so it gets a folder below the mount root
    // rather than the root itself.
    target = disk->root / "rt";
    append_server_log(install_root, ramdisk_mounted_message(disk->where, target));
  } else if (auto* failed = std::get_if<RamDiskFailed>(&outcome)) {
    append_server_log(install_root, ramdisk_mount_failed_message(failed->text));
  } else {
    // A standing condition of this machine: said once per start.
    append_server_warning(install_root, ramdisk_not_available_message(platform::this_os(), fallback_dir));
  }

  auto first = decrypt_bundle(bundle, target, key);
  if (first) {
    append_server_log(install_root, decrypted_message(first->files, target));
    log_skipped(install_root, *first, target);
    // The tree lives on this disk, which must outlast the call. A mounted disk is retained on
    // success and released on failure.
    if (disk) ramdisk.retain(*disk);
    return tree_at(target);
  }
  if (disk) ramdisk.release(*disk);
  append_server_log(install_root, decrypt_failed_message(target, bundle_error_text(first.error())));

  // Runs after any first failure, even a missing key, which then fails again here. Without a RAM
  // disk it repeats the same folder. This second error is the one returned in bundle_problem.
  auto second = decrypt_bundle(bundle, fallback_dir, key);
  if (!second) {
    const std::string text = bundle_error_text(second.error());
    append_server_log(install_root, fallback_failed_message(text));
    RuntimeTree none;
    none.bundle_problem = text;
    return none;
  }
  append_server_log(install_root, fallback_decrypted_message(second->files, fallback_dir));
  log_skipped(install_root, *second, fallback_dir);
  return tree_at(fallback_dir);
}

RuntimeTree prepare_runtime_tree(const Path& install_root, const std::optional<BundleKey>& bundle_key) {
  auto provider = default_ramdisk_provider(install_root);
  return prepare_runtime_tree(install_root, bundle_key, *provider, app_data_tree_dir(install_root));
}

}  // namespace kv
