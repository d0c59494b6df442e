// Certificates, keys and signatures of the till link, as DER: any bytes (the
// authority's certificate arrives in a pairing file from another machine).
#include <string>

#include "fuzz_util.h"
#include "platform/portable/x509_der.h"

using namespace kv::platform::der;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = kv::fuzz::as_text(data, size);

  // Only the one canonical form of a signature is read.
  if (auto r_s = parse_ecdsa_signature(bytes)) KVF_CHECK(ecdsa_signature(*r_s) == bytes);

  if (auto key = parse_pkcs8_private_key(bytes)) {
    const auto again = parse_pkcs8_private_key(pkcs8_private_key(*key));
    KVF_CHECK(again && again->d == key->d && again->pub == key->pub);
  }

  if (auto t = parse_time(bytes)) KVF_CHECK(parse_time(time_der(*t)) == *t);

  if (auto cert = parse_certificate(bytes)) {
    // The signed part and the names are pieces of the input, the certificate
    // made of them (with its signature) the same as what was read.
    KVF_CHECK(bytes.find(cert->tbs) != std::string_view::npos);
    KVF_CHECK(cert->tbs.find(cert->subject_name) != std::string::npos);
    if (cert->signed_with_ecdsa_sha256) KVF_CHECK(certificate(cert->tbs, cert->signature_der) == bytes);
    for (const auto& ip : cert->ipv4_addresses) KVF_CHECK(ip.size() == 4);
  }
  return 0;
}
