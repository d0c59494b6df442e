/*
 * Checks how kestavion.conf is parsed, how a missing database password is generated and stored,
 * and which failures stop the loading. Some tests pass strings to the text functions; the others
 * run load_install_settings on a temporary root and compare the returned values with the file left
 * on disk. Two of them also read the server log to show that secret values stay out of it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/settings.h"
#include "platform/os.h"
#include "platform/system.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

// The bytes rise in steps of 0x11, so an expected value follows from its index: byte 2 is 0x22.
// The second half uses capital letters, which covers both spellings of hex digits.
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

TEST(SettingsText, ParsesNameValueLinesAndReportsMalformedOnes) {
  auto p = parse_settings_text("\xEF\xBB\xBF# comment\n\n db_root_password = a=b c \r\nbroken line\nbundle_key=" + kKey +
                               "\n= no name\n");
  EXPECT_EQ(p.values["db_root_password"], "a=b c");
  EXPECT_EQ(p.values["bundle_key"], kKey);
  EXPECT_EQ(p.malformed_count, 2u);
  EXPECT_EQ(p.first_malformed_lines, (std::vector<std::size_t>{4, 6}));
}

TEST(SettingsText, BundleKeyNeedsSixtyFourHexDigits) {
  auto key = parse_bundle_key(kKey);
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[0], 0x00);
  EXPECT_EQ((*key)[1], 0x11);
  EXPECT_EQ((*key)[31], 0xff);
  // The refused keys are one with 63 digits, one of the right length with a letter outside the hex
  // range, and an empty one.
  EXPECT_FALSE(parse_bundle_key(kKey.substr(1)));
  EXPECT_FALSE(parse_bundle_key(kKey.substr(0, 63) + "g"));
  EXPECT_FALSE(parse_bundle_key(""));
}

TEST(Settings, GeneratesAPrivatePasswordOnceAndKeepsIt) {
  test::TempDir root;
  std::filesystem::create_directories(root / "tmp");
  auto first = load_install_settings(root.path());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->db_root_password.size(), 23u);
  for (char c : first->db_root_password) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  // Windows keeps access rules instead (checked by the Win32 backend's tests).
  if (platform::this_os() == platform::OsFamily::posix) {
    EXPECT_EQ(platform::file_mode(root / "kestavion.conf"), 0600u);
  }
  EXPECT_FALSE(first->bundle_key);
  // The second load must find the stored password; a new one would no longer match the first.
  auto again = load_install_settings(root.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->db_root_password, first->db_root_password);
  EXPECT_NE(generate_password(), first->db_root_password);
  const std::string log = test::read_text(root / "tmp/kestavion_server.log");
  EXPECT_EQ(log.find(first->db_root_password), std::string::npos);
}

// Only the password line is added: comments, the key, unknown settings and
// malformed lines stay as they were, in their order.
TEST(Settings, StoringAPasswordKeepsEveryOtherLine) {
  test::TempDir root;
  std::filesystem::create_directories(root / "tmp");
  // The last line has no newline on purpose. Storing the password must add one first, or the new
  // line would be glued to "not a setting".
  const std::string original = "# shop settings\nbundle_key = " + kKey + "\n\n# backups\nbackup_keep = 7\nnot a setting";
  test::write_text(root / "kestavion.conf", original);
  auto s = load_install_settings(root.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(test::read_text(root / "kestavion.conf"), original + "\ndb_root_password = " + s->db_root_password + "\n");
  ASSERT_TRUE(s->bundle_key);
  EXPECT_EQ(s->values.at("backup_keep"), "7");
  EXPECT_EQ(s->values.count("bundle_key"), 0u) << "secrets stay out of the plain values";
  // No temporary file is left beside it.
  std::size_t entries = 0;
  // The comparison adds 1 for an entry other than tmp. The settings file gives 1, and a leftover
  // temporary file would make it 2.
  for (const auto& e : std::filesystem::directory_iterator(root.path())) entries += e.path().filename() != "tmp";
  EXPECT_EQ(entries, 1u);
}

TEST(Settings, MalformedFileIsOneLogLineWithoutValues) {
  test::TempDir root;
  std::filesystem::create_directories(root / "tmp");
  std::string text = "# mine\nbundle_key = 1234secretish\n";
  for (int i = 0; i < 2000; ++i) text += "not a setting\n";
  text += "db_root_password =\n";
  test::write_text(root / "kestavion.conf", text);
  auto s = load_install_settings(root.path());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->bundle_key);
  EXPECT_EQ(s->db_root_password.size(), 23u);
  const std::string conf = test::read_text(root / "kestavion.conf");
  EXPECT_NE(conf.find("# mine\nbundle_key = 1234secretish\nnot a setting\n"), std::string::npos);
  EXPECT_NE(conf.find("db_root_password = " + s->db_root_password + "\n"), std::string::npos);
  // A password setting with an empty value counts as missing: its line is removed and a generated
  // password is stored instead.
  EXPECT_EQ(conf.find("db_root_password =\n"), std::string::npos);
  const std::string log = test::read_text(root / "tmp/kestavion_server.log");
  EXPECT_NE(log.find("2000 lines are not a 'name = value' setting (lines 3, 4, 5, 6, 7, ...)"), std::string::npos)
      << log;
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 4);
  // The log may name the setting that was ignored, but not show its value, because a mistyped key
  // can still give away most of the real one.
  EXPECT_NE(log.find("bundle_key"), std::string::npos);
  EXPECT_EQ(log.find("1234secretish"), std::string::npos);
  EXPECT_EQ(log.find(s->db_root_password), std::string::npos);
}

TEST(Settings, ReadsConfiguredValuesWithoutWriting) {
  test::TempDir root;
  const std::string text = "db_root_password = Shop'Pass\\word\nbundle_key = " + kKey + "\n";
  // The C++ literal holds one backslash. Quote and backslash are ordinary characters in a value,
  // and a complete file must stay byte for byte the same.
  test::write_text(root / "kestavion.conf", text);
  auto s = load_install_settings(root.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->db_root_password, "Shop'Pass\\word");
  ASSERT_TRUE(s->bundle_key);
  EXPECT_EQ((*s->bundle_key)[2], 0x22);
  EXPECT_EQ(test::read_text(root / "kestavion.conf"), text);
}

// A file that exists but cannot be read is never treated as missing: no new
// password, no rewrite (its key and password would be lost).
TEST(Settings, UnreadableFileFailsAndStaysUntouched) {
  test::TempDir root;
  std::filesystem::create_directories(root / "tmp");
  // A folder in the file's place cannot be read as a file, even by root.
  std::filesystem::create_directories(root / "kestavion.conf");
  auto s = load_install_settings(root.path());
  ASSERT_FALSE(s);
  // The error kind keeps this case apart from a missing file, for which a password would be
  // generated.
  EXPECT_EQ(s.error().kind, SettingsError::unreadable);
  EXPECT_TRUE(std::filesystem::is_directory(root / "kestavion.conf"));
  EXPECT_NE(settings_failure_message(s.error()).find("kestavion.conf"), std::string::npos);
}

TEST(Settings, PasswordThatCannotBeStoredIsNeverHandedOut) {
  test::TempDir root;
  // The folder of the file cannot take a new entry: its parent is a file.
  test::write_text(root / "notadir", "x");
  auto s = load_install_settings(root / "notadir");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, SettingsError::not_stored);
  EXPECT_NE(settings_failure_message(s.error()).find("Cannot store the database password"), std::string::npos);
}

TEST(SettingsText, PasswordLineReplacedAtTheEnd) {
  // The old line goes from the middle and the new one is put at the end, after the missing newline
  // behind "b = 2" is added. An empty text first gets the explaining comment line.
  EXPECT_EQ(settings_text_with_password("a = 1\ndb_root_password = old\nb = 2", "NEW"),
            "a = 1\nb = 2\ndb_root_password = NEW\n");
  EXPECT_EQ(settings_text_with_password("", "NEW"),
            "# Kestavion Server installation settings. Readable by its owner only.\ndb_root_password = NEW\n");
}

TEST(SettingsText, OnlyTheKeysOwnLinesGoCommentsAndLongerNamesStay) {
  // Both bundle_key lines go, whatever the blanks around the name. The commented line and the
  // longer name bundle_keys stay, the latter with its carriage return.
  EXPECT_EQ(settings_text_with("  bundle_key=old\n# bundle_key = noted\nbundle_keys = y\r\nbundle_key = older", "bundle_key",
                               "NEW"),
            "# bundle_key = noted\nbundle_keys = y\r\nbundle_key = NEW\n");
}

}  // namespace
}  // namespace kv
