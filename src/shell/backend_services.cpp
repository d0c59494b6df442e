/*
 * Fills a StartupServices with functions that forward to the real database, PHP, discovery,
 * warm-up and health monitor code. Nothing is started here; each service starts when the holder of
 * the struct calls its function.
 */
#include "shell/backend_services.h"

#include "appserver/php_launcher.h"
#include "database/mariadb_lifecycle.h"
#include "database/schema.h"
#include "discovery/broadcaster.h"
#include "discovery/identity.h"
#include "supervision/warmup.h"

namespace kv {

StartupServices default_startup_services(const HealthTimings& health) {
  StartupServices s;
  s.launchers.start_database = [](const Path& root) -> std::expected<StartedDatabase, std::string> {
    auto db = start_mariadb(root);
    // The launcher's error text is passed on unchanged.
    if (!db) return std::unexpected(db.error());
    return StartedDatabase{std::move(db->child), db->port};
  };
  s.launchers.start_php = [](const Path& root, std::uint16_t php_port,
                             std::uint16_t db_port) -> std::expected<ChildProcess, std::string> {
    return start_php_with_retries(root, php_port, db_port);
  };
  s.init_database = [](const Path& root, std::uint16_t db_port) { return init_database(root, db_port); };
  s.start_discovery = [](std::uint16_t php_port) {
    start_discovery(discovery_name(), discovery_id(), kProductVersion, php_port);
  };
  s.start_warmup = [](const Path& root, std::uint16_t php_port) { start_opcache_warmup(root, php_port); };
  // The monitor gets its own copy of the launchers, so both must be set before this line or it
  // would copy empty functions. The timings are copied too, because `health` may refer to a
  // temporary that is gone when the monitor starts.
  s.start_health_monitor = [launchers = s.launchers, health](const Path& root, ServerStateHolder state,
                                                     std::uint16_t php_port, std::uint16_t db_port) {
    start_health_monitor(root, std::move(state), php_port, db_port, launchers, health);
  };
  return s;
}

}  // namespace kv
