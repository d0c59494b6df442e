// Certificates and signatures on Windows' own libraries: BCrypt makes the
// P-256 keys, hashes and ECDSA signatures, crypt32 turns bytes to base64 and
// back, and the DER layout is our own (platform/portable/x509_der.h), so the
// files are byte for byte the kind the OpenSSL build writes and reads.
#include "platform/win32/win32_util.h"  // <windows.h> first

#include <bcrypt.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/net.h"
#include "platform/portable/x509_der.h"
#include "platform/secure_memory.h"
#include "platform/tls_material.h"

namespace kv::platform {

namespace {

constexpr const char* kCertLabel = "CERTIFICATE";
constexpr const char* kKeyLabel = "PRIVATE KEY";
constexpr const char* kUnavailable =
    "certificates cannot be made here: Windows' cipher library offers no ECDSA P-256, SHA-256 or SHA-1";

// Provider handles, opened once: each may be used from any thread.
BCRYPT_ALG_HANDLE provider(const wchar_t* id) {
  BCRYPT_ALG_HANDLE h = nullptr;
  // BCrypt reports failure as a negative NTSTATUS, so every status here is tested with `< 0` or
  // `>= 0`. Failure becomes a null handle, which callers check before use.
  if (::BCryptOpenAlgorithmProvider(&h, id, nullptr, 0) < 0) return nullptr;
  return h;
}
BCRYPT_ALG_HANDLE ecdsa_provider() {
  // Opened on the first call, and C++ runs this initialisation once even when threads race. A null
  // result is kept as well, so a failed open is not tried again while the process lives.
  static const BCRYPT_ALG_HANDLE h = provider(BCRYPT_ECDSA_P256_ALGORITHM);
  return h;
}
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE h = provider(BCRYPT_SHA256_ALGORITHM);
  return h;
}
BCRYPT_ALG_HANDLE sha1_provider() {
  static const BCRYPT_ALG_HANDLE h = provider(BCRYPT_SHA1_ALGORITHM);
  return h;
}

// The cast makes a negative status print as its eight hex digits: 0xC000000D with "making a key"
// gives "making a key (status 0xc000000d)".
std::string status_text(const char* what, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(status));
  return std::string(what) + " (status 0x" + code + ")";
}

// Sole owner of one BCrypt key handle, destroyed on scope exit, which covers every early return of
// the users below. Copying is deleted because two owners would destroy the same handle twice.
// `out()` lets an API call store the handle directly, so it must be used on an empty Key: a handle
// already held would be overwritten, not destroyed.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_) ::BCryptDestroyKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  BCRYPT_KEY_HANDLE* out() { return &h_; }
  BCRYPT_KEY_HANDLE get() const { return h_; }

 private:
  BCRYPT_KEY_HANDLE h_ = nullptr;
};

// Hashes `data` in one call. `size` must be the digest length of `alg`, 32 for SHA-256 and 20 for
// SHA-1, or BCryptHash fails. A null `alg` gives nullopt, so callers can pass a provider without
// testing it.
std::optional<std::string> digest(BCRYPT_ALG_HANDLE alg, std::size_t size, std::string_view data) {
  // The length goes to BCrypt as a 32-bit ULONG; a larger size would be cut by the cast and only
  // part of the data hashed.
  if (!alg || data.size() > 0xffffffffu) return std::nullopt;
  std::string out(size, '\0');
  if (::BCryptHash(alg, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                   static_cast<ULONG>(data.size()), reinterpret_cast<PUCHAR>(out.data()),
                   static_cast<ULONG>(out.size())) < 0)
    return std::nullopt;
  return out;
}

// BCRYPT_ECCKEY_BLOB followed by X, Y and (private blobs) d.
std::string ecc_blob(ULONG magic, const der::EcPoint& pub, const der::Bytes32* d) {
  // 32 is the byte length of each P-256 number. With the 8-byte header a public blob has 8 + 64 =
  // 72 bytes and a private one 104.
  BCRYPT_ECCKEY_BLOB head{magic, 32};
  std::string blob(reinterpret_cast<const char*>(&head), sizeof head);
  blob.append(reinterpret_cast<const char*>(pub.x.data()), 32);
  blob.append(reinterpret_cast<const char*>(pub.y.data()), 32);
  if (d) blob.append(reinterpret_cast<const char*>(d->data()), 32);
  return blob;
}

