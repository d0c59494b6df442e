// Which processes the stale cleanup may end, in their Windows form: image
// paths as the process list reports them, compared as Windows compares paths.
#include <gtest/gtest.h>

#include <windows.h>

#include "database/process_cleanup.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using platform::ProcessInfo;

// The programs, data directories and process ids that count as ours. Only table rows meant to test
// the id use 4242; the others have different ids, so their result rests on paths alone.
const InstallationServers kOurs{
    {Path("C:\\Program Files\\Kestavion\\mariadb\\bin\\mariadbd.exe"),
     Path("C:\\Program Files\\Kestavion\\mariadb\\bin\\mysqld.exe")},
    {Path("C:\\Program Files\\Kestavion\\mariadb\\data")},
    {4242}};

// The process is given as id, image path and arguments. Empty arguments leave only the id and the
// image path to judge by.
struct OwnerCase {
  const char* name;
  ProcessInfo process;
  bool ours;
};
void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

class WinServerOwnership : public ::testing::TestWithParam<OwnerCase> {};

// No resolver is passed, so paths are compared as text and need not exist on the machine running
// the test.
TEST_P(WinServerOwnership, FollowsTheRule) {
  EXPECT_EQ(belongs_to_installation(GetParam().process, kOurs), GetParam().ours);
}

// The rows show how the evidence ranks. A listed program or a --datadir naming our folder is
// enough, whatever the case, slash direction or trailing backslash. Being in our bin folder is
// not: mariadb.exe is refused. Id 4242 counts only for a server whose arguments do not name
// another data directory, so the row with D:\Till is refused, and so is php.exe, as an id can be
// reused by an unrelated process.
INSTANTIATE_TEST_SUITE_P(
    Table, WinServerOwnership,
    ::testing::Values(
        OwnerCase{"our_program", {10, "C:\\Program Files\\Kestavion\\mariadb\\bin\\mariadbd.exe", {}}, true},
        OwnerCase{"our_program_in_other_case",
                  {11, "c:\\program files\\KESTAVION\\MariaDB\\bin\\MARIADBD.EXE", {}}, true},
        OwnerCase{"our_program_with_forward_slashes",
                  {12, "C:/Program Files/Kestavion/mariadb/bin/mariadbd.exe", {}}, true},
        OwnerCase{"our_fallback_program", {13, "C:\\Program Files\\Kestavion\\mariadb\\bin\\mysqld.exe", {}}, true},
        OwnerCase{"our_client_is_no_server", {14, "C:\\Program Files\\Kestavion\\mariadb\\bin\\mariadb.exe", {}},
                  false},
        OwnerCase{"another_installation",
                  {15,
                   "D:\\Till\\mariadb\\bin\\mariadbd.exe",
                   {"D:\\Till\\mariadb\\bin\\mariadbd.exe", "--console", "--datadir=D:\\Till\\mariadb\\data"}},
                  false},
        OwnerCase{"a_folder_that_only_starts_like_ours",
                  {16, "C:\\Program Files\\Kestavion2\\mariadb\\bin\\mariadbd.exe", {}}, false},
        OwnerCase{"shared_program_on_our_data_directory",
                  {17,
                   "C:\\MariaDB 10.11\\bin\\mariadbd.exe",
                   {"C:\\MariaDB 10.11\\bin\\mariadbd.exe", "--datadir=c:\\program files\\kestavion\\MARIADB\\data\\"}},
                  true},
        OwnerCase{"data_directory_as_separate_argument",
                  {18,
                   "C:\\MariaDB 10.11\\bin\\mariadbd.exe",
                   {"mariadbd", "--datadir", "C:/Program Files/Kestavion/mariadb/data"}},
                  true},
        OwnerCase{"named_by_our_pid_file", {4242, "C:\\MariaDB 10.11\\bin\\mariadbd.exe", {}}, true},
        OwnerCase{"pid_file_but_another_data_directory",
                  {4242, "C:\\MariaDB 10.11\\bin\\mariadbd.exe", {"mariadbd.exe", "--datadir=D:\\Till\\mariadb\\data"}},
                  false},
        OwnerCase{"pid_file_but_no_server", {4242, "C:\\Program Files\\Kestavion\\php\\php.exe", {}}, false}),
    [](const auto& p) { return std::string(p.param.name); });

