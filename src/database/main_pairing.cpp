/*
 * Pairs a main till with a standby, and later works out the database's replication settings from
 * what the pairing stored. pair_standby runs the whole pairing: installation id, certificates,
 * signed pairing file, database accounts and finally the stored state. main_replication_for reads
 * that state back, renews certificates for the address the till has now, and returns nothing when
 * the database has to start without its standby. The two meet only through files in the
 * replication folder, and both call ensure_tls_material, which keeps usable certificates and makes
 * the others again.
 */
#include "database/main_pairing.h"

#include <map>
#include <system_error>
#include <thread>

#include "database/mariadb_commands.h"
#include "database/pair_state.h"
#include "foundation/child_processes.h"
#include "foundation/server_log.h"
#include "foundation/settings.h"
#include "platform/net.h"
#include "platform/private_dir.h"
#include "platform/secure_memory.h"
#include "platform/system.h"
#include "foundation/text_util.h"

namespace kv {

namespace fs = std::filesystem;

namespace replication_files {
Path installation_id(const Path& root) { return layout::replication_dir(root) / "installation_id"; }
Path ca_cert(const Path& root) { return layout::replication_dir(root) / "ca.pem"; }
Path ca_key(const Path& root) { return layout::replication_dir(root) / "ca-key.pem"; }
Path server_cert(const Path& root) { return layout::replication_dir(root) / "server.pem"; }
Path server_key(const Path& root) { return layout::replication_dir(root) / "server-key.pem"; }
Path main_state(const Path& root) { return layout::replication_dir(root) / "main.state"; }
}  // namespace replication_files

namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(platform::wall_now().time_since_epoch()).count();
}

// The MariaDB tools accept --no-defaults only as the first argument, so further options have to be
// appended after these. The password is not among them; callers hand it over in the child's
// environment.
std::vector<std::string> root_tool_args(std::uint16_t port) {
  return {"--no-defaults", "--host=127.0.0.1", "--user=root", "--port=" + std::to_string(port),
          "--connect-timeout=10"};
}

// Meant for a run already known to have failed: either it could not be made and its own error is
// the text, or it ended badly and the result reads like "exit code 1: ERROR ...", without the line
// end the tool printed.
std::string tool_failure(const std::expected<RunOutput, std::string>& r) {
  if (!r) return r.error();
  std::string err = r->err;
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
  return "exit code " + std::to_string(r->exit_code) + (err.empty() ? std::string() : ": " + err);
}

}  // namespace

bool address_is_local_in(std::string_view address, const std::vector<platform::Ipv4Interface>& interfaces) {
  const auto want = platform::parse_ipv4(address);
  if (!want) return false;
  for (const auto& i : interfaces) {
    if (!i.up) continue;
    if (i.addr == *want) return true;
    // Every address of the loopback interface's network is this machine's.
    if (i.loopback && (i.addr.value & i.netmask.value) == (want->value & i.netmask.value)) return true;
  }
  return false;
}

// The paired address wins as long as the till still has it, so a second network card does not move
// the service. Otherwise the first usable address in list order is taken; nullopt means there is
// none.
std::optional<std::string> address_to_serve(std::string_view paired_address,
                                            const std::vector<platform::Ipv4Interface>& interfaces) {
  if (address_is_local_in(paired_address, interfaces)) return std::string(paired_address);
  for (const auto& i : interfaces) {
    if (!i.up || i.loopback) continue;
    const std::string text = platform::format_ipv4(i.addr);
    if (text == "0.0.0.0" || text.starts_with("127.") || text.starts_with("169.254.")) continue;
    return text;
  }
  return std::nullopt;
}

// parse_main_state looks up exactly these four names; renaming one here alone would make every
// newly stored pairing read as damaged.
std::string main_state_text(const MainPairingState& s) {
  return "# The standby paired with this main till (written by --pair-standby).\n"
         "serial = " + std::to_string(s.serial) + "\naccount = " + s.account + "\nstandby_address = " +
         s.standby_address + "\nlan_address = " + s.lan_address + "\n";
}

