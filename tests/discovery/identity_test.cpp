/*
 * Checks how the server's announced name is chosen and which string its id is derived from. The
 * table feeds made-up sources to the pure functions; the later tests set COMPUTERNAME and go
 * through the real environment and host name.
 */
#include <gtest/gtest.h>

#include "discovery/identity.h"
#include "platform/os.h"
#include "platform/system.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

struct NameCase {
  const char* label;
  NameSources sources;
  std::string name;
  std::string hashed;
};
void PrintTo(const NameCase& c, std::ostream* out) {
  auto& os = *out;
  os << c.label;
}

class NameChoice : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameChoice, PicksComputerNameThenHostNameThenFallback) {
  EXPECT_EQ(discovery_name_from(GetParam().sources), GetParam().name);
  EXPECT_EQ(hashed_name_from(GetParam().sources), GetParam().hashed);
}

// A computer name that is present but empty still wins over the host name. With no source at all,
// the shown and the hashed name fall back to different strings.
INSTANTIATE_TEST_SUITE_P(
    Table, NameChoice,
    ::testing::Values(NameCase{"both", {"TILL-3", "till3.local"}, "TILL-3", "TILL-3"},
                      NameCase{"host_only", {std::nullopt, "till3"}, "till3", "till3"},
                      NameCase{"none", {std::nullopt, std::nullopt}, "kestavion-server", "kestavion"},
                      NameCase{"empty_computer_name", {"", "till3"}, "", ""}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(DiscoveryIdentity, ReadsComputerNameFromTheEnvironment) {
  test::ScopedEnv env("COMPUTERNAME", "Front \"Desk\"");
  EXPECT_EQ(discovery_name(), "Front \"Desk\"");
  EXPECT_EQ(discovery_id(), discovery_id_for("Front \"Desk\""));
  EXPECT_EQ(discovery_id(), discovery_id());  // stable from call to call
}

TEST(DiscoveryIdentity, InvalidUtf8ComputerNameFallsBackToHostName) {
  // Windows values are UTF-16: there the case is an unpaired surrogate
  // (identity_win32_test.cpp).
  if (platform::this_os() == platform::OsFamily::windows) GTEST_SKIP() << "no byte values on Windows";
  // The byte 0xff never occurs in valid UTF-8.
  test::ScopedEnv env("COMPUTERNAME", "bad\xff");
  auto host = platform::host_name();
  auto expected = host ? *host : std::string("kestavion-server");
  EXPECT_EQ(discovery_name(), expected);
  // The fallback is spelled out again because the id hashes its own last resort, not the one in
  // expected.
  EXPECT_EQ(discovery_id(), discovery_id_for(host ? *host : std::string("kestavion")));
}

}  // namespace
}  // namespace kv
