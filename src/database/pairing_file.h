// The pairing file: what a main till hands its standby (carried by hand, on
// a stick or a shared folder), and the check the standby makes before it
// changes anything.
//
// Text, UTF-8, lines ending in "\n":
//
//   kestavion-pairing 2
//   installation_id = <32 hex digits: the main's installation>
//   pairing = <32 hex digits: the pairing's identity, the same after a promotion>
//   generation = <which main this is: 1 for the main that paired first>
//   serial = <the main's pairing serial, from 1>
//   main_address = <the main's LAN IPv4 address>
//   replication_port = <its database port>
//   account = <the replication account's name>
//   password = <its password>
//   clone_account = <the account the standby's first copy reads with>
//   clone_password = <its password>
//   pair_key = <64 hex digits: the key both tills tag their pair beacons with>
//   -----BEGIN CERTIFICATE-----            the main's private authority
//   ...
//   -----END CERTIFICATE-----
//   signature = <hex: the authority key's signature of every byte above>
//
// The serial goes up by one each time the main pairs a standby; the account
// of the previous pairing is removed then. A file older than one the standby
// has already joined from the same main is outdated, and so is one whose
// account the main no longer knows (refused at the join's first login).
// Files of version 1 (before the pair key) are refused as made by an older
// Kestavion.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

inline constexpr std::string_view kPairingMagic = "kestavion-pairing";
inline constexpr unsigned kPairingVersion = 2;
// Larger than any file this program writes by far.
inline constexpr std::size_t kMaxPairingFileBytes = 64 * 1024;

struct PairingFile {
  std::string installation_id;
  std::string pairing;  // 32 hex: the installation id of the main that paired first
  std::uint64_t generation = 1;
  std::uint64_t serial = 0;
  std::string main_address;
  std::uint16_t replication_port = 0;
  std::string account;
  std::string password;  // secret: never logged or shown
  // The copy the standby starts from is read with an account of its own:
  // the replication account moves the binary log only, this one reads the
  // application's database only.
  std::string clone_account;
  std::string clone_password;  // secret
  std::string pair_key;        // secret: 64 lower-case hex digits
  std::string ca_cert_pem;
};

enum class PairingRefusal {
  too_large,            // not a pairing file by its size
  foreign,              // not a pairing file of this program
  unsupported_version,  // a pairing file of another version of it
  tampered,             // altered or damaged: a field, the certificate or the signature does not hold
  outdated,             // the main has paired again since
};
struct PairingProblem {
  PairingRefusal refusal = PairingRefusal::foreign;
  unsigned version = 0;  // for unsupported_version
};

// What the user is told, ending with what to do; nothing is changed.
std::string pairing_refusal_message(const PairingProblem& problem);

// Checks of single values (also used before a value goes into SQL).
bool is_installation_id(std::string_view text);      // 32 lower-case hex digits
bool is_plain_ipv4(std::string_view text);           // four decimal numbers 0-255, no leading zeros
bool is_replication_account_name(std::string_view text);  // "kv_standby_" and 1-20 digits
bool is_clone_account_name(std::string_view text);        // "kv_clone_" and 1-20 digits
bool is_pair_key_hex(std::string_view text);              // 64 lower-case hex digits

// The text that is signed (every line up to the certificate's end).
std::string pairing_body_text(const PairingFile& file);
// The whole file: the body, then the signature line.
std::string pairing_file_text(const PairingFile& file, std::string_view signature);

// Reads the text: the format, the version and every field; the signature is
// returned for the caller to check (pairing_file_check does both).
struct ReadPairing {
  PairingFile file;
  std::string body;       // the signed bytes
  std::string signature;  // raw bytes
};
std::expected<ReadPairing, PairingProblem> read_pairing_text(std::string_view text);

// Whether `signature` is the authority's (in the certificate) over `body`.
using SignatureCheck =
    std::function<bool(std::string_view cert_pem, std::string_view body, std::string_view signature)>;

// Everything a standby checks before it changes anything: the format, the
// version, the signature by the authority the file names, and that it is not
// older than a pairing already joined from the same main
// (`last_joined_serial`, when this installation has joined that main before).
std::expected<PairingFile, PairingProblem> pairing_file_check(std::string_view text, const SignatureCheck& verify,
                                                              std::optional<std::uint64_t> last_joined_serial);

std::string hex_of(std::string_view bytes);
std::optional<std::string> bytes_of_hex(std::string_view hex);

}  // namespace kv
