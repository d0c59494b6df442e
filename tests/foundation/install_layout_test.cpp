/*
 * Checks how the install root is derived from the executable's path and how fixed file locations
 * are joined below that root. The first test asks the live process, the second feeds made-up paths
 * to install_root_from_exe, and the last only compares joined paths, so nothing needs to exist on
 * disk.
 */
#include <gtest/gtest.h>

#include "foundation/install_layout.h"
#include "platform/system.h"

namespace kv {
namespace {

TEST(InstallRoot, IsTheExecutablesFolderWhateverTheWorkingFolder) {
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe);
  auto cwd = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is moved only around the call and put
  // back before the expectations run.
  std::filesystem::current_path("/");
  Path root = resolve_install_root();
  std::filesystem::current_path(cwd);
  EXPECT_EQ(root, exe->parent_path());
  EXPECT_TRUE(root.is_absolute());
}

TEST(InstallRoot, FallsBackToTheCurrentFolderAndStaysRelative) {
  EXPECT_EQ(install_root_from_exe(std::nullopt), Path("."));
  EXPECT_EQ(install_root_from_exe(Path("")), Path("."));
  // A bare file name has an empty parent path, so "." stands in for it.
  EXPECT_EQ(install_root_from_exe(Path("kestavion-server")), Path("."));
  EXPECT_EQ(install_root_from_exe(Path("/opt/Kestavion Server é/kestavion-server")),
            Path("/opt/Kestavion Server é"));
}

TEST(InstallLayout, ReadinessMarkerLiesBelowTheRootNotBelowApp) {
  const Path root = "/srv/kv";
  EXPECT_EQ(layout::readiness_marker(root), Path("/srv/kv/public/.kv_ready"));
  EXPECT_EQ(layout::app_index(root), Path("/srv/kv/app/public/index.php"));
  EXPECT_EQ(layout::server_log(root), Path("/srv/kv/tmp/kestavion_server.log"));
  EXPECT_EQ(layout::password_marker(root), Path("/srv/kv/mariadb/data/.kestavion_pw_ok"));
}

}  // namespace
}  // namespace kv
