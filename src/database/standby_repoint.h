// A standby given a new pairing file of the main it follows (the main paired
// again: its new replication account replaces the old one, which it
// dropped): the link is pointed at the new account without copying
// anything. The database, its applied position and the pinned authority
// stay; what the relay log holds beyond the applied position is applied
// first, as at every start, so nothing received is thrown away.
//
// The file must be of the same main (its installation id and the pairing in
// pair.state) and signed by the very authority the standby pinned when it
// joined; a file of another main, or of the same main's id under another
// authority, is refused. The new account's TLS login (the main's certificate
// checked against the pinned authority) is tried before anything changes.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "database/pairing_file.h"
#include "database/standby_join.h"
#include "foundation/installation.h"

namespace kv {

// What a pairing file is to this till's link.
enum class StandbyFileFit {
  not_linked,       // not a standby with a readable standby.state: the usual join
  same_main,        // a newer pairing of the main it follows: the link is re-pointed
  other_main,       // the file is of another main (or another pairing)
  other_authority,  // the main's id, but not signed under the pinned authority
};
// `pairing`: the pairing named in this till's pair.state (none when it cannot
// be read); `pinned_ca_pem`: main-ca.pem (none when missing).
StandbyFileFit standby_file_fit(bool is_standby, const std::optional<StandbyState>& linked,
                                const std::optional<std::string>& pairing,
                                const std::optional<std::string>& pinned_ca_pem, const PairingFile& file);

// Whether the main at the file's address logs in the file's replication
// account over TLS, its certificate checked against `ca_file`. The password
// reaches the client through its environment.
std::expected<void, JoinError> check_replication_login(const Path& client, const PairingFile& file,
                                                       const Path& ca_file);

// Points the stopped standby's link at the file's account (and its address
// and port), keeping its position: the login checked, the server started
// with its replica stopped, the relay log applied, then "STOP SLAVE; CHANGE
// MASTER TO ...; START SLAVE" (the SQL on the client's standard input) and
// both threads seen running; standby.state and pair.state follow. Any
// failure leaves the standby as it was (its link's own settings put back).
std::expected<JoinDone, JoinError> repoint_standby(const Installation& inst, const PairingFile& file,
                                                   const JoinOptions& options);

}  // namespace kv
