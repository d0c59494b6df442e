#include "platform/tls_material.h"

#include <gtest/gtest.h>

#include <ctime>

namespace kv::platform {
namespace {

class TlsMaterial : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = make_certificate_authority("Test authority", 365);
    ASSERT_TRUE(ca) << ca.error();
    ca_ = new TlsIdentity(std::move(*ca));
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  static TlsIdentity* ca_;
};
TlsIdentity* TlsMaterial::ca_ = nullptr;

TEST_F(TlsMaterial, TheAuthorityIsACaWithItsOwnKey) {
  EXPECT_TRUE(ca_->cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(ca_->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  auto facts = certificate_facts(ca_->cert_pem);
  ASSERT_TRUE(facts);
  EXPECT_TRUE(facts->is_ca);
  EXPECT_TRUE(certificate_issued_by(ca_->cert_pem, ca_->cert_pem));
  EXPECT_TRUE(key_matches_certificate(ca_->key_pem, ca_->cert_pem));
  const std::int64_t now = std::time(nullptr);
  EXPECT_GT(facts->not_after, now + 364LL * 86400);
  EXPECT_LT(facts->not_after, now + 366LL * 86400);
}

TEST_F(TlsMaterial, TheServerCertificateNamesItsAddressAndIsIssuedByTheAuthority) {
  auto server = make_server_certificate(*ca_, "main", "192.168.1.10", 30);
  ASSERT_TRUE(server) << server.error();
  auto facts = certificate_facts(server->cert_pem);
  ASSERT_TRUE(facts);
  EXPECT_FALSE(facts->is_ca);
  EXPECT_EQ(facts->ip_addresses, std::vector<std::string>{"192.168.1.10"});
  EXPECT_TRUE(certificate_issued_by(server->cert_pem, ca_->cert_pem));
  EXPECT_TRUE(key_matches_certificate(server->key_pem, server->cert_pem));
  EXPECT_FALSE(key_matches_certificate(ca_->key_pem, server->cert_pem));
  auto other_ca = make_certificate_authority("Another", 365);
  ASSERT_TRUE(other_ca);
  EXPECT_FALSE(certificate_issued_by(server->cert_pem, other_ca->cert_pem));
}

TEST_F(TlsMaterial, AServerCertificateNeedsAnIpv4Address) {
  for (const char* bad : {"", "main.local", "::1", "1.2.3"}) EXPECT_FALSE(make_server_certificate(*ca_, "m", bad, 30)) << bad;
}

TEST_F(TlsMaterial, ASignatureHoldsForItsDataAndKeyOnly) {
  const std::string data = "kestavion-pairing 1\nserial = 1\n";
  auto sig = sign_with_key(ca_->key_pem, data);
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_TRUE(signature_matches(ca_->cert_pem, data, *sig));
  EXPECT_FALSE(signature_matches(ca_->cert_pem, data + "x", *sig));
  std::string flipped = *sig;
  flipped[flipped.size() / 2] ^= 1;
  EXPECT_FALSE(signature_matches(ca_->cert_pem, data, flipped));
  auto other = make_certificate_authority("Another", 365);
  ASSERT_TRUE(other);
  EXPECT_FALSE(signature_matches(other->cert_pem, data, *sig));
  EXPECT_FALSE(signature_matches("not a certificate", data, *sig));
  EXPECT_FALSE(sign_with_key("not a key", data));
}

TEST(TlsMaterialText, GarbageIsNoCertificate) {
  EXPECT_FALSE(certificate_facts(""));
  EXPECT_FALSE(certificate_facts("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
  EXPECT_FALSE(certificate_issued_by("", ""));
}

}  // namespace
}  // namespace kv::platform