// The blob is wiped whether or not the import worked, since it may hold the secret `d`. Callers
// must not use it afterwards.
bool import_key(Key& key, const wchar_t* type, std::string& blob) {
  const BCRYPT_ALG_HANDLE alg = ecdsa_provider();
  const bool ok = alg && ::BCryptImportKeyPair(alg, nullptr, type, key.out(), reinterpret_cast<PUCHAR>(blob.data()),
                                               static_cast<ULONG>(blob.size()), 0) >= 0;
  secure_wipe(blob);
  return ok;
}

bool import_public(Key& key, const der::EcPoint& pub) {
  std::string blob = ecc_blob(BCRYPT_ECDSA_PUBLIC_P256_MAGIC, pub, nullptr);
  return import_key(key, BCRYPT_ECCPUBLIC_BLOB, blob);
}

bool import_private(Key& key, const der::EcKey& k) {
  std::string blob = ecc_blob(BCRYPT_ECDSA_PRIVATE_P256_MAGIC, k.pub, &k.d);
  return import_key(key, BCRYPT_ECCPRIVATE_BLOB, blob);
}

// A new key pair, its parts copied out (the caller wipes `d`).
std::expected<der::EcKey, std::string> new_key() {
  const BCRYPT_ALG_HANDLE alg = ecdsa_provider();
  if (!alg) return std::unexpected(std::string("making a key: no ECDSA P-256 provider"));
  Key key;
  NTSTATUS st = ::BCryptGenerateKeyPair(alg, key.out(), 256, 0);
  // A generated pair cannot be used or exported until it is finalized. Each step runs only if the
  // one before succeeded, so `st` keeps the first failure for the message.
  if (st >= 0) st = ::BCryptFinalizeKeyPair(key.get(), 0);
  // Room for the header and three 32-byte numbers, X, Y and d: 8 + 96 = 104 bytes.
  std::string blob(sizeof(BCRYPT_ECCKEY_BLOB) + 96, '\0');
  ULONG n = 0;
  if (st >= 0)
    st = ::BCryptExportKey(key.get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, reinterpret_cast<PUCHAR>(blob.data()),
                           static_cast<ULONG>(blob.size()), &n, 0);
  if (st < 0) {
    secure_wipe(blob);
    return std::unexpected(status_text("making a key", st));
  }
  BCRYPT_ECCKEY_BLOB head{};
  std::memcpy(&head, blob.data(), sizeof head);
  // The fixed offsets 0, 32 and 64 used below hold only for a blob of exactly this layout, so any
  // other length or number size is refused before copying.
  if (n != blob.size() || head.cbKey != 32) {
    secure_wipe(blob);
    return std::unexpected(std::string("making a key: unexpected key layout"));
  }
  der::EcKey k;
  const char* p = blob.data() + sizeof head;
  std::memcpy(k.pub.x.data(), p, 32);
  std::memcpy(k.pub.y.data(), p + 32, 32);
  std::memcpy(k.d.data(), p + 64, 32);
  secure_wipe(blob);
  return k;
}

// r || s over SHA-256 of `data`.
std::optional<std::string> sign(const Key& key, std::string_view data) {
  auto hash = digest(sha256_provider(), 32, data);
  if (!hash) return std::nullopt;
  std::array<std::uint8_t, 64> r_s{};
  ULONG n = 0;
  // BCrypt writes an ECDSA signature as two fixed 32-byte numbers, hence exactly 64 bytes.
  // Certificates carry the DER form instead, so the result is converted before it is returned.
  if (::BCryptSignHash(key.get(), nullptr, reinterpret_cast<PUCHAR>(hash->data()), 32, r_s.data(), 64, &n, 0) < 0 ||
      n != 64)
    return std::nullopt;
  return der::ecdsa_signature(r_s);
}

