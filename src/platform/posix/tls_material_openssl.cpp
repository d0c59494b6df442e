/*
 * Makes and checks the certificates, keys and signatures for TLS with OpenSSL, passing all of them
 * in and out as text or bytes so that no OpenSSL type leaves this code. An authority is made
 * first; its PEM pair then signs server certificates, each with a new P-256 key and one IPv4
 * address. The checks parse their PEM input afresh on each call and answer false or nothing when
 * it cannot be read. OpenSSL keeps its errors in a queue per thread: making and signing turn the
 * first entry into the error text, while the checks empty the queue before they return.
 */
#include "platform/tls_material.h"

#include "platform/net.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <memory>

namespace kv::platform {

namespace {

// Turns an OpenSSL free function into a stateless unique_ptr deleter, so that every early return
// below releases what was made so far.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;

// Reports the oldest queued error, usually the root cause, and drops the others so that they
// cannot turn up in the text of a later, unrelated failure. With an empty queue the text is `what`
// alone.
std::string openssl_error(std::string_view what) {
  std::string text(what);
  if (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

Key new_ec_key() { return Key(EVP_EC_gen("P-256")); }

// The BIO reads the caller's bytes in place without copying them, so `text` must outlive it.
Bio memory_bio(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Null when the text holds no readable certificate. The errors stay queued, for the caller to
// report or clear.
Cert read_cert(std::string_view pem) {
  Bio bio = memory_bio(pem);
  if (!bio) return nullptr;
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Key read_key(std::string_view pem) {
  Bio bio = memory_bio(pem);
  if (!bio) return nullptr;
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::expected<std::string, std::string> cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return std::unexpected(openssl_error("writing a certificate"));
  return bio_text(bio.get());
}

// No cipher is given, so the PEM text holds the private key unencrypted.
std::expected<std::string, std::string> key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::unexpected(openssl_error("writing a key"));
  std::string text = bio_text(bio.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // Wipes the BIO's copy of the key before its memory is freed. The returned string is then the
  // copy to look after.
  if (n > 0) OPENSSL_cleanse(data, static_cast<std::size_t>(n));
  return text;
}

// `value` is in OpenSSL's configuration syntax. The context supplies both certificates, since
// "hash" is computed from the subject's public key and "keyid:always" is taken from the issuer;
// the public key must therefore be set before this is called.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy (-1 appends it), so `ext` is freed here whether or not that worked.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool random_serial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // Leaves 127 random bits. A first byte of 0xff becomes 0x7f; with the top bit set, the encoded
  // number would need an extra leading zero byte.
  bytes[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (!bn) return false;
  const bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

// A certificate for `key` with the common name, valid from now for `days`,
// its issuer's name taken from `issuer` (itself when null).
Cert new_cert(EVP_PKEY* key, std::string_view common_name, int days, X509* issuer) {
  Cert cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !random_serial(cert.get())) return nullptr;
  // The start lies 300 seconds back, so a peer whose clock is a few minutes slow still accepts a
  // new certificate. The end is counted from now: 2 days are 172800 seconds.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -300) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400))
    return nullptr;
  if (X509_set_pubkey(cert.get(), key) != 1) return nullptr;
  // This name belongs to the certificate: entries added to it change the subject directly, and it
  // must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn(common_name);
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Kestavion"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                 -1, 0) != 1)
    return nullptr;
  if (X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) != 1) return nullptr;
  return cert;
}

}  // namespace

bool tls_material_available() { return true; }

std::expected<TlsIdentity, std::string> make_certificate_authority(std::string_view common_name, int days) {
  Key key = new_ec_key();
  if (!key) return std::unexpected(openssl_error("making a key"));
  Cert cert = new_cert(key.get(), common_name, days, nullptr);
  // pathlen:0 lets this authority sign end certificates but no further authorities. The subject
  // key identifier is what make_server_certificate later refers to. Signing comes last because the
  // signature covers all the extensions.
  if (!cert || !add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return std::unexpected(openssl_error("making the authority's certificate"));
  auto c = cert_pem(cert.get());
  if (!c) return std::unexpected(c.error());
  auto k = key_pem(key.get());
  if (!k) return std::unexpected(k.error());
  return TlsIdentity{std::move(*c), std::move(*k)};
}

std::expected<TlsIdentity, std::string> make_server_certificate(const TlsIdentity& ca, std::string_view common_name,
                                                                std::string_view ipv4, int days) {
  // Plain dotted decimal only, as on every system (OpenSSL's own reading
  // would take blanks after it and leading zeros).
  if (!parse_ipv4(ipv4)) return std::unexpected("not an IPv4 address: " + std::string(ipv4));
  // The two parts of `ca` must belong together: the issuer's name comes from the certificate and
  // the signature from the key, and certificate_issued_by refuses a result made from a mixed pair.
  Cert ca_cert = read_cert(ca.cert_pem);
  Key ca_key = read_key(ca.key_pem);
  if (!ca_cert || !ca_key) return std::unexpected(openssl_error("reading the authority"));
  Key key = new_ec_key();
  if (!key) return std::unexpected(openssl_error("making a key"));
  Cert cert = new_cert(key.get(), common_name, days, ca_cert.get());
  const std::string san = "IP:" + std::string(ipv4);
  // "keyid:always" makes this fail when the authority's certificate has no subject key identifier.
  // The signature uses the authority's key, not the new one.
  if (!cert || !add_extension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_extension(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature,keyAgreement") ||
      !add_extension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth") ||
      !add_extension(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always") ||
      !add_extension(cert.get(), ca_cert.get(), NID_subject_alt_name, san.c_str()) ||
      X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0)
    return std::unexpected(openssl_error("making the server certificate"));
  auto c = cert_pem(cert.get());
  if (!c) return std::unexpected(c.error());
  auto k = key_pem(key.get());
  if (!k) return std::unexpected(k.error());
  return TlsIdentity{std::move(*c), std::move(*k)};
}

std::expected<std::string, std::string> sign_with_key(std::string_view key_pem_text, std::string_view data) {
  Key key = read_key(key_pem_text);
  if (!key) return std::unexpected(openssl_error("reading the signing key"));
  MdCtx ctx(EVP_MD_CTX_new());
  // Signing takes two calls: with a null buffer the first only reports the largest possible size,
  // and the second writes the signature and sets `len` to its real length.
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return std::unexpected(openssl_error("signing"));
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return std::unexpected(openssl_error("signing"));
  // An ECDSA signature varies in length by a few bytes, so the unused end is cut off; left in
  // place, it would be part of the signature.
  sig.resize(len);
  return sig;
}

bool signature_matches(std::string_view cert_pem_text, std::string_view data, std::string_view signature) {
  Cert cert = read_cert(cert_pem_text);
  if (!cert) {
    ERR_clear_error();
    return false;
  }
  // Borrowed from the certificate, so it is not freed and is valid only while `cert` lives.
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  MdCtx ctx(EVP_MD_CTX_new());
  // Compared with 1 because a mismatch gives 0 while other failures can give negative values,
  // which would count as true.
  const bool ok = pub && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pub) == 1 &&
                  EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                   signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                                   data.size()) == 1;
  ERR_clear_error();
  return ok;
}

std::optional<CertificateFacts> certificate_facts(std::string_view cert_pem_text) {
  Cert cert = read_cert(cert_pem_text);
  if (!cert) {
    ERR_clear_error();
    return std::nullopt;
  }
  CertificateFacts f;
  // OpenSSL returns several non-zero values here, including one for self-signed version 1
  // certificates, which have no extensions.
  f.is_ca = X509_check_ca(cert.get()) != 0;
  // Null when the certificate has no such extension; the loop is then skipped and the address list
  // stays empty.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_IPADD || ASN1_STRING_length(n->d.iPAddress) != 4) continue;
    const unsigned char* b = ASN1_STRING_get0_data(n->d.iPAddress);
    f.ip_addresses.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                             std::to_string(b[3]));
  }
  GENERAL_NAMES_free(names);
  struct tm tm {};
  // Certificate times are UTC, hence timegm; mktime would shift them by the local time zone. If
  // the time cannot be read, not_after keeps its initial value.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) == 1) f.not_after = timegm(&tm);
  ERR_clear_error();
  return f;
}

// Tests only whether the authority's public key verifies the signature; dates, names and the CA
// flag play no part.
bool certificate_issued_by(std::string_view cert_pem_text, std::string_view ca_pem) {
  Cert cert = read_cert(cert_pem_text);
  Cert ca = read_cert(ca_pem);
  const bool ok = cert && ca && X509_verify(cert.get(), X509_get0_pubkey(ca.get())) == 1;
  ERR_clear_error();
  return ok;
}

bool key_matches_certificate(std::string_view key_pem_text, std::string_view cert_pem_text) {
  Key key = read_key(key_pem_text);
  Cert cert = read_cert(cert_pem_text);
  // Compares the key's public half with the public key in the certificate.
  const bool ok = key && cert && X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace kv::platform