// All or nothing: one missing or malformed value rejects the whole state, so callers never work
// with half a pairing. Serial 0 is rejected because pair_standby counts from 1. Names other than
// the four are ignored.
std::optional<MainPairingState> parse_main_state(std::string_view text) {
  const ParsedSettings parsed = parse_settings_text(text);
  auto get = [&](const char* n) -> std::optional<std::string> {
    auto it = parsed.values.find(n);
    if (it == parsed.values.end()) return std::nullopt;
    return it->second;
  };
  MainPairingState s;
  const auto serial = get("serial");
  const auto account = get("account");
  const auto standby = get("standby_address");
  const auto lan = get("lan_address");
  if (!serial || !account || !standby || !lan) return std::nullopt;
  const auto n = plain_decimal(*serial);
  if (!n || *n == 0 || !is_replication_account_name(*account) || !is_plain_ipv4(*standby) || !is_plain_ipv4(*lan))
    return std::nullopt;
  return MainPairingState{*n, *account, *standby, *lan};
}

// True means the certificate has to be made again. Besides being readable, it must come from the
// current authority, fit its key, not be an authority itself, have enough time left and name the
// address being served.
bool server_certificate_stale(const std::optional<platform::CertificateFacts>& facts, bool issued_by_authority,
                              bool key_matches, std::string_view address, std::int64_t now) {
  if (!facts || !issued_by_authority || !key_matches || facts->is_ca) return true;
  // Counted in seconds. An expired certificate gives a negative difference and so falls under the
  // limit too.
  if (facts->not_after - now < kServerCertificateRenewSeconds) return true;
  for (const auto& ip : facts->ip_addresses)
    if (ip == address) return false;
  return true;
}

// When lan_is_local is false the result is still filled in, only without a LAN address; a missing
// state, another role or an invalid id gives no replication at all.
std::optional<MainReplication> main_replication_from(const std::optional<MainPairingState>& state,
                                                     std::string_view installation_id,
                                                     const StandbySettings& settings, bool lan_is_local,
                                                     const Path& root) {
  if (!state || settings.role != TillRole::main || !is_installation_id(installation_id)) return std::nullopt;
  MainReplication r;
  r.server_id = server_id_for(installation_id);
  if (lan_is_local) r.lan_address = state->lan_address;
  r.semisync_timeout = settings.semisync_timeout;
  r.binlog_expire_days = settings.binlog_expire_days;
  // These paths are handed to the server, so they must not depend on the current directory. If the
  // absolute form cannot be found, the path is kept as given, only normalized.
  auto absolute = [](const Path& p) {
    std::error_code ec;
    Path a = fs::absolute(p, ec);
    return (ec ? p : a).lexically_normal();
  };
  r.ca_cert = absolute(replication_files::ca_cert(root));
  r.server_cert = absolute(replication_files::server_cert(root));
  r.server_key = absolute(replication_files::server_key(root));
  return r;
}

// A missing state file is the normal case of a till that was never paired and stays silent; a file
// that does not parse gets a warning, whatever the till's role.
std::optional<MainReplication> main_replication_for(const Path& root, const StandbySettings& settings) {
  const auto state_text = read_text_if_present(replication_files::main_state(root));
  if (!state_text) return std::nullopt;
  const auto state = parse_main_state(*state_text);
  if (!state) {
    append_server_warning(root, "[replication] WARNING: " + replication_files::main_state(root).string() +
                                    " is damaged; the database starts without its standby");
    return std::nullopt;
  }
  auto id = read_text_if_present(replication_files::installation_id(root));
  std::string id_text = id ? *id : std::string();
  while (!id_text.empty() && (id_text.back() == '\n' || id_text.back() == '\r')) id_text.pop_back();
  // Tested before any certificate work, so a till that is not a main leaves its certificates
  // untouched.
  if (settings.role != TillRole::main) return std::nullopt;
  // The server refuses to start at all when a certificate or key named on
  // its command line is missing or broken: what is missing is made again,
  // and when that fails the database starts without its standby.
  MainPairingState serving = *state;
  const auto address = address_to_serve(state->lan_address, platform::list_ipv4_interfaces());
  if (address && *address != state->lan_address) {
    serving.lan_address = *address;
    append_server_log(root, "[replication] this till's address is now " + *address + " (paired at " +
                                state->lan_address + "): its database serves the standby there, with a "
                                "certificate naming it, and the standby follows the main's beacon there");
  }
  // With no usable address at all, serving still holds the paired one, so the certificate goes on
  // naming that.
  if (auto tls = ensure_tls_material(root, serving.lan_address); !tls) {
    append_server_warning(root, "[replication] WARNING: the certificates for the standby cannot be prepared (" +
                                    tls.error() + "); the database starts without its standby");
    return std::nullopt;
  }
  if (!address)
    append_server_warning(root, "[replication] WARNING: " + state->lan_address +
                                    " is no longer this till's address and it has no other LAN address; the "
                                    "standby cannot reach the database until it has one");
  // Having no address does not switch replication off: the settings are returned with the LAN
  // address unset.
  return main_replication_from(serving, id_text, settings, address.has_value(), root);
}

