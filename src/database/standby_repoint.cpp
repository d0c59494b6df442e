#include "database/standby_repoint.h"

#include <filesystem>
#include <thread>

#include "database/main_pairing.h"
#include "database/mariadb_commands.h"
#include "database/mariadb_stop.h"
#include "database/pair_state.h"
#include "database/relay_drain.h"
#include "database/replication.h"
#include "foundation/child_processes.h"
#include "foundation/server_log.h"
#include "foundation/standby_settings.h"
#include "platform/secure_memory.h"
#include "platform/system.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

std::unexpected<JoinError> fail(JoinFailure kind, std::string detail = {}) {
  return std::unexpected(JoinError{kind, {}, std::move(detail)});
}

std::string first_line_of(std::string_view text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
  std::string line(text.substr(0, text.find('\n')));
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

std::string without_line_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The link's own settings as the server keeps them (host, account, its
// password, TLS): put back as they were when the re-point fails.
Path master_info_file(const Path& root) { return layout::data_dir(root) / "master.info"; }

}  // namespace

StandbyFileFit standby_file_fit(bool is_standby, const std::optional<StandbyState>& linked,
                                const std::optional<std::string>& pairing,
                                const std::optional<std::string>& pinned_ca_pem, const PairingFile& file) {
  if (!is_standby || !linked) return StandbyFileFit::not_linked;
  if (linked->main_installation_id != file.installation_id) return StandbyFileFit::other_main;
  if (pairing && *pairing != file.pairing) return StandbyFileFit::other_main;
  if (!pinned_ca_pem || *pinned_ca_pem != file.ca_cert_pem) return StandbyFileFit::other_authority;
  return StandbyFileFit::same_main;
}

std::expected<void, JoinError> check_replication_login(const Path& client, const PairingFile& f, const Path& ca) {
  RunOptions o;
  o.env_add = password_env(f.password);
  auto r = run_hidden(client,
                      {"--no-defaults", "--host=" + f.main_address, "--port=" + std::to_string(f.replication_port),
                       "--user=" + f.account, "--ssl-ca=" + ca.string(), "--ssl-verify-server-cert",
                       "--connect-timeout=10", "-N", "-B", "-e", "SELECT 1"},
                      o);
  platform::secure_wipe(o.env_add[0].second);
  if (!r) return fail(JoinFailure::no_tools, client.string() + ": " + r.error());
  if (r->exit_code == 0) return {};
  const std::string why = first_line_of(r->err);
  const unsigned n = mariadb_error_number(why);
  const JoinFailure kind = n == 0 ? JoinFailure::main_unreachable : join_failure_of_main_error(n);
  return fail(kind == JoinFailure::clone_failed ? JoinFailure::main_unreachable : kind,
              why.empty() ? "the main did not log the account in" : why);
}