// The family is an argument, so both rules can be checked in one build. The last check shows that
// on Windows the name must carry its .exe: plain mariadbd is refused although its case is right.
TEST(WinServerOwnership, ServerNamesIgnoreCaseOnWindowsOnly) {
  const ProcessInfo upper{1, "C:\\x\\MariaDBd.EXE", {}};
  EXPECT_TRUE(is_mariadb_server(upper, platform::OsFamily::windows));
  EXPECT_FALSE(is_mariadb_server(upper, platform::OsFamily::posix));
  EXPECT_FALSE(is_mariadb_server({2, "C:\\x\\mariadbd", {}}, platform::OsFamily::windows));
}

// Either the image path or the folder after -t is enough. Processes 2 and 3 run a PHP from
// elsewhere and are ours through -t alone, while php-cgi.exe is refused despite lying in our php
// folder, because only php.exe is listed.
TEST(WinPhpOwnership, ProgramOrDocumentRootOfThisInstallation) {
  const InstallationPhp ours{{Path("C:\\Program Files\\Kestavion\\php\\php.exe")},
                             {Path("C:\\Program Files\\Kestavion\\app\\public"), Path("R:\\rt\\app\\public")}};
  EXPECT_TRUE(php_belongs_to_installation({1, "C:\\PROGRAM FILES\\Kestavion\\PHP\\PHP.EXE", {}}, ours));
  EXPECT_TRUE(php_belongs_to_installation(
      {2, "C:\\php8\\php.exe", {"php.exe", "-S", "127.0.0.1:8080", "-t", "c:\\program files\\kestavion\\app\\public"}},
      ours));
  EXPECT_TRUE(php_belongs_to_installation({3, "C:\\php8\\php.exe", {"php", "-t", "r:\\RT\\app\\public\\"}}, ours));
  EXPECT_FALSE(php_belongs_to_installation({4, "C:\\php8\\php.exe", {"php", "-t", "C:\\Other\\app\\public"}}, ours));
  EXPECT_FALSE(php_belongs_to_installation({5, "C:\\Program Files\\Kestavion\\php\\php-cgi.exe", {}}, ours));
}

// A leftover server of this installation started under another spelling of
// its folder (here the 8.3 short name the system gives a long folder name;
// a mapped drive for a network path is the same case) is ours: paths are
// compared as the system resolves them, not as they are spelled.
TEST(WinServerOwnership, AnotherSpellingOfOurFolderIsOurs) {
  namespace fs = std::filesystem;
  test::TempDir dir("kv spelling");
  // Longer than eight characters and containing spaces, so its 8.3 form has to differ from it.
  const Path root = dir.path() / "Kestavion Server Installation";
  // The folders must exist for the system to shorten and resolve them. No mariadbd.exe is created,
  // so by_program also covers a path whose last part is missing.
  fs::create_directories(root / "mariadb" / "bin");
  fs::create_directories(root / "mariadb" / "data");
  wchar_t buf[MAX_PATH];
  // Returns 0 on failure, and the size needed, which is more than MAX_PATH, when the buffer is too
  // small. Only between those is n the length of the text in buf, so both asserts come before it
  // is used.
  const DWORD n = ::GetShortPathNameW(root.c_str(), buf, MAX_PATH);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, static_cast<DWORD>(MAX_PATH));
  const Path short_root(std::wstring(buf, n));
  // A volume may keep no short names, and then the long one comes back and the checks below would
  // prove nothing. Only the last part is compared, since the temp folder above it may itself be
  // spelled short.
  ASSERT_NE(short_root.filename(), root.filename()) << "no short name for a long one";

  EXPECT_EQ(resolved(short_root / "mariadb" / "data"), resolved(root / "mariadb" / "data"));
  // Built from the long spelling, while both processes below use the short one.
  const InstallationServers ours = installation_servers(root);
  // The program lies outside our folder, so only its --datadir can make this process ours.
  const ProcessInfo by_data{
      70, "C:\\MariaDB 10.11\\bin\\mariadbd.exe",
      {"C:\\MariaDB 10.11\\bin\\mariadbd.exe", "--datadir=" + (short_root / "mariadb" / "data").string()}};
  // Has no arguments, so only the image path can match.
  const ProcessInfo by_program{71, short_root / "mariadb" / "bin" / "mariadbd.exe", {}};
  EXPECT_TRUE(belongs_to_installation(by_data, ours, resolved));
  EXPECT_TRUE(belongs_to_installation(by_program, ours, resolved));
  // Lexically these are other folders: the resolution is what finds them.
  EXPECT_FALSE(belongs_to_installation(by_data, ours));
  EXPECT_FALSE(belongs_to_installation(by_program, ours));
}

}  // namespace
}  // namespace kv