// Undoes the DER form to get the 64 raw bytes BCrypt expects. A malformed signature, a failed hash
// and a refused key all give false, just like a wrong signature. The order of the `&&` chain
// matters: `hash` and `r_s` are dereferenced only once both are known to hold a value.
bool verify(const der::EcPoint& pub, std::string_view data, std::string_view signature_der) {
  auto r_s = der::parse_ecdsa_signature(signature_der);
  auto hash = digest(sha256_provider(), 32, data);
  Key key;
  return r_s && hash && import_public(key, pub) &&
         ::BCryptVerifySignature(key.get(), nullptr, reinterpret_cast<PUCHAR>(hash->data()), 32, r_s->data(), 64, 0) >=
             0;
}

// Calls the system twice: with no buffer to learn the size, then to fill a string of that size.
// The upper limit keeps the length within the DWORD parameter.
std::optional<std::string> unbase64(std::string_view text) {
  if (text.empty() || text.size() > 0x7fffffff) return std::nullopt;
  DWORD n = 0;
  if (!::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &n, nullptr,
                              nullptr))
    return std::nullopt;
  std::string out(n, '\0');
  if (!::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              reinterpret_cast<BYTE*>(out.data()), &n, nullptr, nullptr)) {
    // Private keys pass through here too, so a partly filled buffer is wiped before it is
    // released.
    secure_wipe(out);
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

std::optional<std::string> base64(std::string_view bytes) {
  // Base64 turns 3 bytes into 4 characters, so the limit leaves room for the growth: 0x3fffffff
  // bytes become about 1.43 billion characters, which still fits a DWORD.
  if (bytes.empty() || bytes.size() > 0x3fffffff) return std::nullopt;
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  auto* in = reinterpret_cast<const BYTE*>(bytes.data());
  DWORD n = 0;
  if (!::CryptBinaryToStringA(in, static_cast<DWORD>(bytes.size()), flags, nullptr, &n)) return std::nullopt;
  // The sizing call counts the terminating zero and the filling call does not. For 3 bytes `n` is
  // first 5, then 4, which is why the string is shortened afterwards.
  std::string out(n, '\0');
  if (!::CryptBinaryToStringA(in, static_cast<DWORD>(bytes.size()), flags, out.data(), &n)) {
    secure_wipe(out);
    return std::nullopt;
  }
  out.resize(n);  // without the terminating zero
  return out;
}

// The DER of the first PEM block with `label`.
std::optional<std::string> read_pem(std::string_view pem, const char* label) {
  auto body = der::pem_body(pem, label);
  if (!body) return std::nullopt;
  auto bytes = unbase64(*body);
  // The base64 text of a key is as secret as the key, so it is wiped even when decoding failed.
  secure_wipe(*body);
  return bytes;
}

// Wipes its intermediate base64 text, but the returned PEM still holds the secret when `der_bytes`
// is a private key; the caller has to wipe it if it is not handed on.
std::optional<std::string> write_pem(std::string_view der_bytes, const char* label) {
  auto body = base64(der_bytes);
  if (!body) return std::nullopt;
  std::string pem = der::pem_block(label, *body);
  secure_wipe(*body);
  return pem;
}

std::optional<der::ParsedCertificate> read_cert(std::string_view pem) {
  auto bytes = read_pem(pem, kCertLabel);
  if (!bytes) return std::nullopt;
  return der::parse_certificate(*bytes);
}

// The decoded bytes are wiped whether or not they parse. The returned key still contains `d`, so
// each caller must call `wipe` on every path, including its error returns.
std::optional<der::EcKey> read_key(std::string_view pem) {
  auto bytes = read_pem(pem, kKeyLabel);
  if (!bytes) return std::nullopt;
  auto key = der::parse_pkcs8_private_key(*bytes);
  secure_wipe(*bytes);
  return key;
}

// Only `d` is secret; the public point also stands in the certificate.
void wipe(der::EcKey& k) { secure_wipe(k.d.data(), k.d.size()); }

// The SHA-1 of the public point: the key identifier OpenSSL's "hash" makes.
std::string key_id(const der::EcPoint& p) {
  return digest(sha1_provider(), 20, der::ec_point_octets(p)).value_or(std::string());
}

// The certificate of `subject` signed with `issuer_key`, and the subject's
// key, as PEM. `fields` has everything but the serial, the times and the key.
std::expected<TlsIdentity, std::string> issue(der::CertificateFields fields, der::EcKey& subject,
                                              const der::EcKey& issuer_key, int days, const char* what) {
  // With a null algorithm handle BCryptGenRandom needs this flag to pick the system's generator.
  if (::BCryptGenRandom(nullptr, fields.serial.data(), static_cast<ULONG>(fields.serial.size()),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0)
    return std::unexpected(std::string(what) + ": no random serial number");
  const std::int64_t now = std::time(nullptr);
  // Starting 300 seconds in the past lets a machine whose clock is up to five minutes slow accept
  // the new certificate at once.
  fields.not_before = now - 300;
  // Widened before multiplying: in 32 bits, days * 86400 would overflow from 24856 days on.
  fields.not_after = now + static_cast<std::int64_t>(days) * 86400;
  fields.subject_key = subject.pub;
  // The signature covers exactly these bytes, so the same string is signed and then placed in the
  // certificate. Every field must be set before this point.
  const std::string tbs = der::tbs_certificate(fields);
  Key signer;
  if (!import_private(signer, issuer_key)) return std::unexpected(std::string(what) + ": the signing key was refused");
  auto signature = sign(signer, tbs);
  if (!signature) return std::unexpected(std::string(what) + ": signing failed");
  auto cert = write_pem(der::certificate(tbs, *signature), kCertLabel);
  std::string key_der = der::pkcs8_private_key(subject);
  auto key = write_pem(key_der, kKeyLabel);
  secure_wipe(key_der);
  if (!cert || !key) {
    // Reached with a value when only the certificate failed: the key's PEM text is dropped here,
    // so it is wiped first.
    if (key) secure_wipe(*key);
    return std::unexpected(std::string(what) + ": writing PEM failed");
  }
  return TlsIdentity{std::move(*cert), std::move(*key)};
}

}  // namespace

// All three are needed to issue: ECDSA for keys and signatures, SHA-256 for what is signed, SHA-1
// for the key identifiers. The first call also opens the providers.
bool tls_material_available() { return ecdsa_provider() && sha256_provider() && sha1_provider(); }

// Self-signed: the new key goes to `issue` both as subject and as issuer, and both names come from
// `common_name`. The key is wiped once `issue` returns, whatever its result.
std::expected<TlsIdentity, std::string> make_certificate_authority(std::string_view common_name, int days) {
  if (!tls_material_available()) return std::unexpected(std::string(kUnavailable));
  auto key = new_key();
  if (!key) return std::unexpected(key.error());
  der::CertificateFields f;
  f.issuer_name = der::name_der(common_name);
  f.subject_common_name = std::string(common_name);
  f.is_ca = true;
  f.subject_key_id = key_id(key->pub);
  auto id = issue(std::move(f), *key, *key, days, "making the authority's certificate");
  wipe(*key);
  return id;
}

std::expected<TlsIdentity, std::string> make_server_certificate(const TlsIdentity& ca, std::string_view common_name,
                                                                std::string_view ipv4, int days) {
  if (!tls_material_available()) return std::unexpected(std::string(kUnavailable));
  const auto ip = parse_ipv4(ipv4);
  if (!ip) return std::unexpected("not an IPv4 address: " + std::string(ipv4));
  auto ca_cert = read_cert(ca.cert_pem);
  auto ca_key = read_key(ca.key_pem);
  if (!ca_cert || !ca_key) {
    // Either half may have failed alone, so a key that was read is wiped even though the
    // certificate was not.
    if (ca_key) wipe(*ca_key);
    return std::unexpected(std::string("reading the authority"));
  }
  auto key = new_key();
  if (!key) {
    wipe(*ca_key);
    return std::unexpected(key.error());
  }
  der::CertificateFields f;
  // Taken from the authority's certificate rather than built anew, because verifiers find the
  // issuer by matching this name with the authority's subject.
  f.issuer_name = ca_cert->subject_name;
  f.subject_common_name = std::string(common_name);
  f.ipv4 = std::array<std::uint8_t, 4>{};
  for (std::size_t i = 0; i < 4; ++i) (*f.ipv4)[i] = static_cast<std::uint8_t>(ip->value >> (24 - 8 * i));
  // Must equal the identifier the authority's certificate carries, so that one is preferred; it is
  // computed from the public key only when the certificate has none.
  f.authority_key_id = ca_cert->subject_key_id.empty() ? key_id(ca_cert->key) : ca_cert->subject_key_id;
  auto id = issue(std::move(f), *key, *ca_key, days, "making the server certificate");
  wipe(*key);
  wipe(*ca_key);
  return id;
}

std::expected<std::string, std::string> sign_with_key(std::string_view key_pem, std::string_view data) {
  if (!tls_material_available()) return std::unexpected(std::string(kUnavailable));
  auto k = read_key(key_pem);
  if (!k) return std::unexpected(std::string("reading the signing key"));
  Key key;
  const bool imported = import_private(key, *k);
  // Wiped before the result is looked at, so both outcomes are covered. From here on signing uses
  // only the system's key handle.
  wipe(*k);
  if (!imported) return std::unexpected(std::string("reading the signing key: refused by the system"));
  auto sig = sign(key, data);
  if (!sig) return std::unexpected(std::string("signing"));
  return *sig;
}

// Checks `signature`, in the DER form `sign_with_key` returns, against the certificate's public
// key. An unreadable certificate gives false.
bool signature_matches(std::string_view cert_pem, std::string_view data, std::string_view signature) {
  auto cert = read_cert(cert_pem);
  return cert && verify(cert->key, data, signature);
}

std::optional<CertificateFacts> certificate_facts(std::string_view cert_pem) {
  auto cert = read_cert(cert_pem);
  if (!cert) return std::nullopt;
  CertificateFacts f;
  f.is_ca = cert->is_ca;
  for (const auto& ip : cert->ipv4_addresses)
    f.ip_addresses.push_back(format_ipv4(Ipv4{(std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16) |
                                              (std::uint32_t{ip[2]} << 8) | ip[3]}));
  f.not_after = cert->not_after;
  return f;
}

// Decided by checking the signature over the certificate's signed part with the authority's public
// key. A self-signed authority therefore counts as issued by itself, and a certificate signed with
// another algorithm gives false.
bool certificate_issued_by(std::string_view cert_pem, std::string_view ca_pem) {
  auto cert = read_cert(cert_pem);
  auto ca = read_cert(ca_pem);
  return cert && ca && cert->signed_with_ecdsa_sha256 && verify(ca->key, cert->tbs, cert->signature_der);
}

bool key_matches_certificate(std::string_view key_pem, std::string_view cert_pem) {
  auto cert = read_cert(cert_pem);
  auto k = read_key(key_pem);
  if (!cert || !k) {
    if (k) wipe(*k);
    return false;
  }
  // The key file's own public half could be wrong: a signature made with its
  // secret must verify under the certificate's key.
  Key key;
  // Comparing the public halves first settles most mismatches without an import; `import_private`
  // runs only when they are equal.
  const bool imported = k->pub == cert->key && import_private(key, *k);
  wipe(*k);
  if (!imported) return false;
  // The content is arbitrary, since the same bytes are signed and verified on the spot.
  static constexpr std::string_view probe = "kestavion key check";
  auto sig = sign(key, probe);
  return sig && verify(cert->key, probe, *sig);
}

}  // namespace kv::platform
