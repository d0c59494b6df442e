// Where the Runtime app tree may live in memory only: the choice of RAM disk
// behind one small interface. On Windows an ImDisk drive; on POSIX systems a
// private folder (0700) on the user's tmpfs runtime directory
// ($XDG_RUNTIME_DIR, only when it is a memory file system).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "appserver/ramdisk.h"
#include "foundation/install_layout.h"

namespace kv {

struct RamDisk {
  std::string where;  // how the log names it: "M:" or the folder
  Path root;          // the Runtime app tree goes to root / "rt"
  std::optional<RamDiskAttachment> imdisk;
};
using RamDiskOutcome = std::variant<RamDisk, RamDiskNotAvailable, RamDiskFailed>;

class RamDiskProvider {
 public:
  virtual ~RamDiskProvider() = default;
  virtual RamDiskOutcome mount() = 0;
  // Keeps the disk (and whatever was written to it) for good.
  virtual void retain(const RamDisk& disk) = 0;
  // Undoes the mount and whatever it holds.
  virtual void release(const RamDisk& disk) = 0;
};

// ImDisk through the given runner and drives.
class ImDiskProvider final : public RamDiskProvider {
 public:
  explicit ImDiskProvider(ImDiskContext ctx) : ctx_(ctx) {}
  RamDiskOutcome mount() override;
  void retain(const RamDisk& disk) override;
  void release(const RamDisk& disk) override;

 private:
  ImDiskContext ctx_;
};

// A folder "kestavion-<16 hex digits naming the Install root>" in a tmpfs
// runtime directory. Not available without such a directory.
class TmpfsFolderProvider final : public RamDiskProvider {
 public:
  // `runtime_dir`: the candidate directory; nullopt reads $XDG_RUNTIME_DIR.
  explicit TmpfsFolderProvider(Path install_root, std::optional<Path> runtime_dir = std::nullopt);
  RamDiskOutcome mount() override;
  void retain(const RamDisk& disk) override;
  void release(const RamDisk& disk) override;

 private:
  Path install_root_;
  std::optional<Path> runtime_dir_;
};

// The folder name used below the runtime directory for one Install root.
std::string tmpfs_folder_name(const Path& install_root);

// The platform's provider for this installation.
std::unique_ptr<RamDiskProvider> default_ramdisk_provider(const Path& install_root);

}  // namespace kv
