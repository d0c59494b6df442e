// The Windows command line and environment block rules, case by case, and
// the same arguments read back by a real Windows program.
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/process.h"
#include "platform/win32/command_line.h"
#include "support/temp_dir.h"

namespace kv::platform::win32 {
namespace {

// Checks that quoting an argument and splitting a command line undo each other, then moves on to
// whole command lines and environment blocks. Each table row drives one run of the parameterized
// test, which compares the exact quoted text and then parses it with both split_command_line and
// CommandLineToArgvW, so a mistake shared by our quoter and splitter still shows. The later tests
// take build_command_line, the splitter and environment_block separately, and send awkward
// arguments through run to a launched child that echoes them.
struct QuoteCase {
  const char* name;
  std::wstring arg;
  std::wstring quoted;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// QuoteCase; without it a failure would dump the struct's raw bytes.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class QuoteArgument : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteArgument, WritesWhatTheRulesReadBack) {
  const auto& c = GetParam();
  EXPECT_EQ(quote_argument(c.arg), c.quoted);
  // Read back by our own splitter (after a program name) ...
  const auto split = split_command_line(L"prog " + c.quoted);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[1], c.arg);
  // ... and by the system's.
  int argc = 0;
  // The first token is parsed by different rules from the rest, so the argument under test must
  // come second.
  const std::wstring line = L"prog " + c.quoted;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(argc, 2);
  EXPECT_EQ(std::wstring(argv[1]), c.arg);
  ::LocalFree(argv);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteArgument,
    ::testing::Values(
        QuoteCase{"plain", L"--console", L"--console"},
        QuoteCase{"empty", L"", L"\"\""},
        QuoteCase{"blank", L"a b", L"\"a b\""},
        QuoteCase{"tab", L"a\tb", L"\"a\tb\""},
        QuoteCase{"quote", L"a\"b", L"\"a\\\"b\""},
        QuoteCase{"only_a_quote", L"\"", L"\"\\\"\""},
        QuoteCase{"backslashes_without_quote_stay", L"C:\\dir\\", L"C:\\dir\\"},
        QuoteCase{"trailing_backslash_with_blank", L"C:\\Program Files\\x\\", L"\"C:\\Program Files\\x\\\\\""},
        QuoteCase{"two_trailing_backslashes", L"a b\\\\", L"\"a b\\\\\\\\\""},
        QuoteCase{"backslashes_before_quote", L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
        QuoteCase{"backslash_quote", L"\\\"", L"\"\\\\\\\"\""},
        QuoteCase{"datadir_with_blanks", L"--datadir=C:\\Program Files\\Kestavion\\mariadb\\data",
                  L"\"--datadir=C:\\Program Files\\Kestavion\\mariadb\\data\""},
        QuoteCase{"format_options", L"/fs:NTFS /q /y", L"\"/fs:NTFS /q /y\""},
        QuoteCase{"unicode", L"caf\u00e9 \u4e2d", L"\"caf\u00e9 \u4e2d\""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(CommandLine, ProgramNameIsQuotedPlainlyAndArgumentsFollow) {
  // The empty last argument must appear as a pair of quotes, or the child would receive one
  // argument fewer.
  auto line = build_command_line("C:\\Program Files\\Kestavion\\php\\php.exe", {"-S", "127.0.0.1:8080", ""});
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(*line, L"\"C:\\Program Files\\Kestavion\\php\\php.exe\" -S 127.0.0.1:8080 \"\"");
  line = build_command_line("reg", {"query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer"});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, L"reg query HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer");
  // UTF-8 in, UTF-16 out.
  line = build_command_line("C:\\k\\x.exe", {"\xC3\xA9"});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, L"C:\\k\\x.exe \u00e9");
}

// A quote in the program name has no escaped form, because that token is read without escapes. In
// the last case the argument alone has kMaxCommandLine characters, before the program name and
// blank are added.
TEST(CommandLine, RefusesWhatCannotBeWritten) {
  EXPECT_FALSE(build_command_line("C:\\a\"b.exe", {}));
  EXPECT_FALSE(build_command_line("C:\\x.exe", {"ok", "\xC3"}));   // cut UTF-8
  EXPECT_FALSE(build_command_line("C:\\x.exe", {"\xED\xA0\x80"}));  // an encoded surrogate
  EXPECT_FALSE(build_command_line("C:\\x.exe", {std::string(kMaxCommandLine, 'a')}));
}

TEST(CommandLine, SplitReadsTheProgramNameWithoutEscapes) {
  // The backslash before the closing quote is literal here; under the argument rules it would
  // escape the quote and the name would run on into --a.
  EXPECT_EQ(split_command_line(L"\"C:\\Program Files\\x\\\" --a \"b c\""),
            (std::vector<std::wstring>{L"C:\\Program Files\\x\\", L"--a", L"b c"}));
  // A run of blanks or tabs separates once and yields no empty argument, and quotes may open in
  // the middle of an argument.
  EXPECT_EQ(split_command_line(L"C:\\k\\mariadbd.exe  --console\t--datadir=\"C:\\a b\\data\""),
            (std::vector<std::wstring>{L"C:\\k\\mariadbd.exe", L"--console", L"--datadir=C:\\a b\\data"}));
  EXPECT_EQ(split_command_line(L"x"), (std::vector<std::wstring>{L"x"}));
  // A doubled quote inside a quoted part reads as one literal quote.
  EXPECT_EQ(split_command_line(L"x \"a\"\"b\""), (std::vector<std::wstring>{L"x", L"a\"b"}));
}

TEST(CommandLine, EveryArgumentReachesARealChildUnchanged) {
  // A program whose own path has blanks, so the program name is quoted too.
  test::TempDir dir("kv child dir \xC3\xA9");
  const auto child = dir.path() / "child copy.exe";
  std::filesystem::copy_file(KV_TEST_CHILD, child);
  const std::vector<std::string> args{"plain",
                                      "",
                                      "a b",
                                      "a\"b",
                                      "\\\"",
                                      "C:\\Program Files\\x\\",
                                      "a b\\\\",
                                      "--datadir=C:\\Program Files\\Kestavion Server\\mariadb\\data",
                                      "/fs:NTFS /q /y",
                                      "caf\xC3\xA9 \xE4\xB8\xAD",
                                      "%PATH% ^& | < >",
                                      "trailing\\"};
  LaunchOptions o;
  o.stdout_to = OutputTo::capture;
  // The child takes "args" as its command and prints only what follows, one argument per line, so
  // an empty one shows as a bare newline.
  std::vector<std::string> with_command{"args"};
  with_command.insert(with_command.end(), args.begin(), args.end());
  auto r = run(child, with_command, o);
  ASSERT_TRUE(r) << r.error();
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(r->out, expected);
}

TEST(EnvironmentBlock, AddsAndReplacesWithoutRegardToCaseAndSorts) {
  // The first entry's name itself begins with '=', so its separator is the second one.
  const std::vector<std::wstring> current{L"=C:=C:\\work", L"Path=C:\\Windows", L"zeta=1", L"ALPHA=2", L"TEMP=C:\\t"};
  const std::wstring block = environment_block(current, {{L"PATH", L"C:\\new"}, {L"MYSQL_PWD", L"s e=cret"}});
  std::vector<std::wstring> entries;
  // Each entry ends in a NUL and an empty entry ends the block, hence the step of size plus one.
  for (std::size_t at = 0; at < block.size() && block[at] != L'\0';) {
    std::wstring e(block.c_str() + at);
    at += e.size() + 1;
    entries.push_back(e);
  }
  EXPECT_EQ(entries, (std::vector<std::wstring>{L"=C:=C:\\work", L"ALPHA=2", L"MYSQL_PWD=s e=cret", L"PATH=C:\\new",
                                                L"TEMP=C:\\t", L"zeta=1"}));
  // Guards the subtraction below, which would wrap around on a shorter block.
  ASSERT_GE(block.size(), 2u);
  EXPECT_EQ(block.substr(block.size() - 2), std::wstring(2, L'\0'));
  // A later addition of the same name wins; an empty block is still ended.
  EXPECT_EQ(environment_block({}, {{L"a", L"1"}, {L"A", L"2"}}), std::wstring(L"A=2\0\0", 5));
  EXPECT_EQ(environment_block({}, {}), std::wstring(2, L'\0'));
  EXPECT_TRUE(same_env_name(L"Path", L"PATH"));
  // Whole names are compared, so setting PATH cannot displace PATHEXT.
  EXPECT_FALSE(same_env_name(L"PATH", L"PATHEXT"));
}

}  // namespace
}  // namespace kv::platform::win32
