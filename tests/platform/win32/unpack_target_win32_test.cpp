// Names of an unpacked archive on Windows: what Windows programs could not
// open by the same name is refused, as a file and as a folder on the way, and
// nothing of it lands anywhere; everything else is written as named.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/unpack_target.h"
#include "support/temp_dir.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

// The expected result holds for both ways the name is tried, as a file and as a folder on the way.
// The name is kept as raw bytes, since one row is not valid UTF-8.
struct NameCase {
  const char* what;
  std::string name;
  bool usable;
};
// GoogleTest finds this by argument-dependent lookup and prints the label on a failure, not the
// bytes of the name.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }

class WinUnpackName : public ::testing::TestWithParam<NameCase> {};

TEST_P(WinUnpackName, IsWrittenOnlyWhenWindowsCanOpenIt) {
  const NameCase& c = GetParam();
  test::TempDir sandbox("kv_win_names");
  const fs::path target = sandbox.path() / "t";
  fs::create_directories(target);
  auto t = UnpackTarget::open(target);
  ASSERT_TRUE(t.has_value()) << t.error();
  const auto stamp = std::chrono::system_clock::time_point(std::chrono::seconds(1704067200));

  // The parent app/ does not exist yet, so a refused name must not leave that folder behind
  // either.
  const auto as_file = t->begin_file("app/" + c.name);
  if (as_file) {
    ASSERT_TRUE(t->write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("x"), 1)));
    ASSERT_TRUE(t->end_file(stamp));
  }
  // Here the name is the first part of the path, with a folder below it. It lands beside app/, so
  // a usable name does not collide with the file just written.
  const auto as_folder = t->make_folder(c.name + "/inner");
  EXPECT_EQ(as_file.has_value(), c.usable) << (as_file ? "" : as_file.error());
  EXPECT_EQ(as_folder.has_value(), c.usable) << (as_folder ? "" : as_folder.error());
  if (!c.usable) {
    EXPECT_NE(as_file.error().find("app/"), std::string::npos) << "the error names the entry: " << as_file.error();
    // The name is refused before anything is made, parents included.
    for (const auto& e : fs::recursive_directory_iterator(target)) ADD_FAILURE() << "made: " << e.path();
  } else {
    // The u8string makes the path read the bytes as UTF-8; on Windows a plain narrow string would
    // be read in the active code page and miss the utf8 row.
    EXPECT_TRUE(fs::is_regular_file(target / "app" / fs::path(std::u8string(c.name.begin(), c.name.end()))));
  }
}

// Some usable rows sit close to refused ones: console.php starts with the letters of CON and
// passes, while "nul .txt" is refused although a blank and an extension follow the device name.
INSTANTIATE_TEST_SUITE_P(
    Names, WinUnpackName,
    ::testing::Values(NameCase{"plain", "index.php", true}, NameCase{"blank inside", "my page.php", true},
                      NameCase{"utf8", "caf\xC3\xA9.php", true}, NameCase{"leading dot", ".htaccess", true},
                      NameCase{"device name inside a word", "console.php", true},
                      NameCase{"device prefix with digit zero", "com0x.php", true},
                      NameCase{"stream", "a.php:evil", false}, NameCase{"drive", "C:", false},
                      NameCase{"backslash", "..\\up.php", false}, NameCase{"trailing dot", "index.php.", false},
                      NameCase{"trailing blank", "index.php ", false}, NameCase{"question mark", "q?.php", false},
                      NameCase{"star", "a*.php", false}, NameCase{"angle", "a<b>.php", false},
                      NameCase{"pipe", "a|b.php", false}, NameCase{"quote", "a\"b.php", false},
                      NameCase{"control character", "a\x01.php", false}, NameCase{"not utf8", "a\xFF.php", false},
                      NameCase{"device", "CON", false}, NameCase{"device lower case", "aux.php", false},
                      NameCase{"device before blanks", "nul .txt", false},
                      NameCase{"serial port", "com1.log", false}, NameCase{"printer port", "LPT9", false},
                      NameCase{"console input", "conin$", false}),
    [](const auto& p) {
      std::string n;
      // Test names may hold letters, digits and underscores, so "device before blanks" becomes
      // device_before_blanks; two labels must not end up the same. The cast keeps isalnum defined
      // for negative char values.
      for (char ch : std::string(p.param.what)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

}  // namespace
}  // namespace kv::platform
