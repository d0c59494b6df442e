#include "platform/tls_material.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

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
  for (const char* bad : {"", "main.local", "::1", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", "01.2.3.4"})
    EXPECT_FALSE(make_server_certificate(*ca_, "m", bad, 30)) << bad;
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

TEST_F(TlsMaterial, TheKeyFileMustHoldTheCertificatesKey) {
  auto server = make_server_certificate(*ca_, "main", "10.0.0.2", 30);
  ASSERT_TRUE(server) << server.error();
  // The same key text under another label, or with its body cut short, is no key.
  std::string relabelled = server->key_pem;
  relabelled.replace(relabelled.find("PRIVATE KEY"), 11, "PUBLIC KEY");
  std::string cut = server->key_pem;
  cut.erase(cut.find('\n') + 1, 20);
  for (const std::string& bad : {relabelled, cut, std::string()}) {
    EXPECT_FALSE(key_matches_certificate(bad, server->cert_pem));
    EXPECT_FALSE(sign_with_key(bad, "d"));
  }
}

// Files made by the other system's backend (OpenSSL on Linux; BCrypt and our
// own DER under Windows) are read and checked alike: a Linux main pairs a
// Windows standby and the other way round.
struct FixtureSet {
  const char* folder;
  const char* ipv4;
  std::int64_t not_after;
};
void PrintTo(const FixtureSet& c, std::ostream* os) { *os << c.folder; }

std::string fixture(const char* folder, const char* name) {
  std::ifstream in(std::filesystem::path(KV_SOURCE_DIR) / "tests" / "platform" / "data" / "tls" / folder / name,
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class TlsMaterialFiles : public testing::TestWithParam<FixtureSet> {
 protected:
  std::string file(const char* name) const { return fixture(GetParam().folder, name); }
};

TEST_P(TlsMaterialFiles, TheirFactsAndChainHold) {
  const TlsIdentity ca{file("ca.pem"), file("ca.key")};
  const TlsIdentity server{file("server.pem"), file("server.key")};
  ASSERT_FALSE(ca.cert_pem.empty());
  auto ca_facts = certificate_facts(ca.cert_pem);
  auto facts = certificate_facts(server.cert_pem);
  ASSERT_TRUE(ca_facts);
  ASSERT_TRUE(facts);
  EXPECT_TRUE(ca_facts->is_ca);
  EXPECT_TRUE(ca_facts->ip_addresses.empty());
  EXPECT_FALSE(facts->is_ca);
  EXPECT_EQ(facts->ip_addresses, std::vector<std::string>{GetParam().ipv4});
  EXPECT_EQ(facts->not_after, GetParam().not_after);
  EXPECT_TRUE(certificate_issued_by(server.cert_pem, ca.cert_pem));
  EXPECT_TRUE(certificate_issued_by(ca.cert_pem, ca.cert_pem));
  EXPECT_FALSE(certificate_issued_by(ca.cert_pem, server.cert_pem));
  EXPECT_TRUE(key_matches_certificate(ca.key_pem, ca.cert_pem));
  EXPECT_TRUE(key_matches_certificate(server.key_pem, server.cert_pem));
  EXPECT_FALSE(key_matches_certificate(server.key_pem, ca.cert_pem));
}

TEST_P(TlsMaterialFiles, TheirSignatureAndKeysWorkHere) {
  const TlsIdentity ca{file("ca.pem"), file("ca.key")};
  const std::string data = file("signed.txt");
  const std::string sig = file("signed.sig");
  ASSERT_FALSE(data.empty());
  EXPECT_TRUE(signature_matches(ca.cert_pem, data, sig));
  EXPECT_FALSE(signature_matches(ca.cert_pem, data + "\n", sig));
  EXPECT_FALSE(signature_matches(file("server.pem"), data, sig));
  // Their authority signs here, and issues a server certificate here.
  auto own = sign_with_key(ca.key_pem, data);
  ASSERT_TRUE(own) << own.error();
  EXPECT_TRUE(signature_matches(ca.cert_pem, data, *own));
  auto server = make_server_certificate(ca, "standby", "172.16.0.9", 30);
  ASSERT_TRUE(server) << server.error();
  EXPECT_TRUE(certificate_issued_by(server->cert_pem, ca.cert_pem));
  EXPECT_TRUE(key_matches_certificate(server->key_pem, server->cert_pem));
}

INSTANTIATE_TEST_SUITE_P(MadeBy, TlsMaterialFiles,
                         testing::Values(FixtureSet{"openssl", "192.168.7.20", 2429753708},
                                         FixtureSet{"windows", "10.20.30.40", 2429753736}),
                         [](const testing::TestParamInfo<FixtureSet>& p) { return std::string(p.param.folder); });

TEST(TlsMaterialText, GarbageIsNoCertificate) {
  EXPECT_FALSE(certificate_facts(""));
  EXPECT_FALSE(certificate_facts("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
  EXPECT_FALSE(certificate_issued_by("", ""));
}

}  // namespace
}  // namespace kv::platform