// An existing file with unexpected content is an error and is not overwritten: the server id is
// derived from this id, so a silent replacement would give the database another identity.
std::expected<std::string, std::string> ensure_installation_id(const Path& root) {
  if (auto made = platform::ensure_private_dir(layout::replication_dir(root)); !made) return std::unexpected(made.error());
  const Path file = replication_files::installation_id(root);
  if (auto text = read_text_if_present(file)) {
    std::string id = *text;
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    if (is_installation_id(id)) return id;
    return std::unexpected(file.string() + " does not hold an installation id");
  }
  auto bytes = platform::secure_random_bytes(16);
  if (!bytes) return std::unexpected(bytes.error());
  // 16 random bytes become 32 hex digits. The line end added when storing is cut off again by the
  // reading branch above.
  const std::string id = hex_of(*bytes);
  if (auto w = platform::replace_file_atomically(file, id + "\n", true); !w) return std::unexpected(w.error());
  return id;
}

// Makes only what is missing or unusable, so repeated calls keep a good authority and with it the
// trust of a paired standby. The authority is settled first, because the server certificate is
// judged against it.
std::expected<void, std::string> ensure_tls_material(const Path& root, std::string_view lan_address) {
  if (!platform::tls_material_available()) return std::unexpected(platform::make_certificate_authority("", 0).error());
  if (auto made = platform::ensure_private_dir(layout::replication_dir(root)); !made) return std::unexpected(made.error());
  platform::TlsIdentity ca;
  auto ca_cert = read_text_if_present(replication_files::ca_cert(root));
  auto ca_key = read_text_if_present(replication_files::ca_key(root));
  const bool ca_usable = ca_cert && ca_key && platform::key_matches_certificate(*ca_key, *ca_cert) &&
                         platform::certificate_facts(*ca_cert).value_or(platform::CertificateFacts{}).is_ca;
  if (ca_usable) {
    ca = {std::move(*ca_cert), std::move(*ca_key)};
  } else {
    // Logged only when something was there before; the first authority is made without a message.
    if (ca_cert || ca_key)
      append_server_log(root, "[replication] the private authority was incomplete or damaged; a new one is made "
                              "(a paired standby must be paired again)");
    auto made = platform::make_certificate_authority("Kestavion main till authority", kAuthorityDays);
    if (!made) return std::unexpected(made.error());
    ca = std::move(*made);
    // Key and certificate cannot be replaced in one step. If only one of them gets written, the
    // next call finds that they do not match and makes a new authority.
    if (auto w = platform::replace_file_atomically(replication_files::ca_key(root), ca.key_pem, true); !w)
      return std::unexpected(w.error());
    if (auto w = platform::replace_file_atomically(replication_files::ca_cert(root), ca.cert_pem, true); !w)
      return std::unexpected(w.error());
  }
  auto server_cert = read_text_if_present(replication_files::server_cert(root));
  auto server_key = read_text_if_present(replication_files::server_key(root));
  // The first two tests protect the dereferences that follow. A newly made authority needs no case
  // of its own: the old server certificate was not issued by it and is therefore stale.
  const bool stale =
      !server_cert || !server_key ||
      server_certificate_stale(platform::certificate_facts(*server_cert),
                               platform::certificate_issued_by(*server_cert, ca.cert_pem),
                               platform::key_matches_certificate(*server_key, *server_cert), lan_address, unix_now());
  if (server_key) platform::secure_wipe(*server_key);
  if (stale) {
    auto made = platform::make_server_certificate(ca, "Kestavion main till " + std::string(lan_address), lan_address,
                                                  kServerCertificateDays);
    // Wiped before the result is looked at, so that the failure return below does not leave the
    // authority's key in memory.
    platform::secure_wipe(ca.key_pem);
    if (!made) return std::unexpected(made.error());
    auto wk = platform::replace_file_atomically(replication_files::server_key(root), made->key_pem, true);
    platform::secure_wipe(made->key_pem);
    if (!wk) return std::unexpected(wk.error());
    if (auto w = platform::replace_file_atomically(replication_files::server_cert(root), made->cert_pem, true); !w)
      return std::unexpected(w.error());
  }
  // Needed for the path that kept the server certificate; after a renewal the key has been wiped
  // already.
  platform::secure_wipe(ca.key_pem);
  return {};
}

