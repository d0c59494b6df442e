/*
 * Brings up the shop's tables in a running server by feeding script files to the MariaDB client,
 * and lets one test query decide whether they are there. init_database turns away a till without a
 * client and a joined standby first, then runs the optional preparing script, tests, and imports
 * only when the test fails. Script results count for little by themselves: success is reported
 * when the test query passes, whatever the scripts returned before it.
 */
#include "database/schema.h"

#include "database/standby_join.h"
#include "foundation/standby_settings.h"

#include <fstream>

#include "database/mariadb_commands.h"
#include "database/mariadb_messages.h"
#include "foundation/child_processes.h"
#include "foundation/server_log.h"
#include "foundation/settings.h"
#include "platform/system.h"

namespace kv {

namespace {

// Opens the file for reading, so a script that exists but is locked or denied is told apart from
// one that can be used.
bool readable(const Path& p) {
  std::ifstream f(p, std::ios::binary);
  return static_cast<bool>(f);
}

RunOptions quiet(const std::string& password) {
  RunOptions o;
  o.out = Stream::discard;
  o.err = Stream::discard;
  o.env_add = password_env(password);
  return o;
}

std::expected<RunOutput, std::string> run_script(const Path& client, const std::vector<std::string>& args,
                                                 const Path& script, const std::string& password) {
  RunOptions o = quiet(password);
  o.stdin_file = script;
  return run_hidden(client, args, o);
}

// True only when the client could be run and the test query ended with exit code 0; a server that
// does not answer therefore looks the same as missing tables.
bool initialised(const Path& client, std::uint16_t port, const std::string& password) {
  auto r = run_hidden(client, schema_test_command(port), quiet(password));
  return r && r->exit_code == 0;
}

}  // namespace

bool init_database(const Installation& inst, std::uint16_t port, const SchemaOptions& options) {
  const Path& root = inst.root;
  const auto& client = inst.tools.client;
  if (!client) {
    append_server_log(root, dbmsg::kNoClient);
    return false;
  }
  // A standby's database is the main till's copy: what the scripts would
  // make comes from the main, and anything they wrote here would only part
  // the copy from it.
  if (standby_settings_from(inst.settings.values, 1).role == TillRole::standby &&
      platform::path_present(replication_files::standby_state(root))) {
    append_server_log(root, "[replication] this till is a standby: its database is the main till's copy, the "
                            "schema scripts are not run");
    return true;
  }
  const std::string& password = inst.root_password();
  const Path scripts = layout::scripts_dir(root);
  const Path init = scripts / "m_init.dat";
  const Path core = scripts / "m_core.dat";
  const Path seed = scripts / "m_seed.dat";

  if (platform::path_present(init)) {
    append_server_log(root, dbmsg::kRunningInit);
    // The result is dropped on purpose: the test that follows decides, and a database that is
    // already in order needs nothing from this script.
    if (readable(init)) (void)run_script(*client, schema_prepare_command(port), init, password);
  }
  if (initialised(*client, port, password)) {
    append_server_log(root, dbmsg::kAlreadyInitialized);
    return true;
  }
  if (!platform::path_present(core)) {
    append_server_log(root, dbmsg::kNoCoreScript);
    return false;
  }
  // The pause lies between attempts, not after the last: with three attempts there are at most two
  // pauses.
  for (int n = 1; n <= dbmsg::kImportAttempts; ++n) {
    append_server_log(root, dbmsg::importing(n));
    console_out(dbmsg::echo_importing(n));
    bool ok = false;
    if (readable(core)) {
      auto r = run_script(*client, schema_import_command(port), core, password);
      if (!r)
        append_server_log(root, dbmsg::schema_exec_error(r.error()));
      else
        ok = r->exit_code == 0;
    }
    if (ok) {
      // The seed is optional and its result is ignored; a failed seed does not cause another
      // import as long as the test below passes.
      if (platform::path_present(seed) && readable(seed))
        (void)run_script(*client, schema_import_command(port), seed, password);
      if (initialised(*client, port, password)) {
        append_server_log(root, dbmsg::kImportVerified);
        return true;
      }
    }
    if (n < dbmsg::kImportAttempts) {
      append_server_log(root, dbmsg::kImportRetry);
      platform::sleep_for(options.retry_pause);
    }
  }
  append_server_log(root, dbmsg::kAllImportsFailed);
  return false;
}

}  // namespace kv
