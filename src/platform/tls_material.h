// Certificates and signatures for the link between a main till and its
// standby: a private certificate authority that the main makes once, the
// server certificate its database presents (naming its LAN address), and
// signatures over the pairing file made with the authority's key.
//
// Keys are EC P-256, certificates X.509 v3 in PEM. Private keys are secrets:
// callers wipe them (secure_wipe) when done and never log them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8, unencrypted: store owner-only
};

// Whether this system offers these facilities (on Windows, its cipher library
// has ECDSA P-256 and the hashes; when not, every call fails with a clear text).
bool tls_material_available();

// A self-signed authority (basic constraints CA, key usage certificate and
// CRL signing), valid from now for `days`.
std::expected<TlsIdentity, std::string> make_certificate_authority(std::string_view common_name, int days);
// A server certificate issued by `ca` for the IPv4 address `ipv4` (subject
// alternative name IP, and the common name), valid from now for `days`.
std::expected<TlsIdentity, std::string> make_server_certificate(const TlsIdentity& ca, std::string_view common_name,
                                                                std::string_view ipv4, int days);

// A signature (DER) of `data` with the private key, over SHA-256.
std::expected<std::string, std::string> sign_with_key(std::string_view key_pem, std::string_view data);
// Whether `signature` is one of `data` by the key of the certificate.
bool signature_matches(std::string_view cert_pem, std::string_view data, std::string_view signature);

struct CertificateFacts {
  bool is_ca = false;
  std::vector<std::string> ip_addresses;  // subject alternative names of type IP (IPv4, dotted)
  std::int64_t not_after = 0;             // Unix seconds
};
std::optional<CertificateFacts> certificate_facts(std::string_view cert_pem);
// Whether `cert_pem` is signed by the key of `ca_pem`.
bool certificate_issued_by(std::string_view cert_pem, std::string_view ca_pem);
// Whether the private key belongs to the certificate.
bool key_matches_certificate(std::string_view key_pem, std::string_view cert_pem);

}  // namespace kv::platform
