// The DER structures of the till link's certificates and keys, written and
// read without a certificate library: X.509 v3 certificates with an EC P-256
// key signed by ECDSA-SHA-256, PKCS#8 private keys holding an RFC 5915 EC key,
// and ECDSA signatures as SEQUENCE { r, s }. The arithmetic (keys, hashes,
// signatures) stays with the system's cipher library; these functions only
// lay out and take apart bytes, so the same files come out of every system.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform::der {

using Bytes32 = std::array<std::uint8_t, 32>;

// An uncompressed P-256 public point.
struct EcPoint {
  Bytes32 x{};
  Bytes32 y{};
  bool operator==(const EcPoint&) const = default;
};

// A P-256 key pair: the secret scalar and its public point.
struct EcKey {
  Bytes32 d{};
  EcPoint pub;
};

struct CertificateFields {
  std::array<std::uint8_t, 16> serial{};  // made positive when written
  std::string issuer_name;                // DER Name, as the issuer's certificate holds it
  std::string subject_common_name;        // the subject is O=Kestavion, CN=this
  std::int64_t not_before = 0;            // Unix seconds
  std::int64_t not_after = 0;
  EcPoint subject_key;
  bool is_ca = false;  // an authority: CA, pathlen 0, certificate and CRL signing
  std::optional<std::array<std::uint8_t, 4>> ipv4;  // a server: its address as subject alternative name
  std::string subject_key_id;                       // written when not empty
  std::string authority_key_id;                     // written when not empty
};

// The DER Name O=Kestavion, CN=`common_name` (UTF8String values).
std::string name_der(std::string_view common_name);
// The to-be-signed part of a certificate.
std::string tbs_certificate(const CertificateFields& fields);
// The whole certificate: `tbs` with its ECDSA-SHA-256 signature (DER).
std::string certificate(std::string_view tbs, std::string_view signature_der);
// The 65 bytes of the public point as a certificate holds it (04 || X || Y):
// its SHA-1 is the key identifier.
std::string ec_point_octets(const EcPoint& p);

struct ParsedCertificate {
  std::string tbs;             // the signed bytes, whole TLV
  std::string subject_name;    // DER Name
  std::string signature_der;   // SEQUENCE { r, s }
  bool signed_with_ecdsa_sha256 = false;
  EcPoint key;
  bool is_ca = false;
  std::vector<std::array<std::uint8_t, 4>> ipv4_addresses;
  std::string subject_key_id;  // empty when the certificate has none
  std::int64_t not_after = 0;
};
// nullopt unless `der` is one certificate with an EC P-256 key.
std::optional<ParsedCertificate> parse_certificate(std::string_view der);

// PKCS#8 PrivateKeyInfo of the key (ECPrivateKey with its public point; the
// curve named prime256v1 in the algorithm). The result holds the secret.
std::string pkcs8_private_key(const EcKey& key);
// nullopt unless `der` is an unencrypted PKCS#8 P-256 key that carries its
// public point (as every OpenSSL and Kestavion key does).
std::optional<EcKey> parse_pkcs8_private_key(std::string_view der);

// r || s (32 bytes each, as the system's signer gives them) to DER, and back.
std::string ecdsa_signature(const std::array<std::uint8_t, 64>& r_s);
std::optional<std::array<std::uint8_t, 64>> parse_ecdsa_signature(std::string_view der);

// Unix seconds to and from a certificate's time (UTCTime before 2050,
// GeneralizedTime from then on, both in UTC with seconds).
std::string time_der(std::int64_t unix_seconds);
std::optional<std::int64_t> parse_time(std::string_view tlv);

// PEM: the base64 body of the first "-----BEGIN `label`-----" block (without
// its frame), nullopt when there is none; and a block made of a base64 body,
// wrapped at 64 columns with "\n".
std::optional<std::string> pem_body(std::string_view text, std::string_view label);
std::string pem_block(std::string_view label, std::string_view base64);

}  // namespace kv::platform::der
