#include <gtest/gtest.h>

#include "foundation/settings.h"
#include "platform/system.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

TEST(SettingsText, ParsesNameValueLinesAndReportsMalformedOnes) {
  auto p = parse_settings_text("\xEF\xBB\xBF# comment\n\n db_root_password = a=b c \r\nbroken line\nbundle_key=" + kKey +
                               "\n= no name\n");
  EXPECT_EQ(p.values["db_root_password"], "a=b c");
  EXPECT_EQ(p.values["bundle_key"], kKey);
  EXPECT_EQ(p.malformed_lines, (std::vector<int>{4, 6}));
}

TEST(SettingsText, BundleKeyNeedsSixtyFourHexDigits) {
  auto key = parse_bundle_key(kKey);
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[0], 0x00);
  EXPECT_EQ((*key)[1], 0x11);
  EXPECT_EQ((*key)[31], 0xff);
  EXPECT_FALSE(parse_bundle_key(kKey.substr(1)));
  EXPECT_FALSE(parse_bundle_key(kKey.substr(0, 63) + "g"));
  EXPECT_FALSE(parse_bundle_key(""));
}

TEST(Settings, GeneratesAPrivatePasswordOnceAndKeepsIt) {
  test::TempDir root;
  std::filesystem::create_directories(root / "tmp");
  auto first = load_install_settings(root.path());
  ASSERT_EQ(first.db_root_password.size(), 23u);
  for (char c : first.db_root_password) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_EQ(platform::file_mode(root / "kestavion.conf"), 0600u);
  EXPECT_FALSE(first.bundle_key);
  EXPECT_EQ(load_install_settings(root.path()).db_root_password, first.db_root_password);
  EXPECT_EQ(root_password(root.path()), first.db_root_password);
  EXPECT_NE(generate_password(), first.db_root_password);
  const std::string log = test::read_text(root / "tmp/kestavion_server.log");
  EXPECT_EQ(log.find(first.db_root_password), std::string::npos);
}

TEST(Settings, MalformedFileAndKeyAreLoggedWithoutValuesAndOtherLinesKept) {
  test::TempDir root;
  std::filesystem::create_directories(root / "tmp");
  test::write_text(root / "kestavion.conf", "# mine\nbundle_key = 1234secretish\nnot a setting\ndb_root_password =\n");
  auto s = load_install_settings(root.path());
  EXPECT_FALSE(s.bundle_key);
  EXPECT_EQ(s.db_root_password.size(), 23u);
  const std::string conf = test::read_text(root / "kestavion.conf");
  EXPECT_NE(conf.find("# mine\nbundle_key = 1234secretish\nnot a setting\n"), std::string::npos);
  EXPECT_NE(conf.find("db_root_password = " + s.db_root_password + "\n"), std::string::npos);
  EXPECT_EQ(conf.find("db_root_password =\n"), std::string::npos);
  const std::string log = test::read_text(root / "tmp/kestavion_server.log");
  EXPECT_NE(log.find("line 3"), std::string::npos);
  EXPECT_NE(log.find("bundle_key"), std::string::npos);
  EXPECT_EQ(log.find("1234secretish"), std::string::npos);
  EXPECT_EQ(log.find(s.db_root_password), std::string::npos);
}

TEST(Settings, ReadsConfiguredValues) {
  test::TempDir root;
  test::write_text(root / "kestavion.conf", "db_root_password = Shop'Pass\\word\nbundle_key = " + kKey + "\n");
  auto s = load_install_settings(root.path());
  EXPECT_EQ(s.db_root_password, "Shop'Pass\\word");
  ASSERT_TRUE(s.bundle_key);
  EXPECT_EQ((*s.bundle_key)[2], 0x22);
}

}  // namespace
}  // namespace kv
