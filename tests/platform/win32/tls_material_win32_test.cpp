#include "platform/tls_material.h"

#include <gtest/gtest.h>

namespace kv::platform {
namespace {

// No certificate library in the Windows build yet: every call says so.
TEST(TlsMaterialWin32, EveryCallFailsWithAClearText) {
  EXPECT_FALSE(tls_material_available());
  auto ca = make_certificate_authority("x", 1);
  ASSERT_FALSE(ca);
  EXPECT_NE(ca.error().find("Windows"), std::string::npos);
  EXPECT_FALSE(sign_with_key("k", "d"));
  EXPECT_FALSE(signature_matches("c", "d", "s"));
}

}  // namespace
}  // namespace kv::platform
