// One start's view of the installation, made once and passed down as data:
// the Install root, the settings as read at the start, and where the
// MariaDB tools are. Nothing below re-reads the settings or re-locates the
// tools from the root path.
#pragma once

#include <optional>

#include "foundation/child_processes.h"
#include "foundation/install_layout.h"
#include "foundation/settings.h"

namespace kv {

struct MariadbTools {
  std::optional<Path> server;
  std::optional<Path> client;
  std::optional<Path> admin;
  std::optional<Path> installer;
};
MariadbTools locate_mariadb_tools(const Path& install_root);

struct Installation {
  Path root;
  InstallSettings settings;
  MariadbTools tools;

  const std::string& root_password() const { return settings.db_root_password; }
  const std::optional<Path>& tool(ToolKind kind) const;
};

// The tools are looked up here, once.
Installation make_installation(Path install_root, InstallSettings settings);

}  // namespace kv