std::expected<JoinDone, JoinError> repoint_standby(const Installation& inst, const PairingFile& file,
                                                   const JoinOptions& options) {
  const Path& root = inst.root;
  const auto client = find_mariadb_tool(root, ToolKind::client);
  if (!client) return fail(JoinFailure::no_tools, "no MariaDB client in " + layout::mariadb_bin(root).string());
  const Path state_file = replication_files::standby_state(root);
  const auto state_text = read_text_if_present(state_file);
  const auto linked = state_text ? parse_standby_state(*state_text) : std::nullopt;
  const auto own = read_text_if_present(replication_files::installation_id(root));
  const std::string own_id = own ? without_line_end(*own) : std::string();
  if (!linked || !is_installation_id(own_id))
    return fail(JoinFailure::not_stored, state_file.string() + " or this till's installation id cannot be read");
  std::error_code ec;
  const Path ca = fs::absolute(replication_files::main_ca_cert(root), ec).lexically_normal();

  // The new account first: a main that does not log it in changes nothing.
  if (auto login = check_replication_login(*client, file, ca); !login) {
    append_server_log(root, "[replication] following the main's new pairing FAILED: " +
                                join_error_message(login.error()));
    return std::unexpected(login.error());
  }

  // The link's settings as the stopped server left them.
  std::optional<std::string> link_before = read_text_if_present(master_info_file(root));
  platform::WipeOnExit wipe_link(link_before);
  if (!link_before)
    return fail(JoinFailure::replication_failed, "this till's database holds no replication link");

  const StandbySettings roles = standby_settings_from(inst.settings.values, std::thread::hardware_concurrency());
  StartOptions start = options.start;
  start.standby = StandbyReplication{standby_server_id(own_id, file.installation_id), roles.binlog_expire_days, true};
  auto db = start_mariadb(inst, start);
  if (!db)
    return fail(db.error().kind == DatabaseStartFailure::cancelled ? JoinFailure::cancelled
                                                                    : JoinFailure::database_failed,
                db.error().message());
  const std::uint16_t port = db->port;
  auto stop_server = [&] { (void)stop_mariadb(inst, port, db->child, options.stop_wait); };

  const Path pair_file = replication_files::pair_state(root);
  std::optional<std::string> pair_before = read_text_if_present(pair_file);
  platform::WipeOnExit wipe_pair(pair_before);
  bool relinked = false;
  auto give_up = [&](JoinError e) -> std::unexpected<JoinError> {
    if (relinked) (void)local_root_script(*client, inst, port, "STOP SLAVE;\n");
    stop_server();
    std::error_code rec;
    if (relinked) (void)platform::replace_file_atomically(master_info_file(root), *link_before, true);
    (void)platform::replace_file_atomically(state_file, *state_text, true);
    if (pair_before) (void)platform::replace_file_atomically(pair_file, *pair_before, true);
    else fs::remove(pair_file, rec);
    append_server_log(root, "[replication] following the main's new pairing FAILED: " + join_error_message(e));
    return std::unexpected(std::move(e));
  };

  // What was received but not applied is applied before the link changes
  // (a changed link starts from the applied position).
  DrainOptions drain;
  drain.cancel = options.start.cancel;
  auto drained = drain_relay_log(inst, port, drain);
  if (!drained)
    return give_up({drained.error().kind == DrainFailure::cancelled ? JoinFailure::cancelled
                                                                    : JoinFailure::replication_failed,
                    {}, "what the relay log holds could not be applied: " + drained.error().detail});
  if (drained->applied_any)
    append_server_log(root, "[replication] applied what the relay log held beyond position " +
                                (drained->from.empty() ? std::string("(none)") : drained->from) + " (now " +
                                drained->to + ") before following the main's new pairing");
  if (!drained->had_link)
    return give_up({JoinFailure::replication_failed, {}, "this till's database holds no replication link"});

  ChangeMasterRequest cm = link_request(file, ca);
  auto sql = relink_master_sql(cm);
  platform::secure_wipe(cm.password);
  if (!sql) return give_up({JoinFailure::replication_failed, {}, sql.error()});
  relinked = true;
  if (auto r = local_root_script(*client, inst, port, std::move(*sql)); !r)
    return give_up({JoinFailure::replication_failed, {}, r.error()});
  if (auto running = await_replica_running(*client, inst, port, options); !running) return give_up(running.error());
  auto position = local_root_query(*client, inst, port, "SELECT @@gtid_slave_pos");
  if (!position) return give_up({JoinFailure::database_failed, {}, position.error()});

  const StandbyState state{file.installation_id, file.serial, file.main_address, file.replication_port, file.account};
  if (auto w = platform::replace_file_atomically(state_file, standby_state_text(state), true); !w)
    return give_up({JoinFailure::not_stored, {}, w.error()});
  {
    PairState pair{file.pairing, file.pair_key, file.generation, std::nullopt};
    auto w = store_pair_state(root, pair);
    platform::secure_wipe(pair.pair_key);
    if (!w) return give_up({JoinFailure::not_stored, {}, w.error()});
  }
  const std::string at = without_line_end(*position);
  append_server_log(root, "[replication] following the main till at " + file.main_address + ":" +
                              std::to_string(file.replication_port) + " with its new pairing (pairing " +
                              std::to_string(file.serial) + ", was " + std::to_string(linked->serial) +
                              "), from position " + (at.empty() ? std::string("(none)") : at) +
                              "; nothing was copied");
  stop_server();
  return JoinDone{file.main_address, file.replication_port, file.serial, at, std::nullopt, std::nullopt, true};
}

}  // namespace kv
