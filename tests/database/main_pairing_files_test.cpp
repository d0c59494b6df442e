// The main till's certificate files on both systems: the authority made
// once, the database's certificate made again only when it no longer fits.
#include <gtest/gtest.h>

#include "database/main_pairing.h"
#include "platform/tls_material.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

struct Files {
  std::string ca_cert, ca_key, server_cert, server_key;
  bool operator==(const Files&) const = default;
};

Files files_of(const Path& root) {
  return {test::read_text(replication_files::ca_cert(root)), test::read_text(replication_files::ca_key(root)),
          test::read_text(replication_files::server_cert(root)), test::read_text(replication_files::server_key(root))};
}

class MainPairingFiles : public testing::Test {
 protected:
  // The four files after a run for `address`, each of them checked.
  Files ensure(const char* address) {
    auto made = ensure_tls_material(root_.path(), address);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    const Files f = files_of(root_.path());
    auto facts = platform::certificate_facts(f.server_cert);
    EXPECT_EQ(facts.value_or(platform::CertificateFacts{}).ip_addresses, std::vector<std::string>{address});
    EXPECT_TRUE(platform::certificate_issued_by(f.server_cert, f.ca_cert));
    EXPECT_TRUE(platform::key_matches_certificate(f.server_key, f.server_cert));
    EXPECT_TRUE(platform::key_matches_certificate(f.ca_key, f.ca_cert));
    return f;
  }
  void SetUp() override { std::filesystem::create_directories(root_.path() / "tmp"); }  // the server log's folder
  test::TempDir root_{"kvpairfiles"};
};

TEST_F(MainPairingFiles, TheAuthorityStaysAndTheServerCertificateFollowsTheAddress) {
  const Files first = ensure("192.168.1.10");
  EXPECT_TRUE(first.server_key.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(ensure("192.168.1.10"), first);  // nothing to make again
  const Files moved = ensure("10.1.2.3");
  EXPECT_EQ(moved.ca_cert, first.ca_cert);
  EXPECT_EQ(moved.ca_key, first.ca_key);
  EXPECT_NE(moved.server_cert, first.server_cert);
}

TEST_F(MainPairingFiles, ADamagedAuthorityIsMadeAgainWithItsServerCertificate) {
  const Files first = ensure("192.168.1.10");
  test::write_text(replication_files::ca_key(root_.path()), "broken");
  const Files again = ensure("192.168.1.10");
  EXPECT_NE(again.ca_cert, first.ca_cert);
  EXPECT_FALSE(platform::certificate_issued_by(again.server_cert, first.ca_cert));
  EXPECT_NE(test::read_text(root_.path() / "tmp" / "kestavion_server.log").find("a paired standby must be paired again"),
            std::string::npos);
}

}  // namespace
}  // namespace kv
