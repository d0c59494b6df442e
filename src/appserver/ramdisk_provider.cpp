/*
 * Puts the Runtime app tree in memory, on an ImDisk drive or in a tmpfs folder. A caller mounts
 * first and later passes the returned disk to either retain or release, so that value carries what
 * undoing needs: the attachment for ImDisk, the folder path for tmpfs.
 */
#include "appserver/ramdisk_provider.h"

#include <cstdint>
#include <cstdio>
#include <system_error>

#include "foundation/text_util.h"
#include "platform/os.h"
#include "foundation/runtime_env.h"
#include "foundation/user_folders.h"
#include "platform/system.h"

namespace kv {

RamDiskOutcome ImDiskProvider::mount() {
  RamDiskMountOutcome outcome = mount_ram_disk(ctx_);
  if (auto* attached = std::get_if<RamDiskAttached>(&outcome)) {
    const char l = attached->letter;
    // Letter 'M' becomes the name "M:" and the root "M:\"; without the backslash Windows would
    // take the path as the current folder of that drive.
    return RamDisk{std::string{l, ':'}, Path(std::string{l, ':', '\\'}), attached->attachment};
  }
  if (auto* failed = std::get_if<RamDiskFailed>(&outcome)) return *failed;
  return RamDiskNotAvailable{};
}

void ImDiskProvider::retain(const RamDisk& disk) {
  if (disk.imdisk) kv::retain(*disk.imdisk);
}

void ImDiskProvider::release(const RamDisk& disk) {
  if (disk.imdisk) kv::release(ctx_.runner, *disk.imdisk);
}

std::string tmpfs_folder_name(const Path& install_root) {
  return "kestavion-" + installation_key(install_root);
}

TmpfsFolderProvider::TmpfsFolderProvider(Path install_root, std::optional<Path> runtime_dir)
    : install_root_(std::move(install_root)), runtime_dir_(std::move(runtime_dir)) {}

RamDiskOutcome TmpfsFolderProvider::mount() {
  namespace fs = std::filesystem;
  std::optional<Path> base = runtime_dir_;
  if (!base) {
    if (auto v = platform::env_raw("XDG_RUNTIME_DIR"); v && !v->empty()) base = path_from_utf8(*v);
  }
  // A relative path would depend on the working directory, so it counts as not available.
  if (!base || !base->is_absolute() || !platform::is_memory_filesystem(*base)) return RamDiskNotAvailable{};

  const Path folder = *base / tmpfs_folder_name(install_root_);
  // Only a real folder of ours, for its owner alone, in a runtime folder
  // that is this user's alone, will do.
  if (auto made = make_user_folder(*base, tmpfs_folder_name(install_root_)); !made)
    return RamDiskFailed{folder_problem_text(made.error())};
  // The folder may be a mount point of its own, so testing the base is not enough.
  if (!platform::is_memory_filesystem(folder)) return RamDiskFailed{folder.string() + " is not in memory"};
  return RamDisk{folder.string(), folder, std::nullopt};
}

void TmpfsFolderProvider::retain(const RamDisk&) {}

void TmpfsFolderProvider::release(const RamDisk& disk) {
  // With the error code a failed removal does not throw, and release reports nothing.
  std::error_code ec;
  std::filesystem::remove_all(disk.root, ec);
}

std::unique_ptr<RamDiskProvider> default_ramdisk_provider(const Path& install_root) {
  if (platform::this_os() == platform::OsFamily::windows) {
    // Static because the context keeps references to both, which must outlive the returned
    // provider.
    static HiddenCommandRunner runner;
    static FileSystemDriveAccess drives;
    return std::make_unique<ImDiskProvider>(ImDiskContext{runner, drives, platform::env_text("PATH")});
  }
  return std::make_unique<TmpfsFolderProvider>(install_root);
}

}  // namespace kv