std::string pair_error_message(const PairError& e) {
  switch (e.kind) {
    case PairFailure::bad_address:
      return "Cannot pair a standby: " + e.detail;
    case PairFailure::no_certificates:
      return "Cannot pair a standby: the main till's certificates cannot be made (" + e.detail + ")";
    case PairFailure::no_random:
      return "Cannot pair a standby: no random bytes for the replication password (" + e.detail + ")";
    case PairFailure::file_not_written:
      return "Cannot write the pairing file: " + e.detail;
    case PairFailure::account_failed:
      return "Cannot make the replication account in the database: " + e.detail +
             ". Nothing was changed; the pairing file was not kept.";
    case PairFailure::state_not_stored:
      return "Cannot store the pairing in the installation: " + e.detail;
  }
  return e.detail;
}

// The pairing file is written before the accounts are made and removed again when making them
// fails. The stored state follows last, so a pairing that fails earlier leaves the previous
// main.state, and the serial in it, as they were.
std::expected<PairDone, PairError> pair_standby(const PairRequest& rq) {
  if (!is_plain_ipv4(rq.lan_address))
    return std::unexpected(PairError{PairFailure::bad_address, "this till has no usable LAN address"});
  if (!is_plain_ipv4(rq.standby_address))
    return std::unexpected(PairError{PairFailure::bad_address,
                                     "the standby's address is not an IPv4 address (like 192.168.1.20)"});
  auto id = ensure_installation_id(rq.root);
  if (!id) return std::unexpected(PairError{PairFailure::no_certificates, id.error()});
  if (auto tls = ensure_tls_material(rq.root, rq.lan_address); !tls)
    return std::unexpected(PairError{PairFailure::no_certificates, tls.error()});

  // The pairing's key and generation: made with the first pairing, kept by
  // every later one (also on a promoted standby that pairs a standby of its own).
  std::optional<PairState> existing;
  if (auto loaded = load_pair_state(rq.root)) {
    existing = std::move(*loaded);
  } else if (loaded.error() != PairStateProblem::missing) {
    return std::unexpected(PairError{PairFailure::state_not_stored,
                                     replication_files::pair_state(rq.root).string() + " cannot be read or is damaged"});
  }
  std::string new_key;
  if (!existing) {
    auto bytes = platform::secure_random_bytes(32);
    if (!bytes) return std::unexpected(PairError{PairFailure::no_random, bytes.error()});
    new_key = hex_of(*bytes);
    platform::secure_wipe(*bytes);
  }
  PairState pair = pair_state_for_pairing(existing, *id, new_key);
  platform::secure_wipe(new_key);
  // The key has to live until store_pair_state near the end, with many returns in between, so its
  // wiping is tied to the scope. The copy in the pairing file's data is wiped earlier, once the
  // text is built.
  platform::WipeOnExit wipe_key{&pair.pair_key};

  // One more than the stored pairing, or 1 when there is no readable one. A stored serial of 3
  // gives 4, and with it the accounts kv_standby_4 and kv_clone_4.
  std::uint64_t serial = 1;
  if (auto text = read_text_if_present(replication_files::main_state(rq.root)))
    if (auto old = parse_main_state(*text)) serial = old->serial + 1;

  PairingFile file;
  file.installation_id = *id;
  file.pairing = pair.pairing;
  file.generation = pair.generation;
  file.pair_key = pair.pair_key;
  file.serial = serial;
  file.main_address = rq.lan_address;
  file.replication_port = rq.db_port;
  file.account = "kv_standby_" + std::to_string(serial);
  std::string password = generate_password();
  if (password.empty()) return std::unexpected(PairError{PairFailure::no_random, "the system gave no random bytes"});
  // Longer than the root password: it crosses the LAN.
  password += generate_password();
  file.password = password;
  file.clone_account = "kv_clone_" + std::to_string(serial);
  std::string clone_password = generate_password() + generate_password();
  // The joined length is tested instead of each half: a half that came back empty makes the whole
  // shorter.
  if (clone_password.size() < 32) {
    platform::secure_wipe(password);
    return std::unexpected(PairError{PairFailure::no_random, "the system gave no random bytes"});
  }
  file.clone_password = clone_password;
  auto ca_cert = read_text_if_present(replication_files::ca_cert(rq.root));
  auto ca_key = read_text_if_present(replication_files::ca_key(rq.root));
  if (!ca_cert || !ca_key)
    return std::unexpected(PairError{PairFailure::no_certificates, "the private authority cannot be read"});
  file.ca_cert_pem = *ca_cert;
  const std::string body = pairing_body_text(file);
  // The signature covers the body, which includes the authority's certificate; a reader of the
  // file can check it with the public key in that certificate.
  auto signature = platform::sign_with_key(*ca_key, body);
  platform::secure_wipe(*ca_key);
  if (!signature) return std::unexpected(PairError{PairFailure::no_certificates, signature.error()});
  std::string text = pairing_file_text(file, *signature);
  // Not before this point: both the signed body and the final text are built from these fields.
  platform::secure_wipe(file.password);
  platform::secure_wipe(file.clone_password);
  platform::secure_wipe(file.pair_key);
  auto written = platform::replace_file_atomically(rq.out, text, true);
  platform::secure_wipe(text);
  if (!written) {
    platform::secure_wipe(password);
    platform::secure_wipe(clone_password);
    return std::unexpected(PairError{PairFailure::file_not_written, rq.out.string() + ": " + written.error()});
  }
  // A failed removal is ignored on purpose, so that the caller gets the database error that led
  // here.
  auto remove_file = [&] {
    std::error_code ec;
    fs::remove(rq.out, ec);
  };

  // The accounts of earlier pairings go; the new one is made.
  RunOptions list;
  list.env_add = password_env(rq.root_password);
  std::vector<std::string> list_args = root_tool_args(rq.db_port);
  // -N leaves out the column names and -B prints plain tab-separated rows, so
  // earlier_accounts_from gets nothing but data.
  for (const char* a : {"-N", "-B", "-e"}) list_args.emplace_back(a);
  list_args.push_back(earlier_accounts_query());
  auto listed = run_hidden(rq.client, list_args, list);
  if (!listed || listed->exit_code != 0) {
    platform::secure_wipe(password);
    platform::secure_wipe(clone_password);
    remove_file();
    return std::unexpected(PairError{PairFailure::account_failed, tool_failure(listed)});
  }
  auto sql = replication_account_sql(file.account, rq.standby_address, password, earlier_accounts_from(listed->out));
  platform::secure_wipe(password);
  auto clone_sql = clone_account_sql(file.clone_account, rq.standby_address, clone_password, kSchemaDatabase);
  platform::secure_wipe(clone_password);
  // A failure of the clone account's statements is moved into sql, so one error path below serves
  // both accounts.
  if (sql && !clone_sql) sql = std::unexpected(clone_sql.error());
  // Both accounts are made by a single client run, which needs their statements in one text.
  if (sql) {
    *sql += *clone_sql;
    platform::secure_wipe(*clone_sql);
  }
  if (!sql) {
    remove_file();
    return std::unexpected(PairError{PairFailure::account_failed, sql.error()});
  }
  RunOptions make;
  make.env_add = password_env(rq.root_password);
  // The statements contain both new passwords, so they go in through standard input; as arguments
  // they could be seen in the system's process list.
  make.stdin_bytes = std::move(*sql);
  platform::secure_wipe(*sql);
  auto made = run_hidden(rq.client, root_tool_args(rq.db_port), make);
  platform::secure_wipe(*make.stdin_bytes);
  if (!made || made->exit_code != 0) {
    remove_file();
    return std::unexpected(PairError{PairFailure::account_failed, tool_failure(made)});
  }

  // The pairing's key and generation are stored before main.state. If either write fails,
  // main.state still holds the older serial, and the next attempt arrives at this same number
  // again.
  if (auto w = store_pair_state(rq.root, pair); !w)
    return std::unexpected(PairError{PairFailure::state_not_stored, w.error()});
  const MainPairingState state{serial, file.account, rq.standby_address, rq.lan_address};
  if (auto w = platform::replace_file_atomically(replication_files::main_state(rq.root), main_state_text(state), true);
      !w)
    return std::unexpected(PairError{PairFailure::state_not_stored, w.error()});
  append_server_log(rq.root, "[replication] paired a standby at " + rq.standby_address + " (pairing " +
                                 std::to_string(serial) + ", account " + file.account + ")");
  return PairDone{serial, file.account};
}

}  // namespace kv
