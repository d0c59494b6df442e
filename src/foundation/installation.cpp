/*
 * Gathers the facts of one start into a single value: the root, the settings and the MariaDB tools
 * found below that root.
 */
#include "foundation/installation.h"

namespace kv {

MariadbTools locate_mariadb_tools(const Path& install_root) {
  return MariadbTools{find_mariadb_tool(install_root, ToolKind::server),
                      find_mariadb_tool(install_root, ToolKind::client),
                      find_mariadb_tool(install_root, ToolKind::admin),
                      find_mariadb_tool(install_root, ToolKind::installer)};
}

const std::optional<Path>& Installation::tool(ToolKind kind) const {
  switch (kind) {
    case ToolKind::server:
      return tools.server;
    case ToolKind::client:
      return tools.client;
    case ToolKind::admin:
      return tools.admin;
    case ToolKind::installer:
      break;
  }
  return tools.installer;
}

Installation make_installation(Path install_root, InstallSettings settings) {
  // The lookup must come before the return, since moving install_root first would leave nothing
  // dependable to search.
  MariadbTools tools = locate_mariadb_tools(install_root);
  return Installation{std::move(install_root), std::move(settings), std::move(tools)};
}

}  // namespace kv
