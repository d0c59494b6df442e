#include "database/mariadb_stop.h"

#include "database/mariadb_commands.h"
#include "foundation/child_processes.h"

namespace kv {

bool ask_mariadb_to_stop(const Installation& inst, std::uint16_t port) {
  if (!inst.tools.admin) return false;
  RunOptions o;
  o.env_add = password_env(inst.root_password());
  (void)run_hidden(*inst.tools.admin, admin_shutdown_command(port), o);
  return true;
}

MariadbStop stop_mariadb(const Installation& inst, std::uint16_t port, platform::Process& server,
                         std::chrono::milliseconds grace) {
  MariadbStop out;
  out.asked = ask_mariadb_to_stop(inst, port);
  // A clean shutdown is never cut short; a quick one costs no more.
  out.end = end_child(server, out.asked ? grace : std::chrono::milliseconds(0));
  return out;
}

}  // namespace kv
