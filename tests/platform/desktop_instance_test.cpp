// The environment the desktop program prepares for the window libraries
// before it starts any thread.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/desktop_instance.h"

namespace kv::platform {
namespace {

bool render_node_present() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

struct EnvironmentCase {
  const char* name;
  std::optional<std::string> users_own;  // the variable as the user set it
};

void PrintTo(const EnvironmentCase& c, std::ostream* os) { *os << c.name; }

class DesktopEnvironment : public ::testing::TestWithParam<EnvironmentCase> {};

// Without a GPU render node WebKit is told to leave its DMA-BUF renderer;
// with one nothing is set; a value of the user's own is kept either way.
// In a child of its own: the test program's environment stays as it was.
TEST_P(DesktopEnvironment, SetsTheRendererOnlyWithoutARenderNodeAndKeepsTheUsersOwn) {
  const EnvironmentCase c = GetParam();
  const std::optional<std::string> expected =
      c.users_own ? c.users_own : (render_node_present() ? std::nullopt : std::optional<std::string>("1"));
  EXPECT_EXIT(
      {
        if (c.users_own)
          ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", c.users_own->c_str(), 1);
        else
          ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
        prepare_desktop_environment();
        const char* now = ::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
        const bool same = expected ? (now != nullptr && *expected == now) : now == nullptr;
        ::_exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, DesktopEnvironment,
                         ::testing::Values(EnvironmentCase{"unset", std::nullopt},
                                           EnvironmentCase{"users_own_zero", std::string("0")},
                                           EnvironmentCase{"users_own_one", std::string("1")}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kv::platform
