// The main till's pairing with a standby: its installation id, its private
// authority and the database's certificate, the pairing state, and the
// pairing itself (--pair-standby): a new replication account, the pairing
// file, the state that makes the next production start a replicating main.
//
// Everything lives in the installation's owner-only folder "replication":
//   installation_id    32 hex digits, made once
//   ca.pem, ca-key.pem the private authority (made once; the standby pins it)
//   server.pem, server-key.pem  the database's certificate for the LAN address
//   main.state         the current pairing (see MainPairingState)
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "database/pairing_file.h"
#include "database/replication.h"
#include "foundation/install_layout.h"
#include "foundation/standby_settings.h"
#include "platform/net.h"
#include "platform/tls_material.h"

namespace kv {

namespace replication_files {
Path installation_id(const Path& root);
Path ca_cert(const Path& root);
Path ca_key(const Path& root);
Path server_cert(const Path& root);
Path server_key(const Path& root);
Path main_state(const Path& root);
}  // namespace replication_files

inline constexpr int kAuthorityDays = 20 * 365;
inline constexpr int kServerCertificateDays = 5 * 365;
// A server certificate this close to its end is made again.
inline constexpr std::int64_t kServerCertificateRenewSeconds = 30LL * 86400;

// The pairing the main keeps: "name = value" lines.
struct MainPairingState {
  std::uint64_t serial = 0;
  std::string account;
  std::string standby_address;
  std::string lan_address;  // the main's address the pairing file names
};
std::string main_state_text(const MainPairingState& state);
// nullopt when a value is missing or not of its form.
std::optional<MainPairingState> parse_main_state(std::string_view text);

// Whether the database's certificate must be made (again): missing, not of
// the authority, not for its key, not naming `address`, or near its end.
bool server_certificate_stale(const std::optional<platform::CertificateFacts>& facts, bool issued_by_authority,
                              bool key_matches, std::string_view address, std::int64_t now);

// Whether the address is one of this machine's: an up interface's own
// address, or any address of the loopback interface's network.
bool address_is_local_in(std::string_view address, const std::vector<platform::Ipv4Interface>& interfaces);

// The address a paired main's database serves its standby on: the one it
// was paired at while it is still this machine's; otherwise (the till moved
// to another address) the first up, non-loopback interface's address that is
// neither link-local nor 0.0.0.0 (the standby finds the main there by its
// beacon); none when the machine has no such address.
std::optional<std::string> address_to_serve(std::string_view paired_address,
                                            const std::vector<platform::Ipv4Interface>& interfaces);

// The production server's replication facts while a standby is paired: none
// without a state. The LAN address is listened on only while it is one of
// this machine's (`address_is_local`): a server never fails to start because
// the till's address changed; it then keeps its binary log and semi-sync
// settings on the loopback address alone.
std::optional<MainReplication> main_replication_from(const std::optional<MainPairingState>& state,
                                                     std::string_view installation_id,
                                                     const StandbySettings& settings, bool address_is_local,
                                                     const Path& root);
// The same from the installation's files, for a main (a standby's role gives
// none), on the address address_to_serve picks. A certificate that is
// missing, broken, near its end or not naming that address is made again
// first under the same authority (ensure_tls_material), so a standby that
// follows the main to its new address still verifies it; when that cannot be
// done, none.
std::optional<MainReplication> main_replication_for(const Path& root, const StandbySettings& settings);

// Makes the installation id, or reads it.
std::expected<std::string, std::string> ensure_installation_id(const Path& root);
// Makes the authority when missing and the database's certificate when stale.
std::expected<void, std::string> ensure_tls_material(const Path& root, std::string_view lan_address);

struct PairRequest {
  Path root;
  std::uint16_t db_port = 0;
  std::string root_password;  // secret
  Path client;                // the MariaDB client program
  std::string lan_address;    // the main's LAN address
  std::string standby_address;
  Path out;  // the pairing file to write
};
enum class PairFailure {
  bad_address,       // the main's or the standby's address is not an IPv4 address
  no_certificates,   // the authority or the certificate could not be made or stored
  no_random,         // no random bytes for the password
  file_not_written,  // OUT could not be written
  account_failed,    // the SQL run failed
  state_not_stored,  // the pairing state could not be written
};
struct PairError {
  PairFailure kind = PairFailure::account_failed;
  std::string detail;  // never a password
};
std::string pair_error_message(const PairError& e);
struct PairDone {
  std::uint64_t serial = 0;
  std::string account;
};
// Pairs a standby with the running server at db_port: the pairing file is
// written first (owner-only, atomically), then the account is made (the
// accounts of earlier pairings dropped), then the state stored. A failure
// after the file was written removes it again.
std::expected<PairDone, PairError> pair_standby(const PairRequest& request);

}  // namespace kv
