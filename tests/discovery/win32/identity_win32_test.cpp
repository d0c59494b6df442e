// The computer name on Windows: UTF-16 text, which is not Unicode when it
// holds an unpaired surrogate.
#include <gtest/gtest.h>

#include <windows.h>

#include "discovery/identity.h"
#include "platform/system.h"

namespace kv {
namespace {

TEST(WinDiscoveryIdentity, ComputerNameThatIsNotUnicodeFallsBackToHostName) {
  const wchar_t broken[] = {L'P', L'O', L'S', static_cast<wchar_t>(0xDC00), 0};
  ASSERT_TRUE(::SetEnvironmentVariableW(L"COMPUTERNAME", broken));
  const auto host = platform::host_name();
  EXPECT_EQ(discovery_name(), host ? *host : std::string("kestavion-server"));
  EXPECT_EQ(discovery_id(), discovery_id_for(host ? *host : std::string("kestavion")));
  ::SetEnvironmentVariableW(L"COMPUTERNAME", L"POS-\u00c9");
  EXPECT_EQ(discovery_name(), "POS-\xC3\x89");
}

}  // namespace
}  // namespace kv
