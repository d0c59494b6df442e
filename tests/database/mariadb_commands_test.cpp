/*
 * Checks, without starting a server or a tool, that the argument lists, SQL text, socket paths and
 * messages used to run MariaDB come out exactly as expected. The command builders are plain
 * functions from a role, port, path or platform description to a list of strings, so most tests
 * compare whole lists and a changed order fails as surely as a changed option. Parameterised
 * suites hold one row per command line; the Windows rows are first reduced from their documented
 * form to what is really passed. The remaining tests cover SQL quoting, the first-run script,
 * socket folder names and fixed message texts.
 */
#include "database/mariadb_commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "database/mariadb_messages.h"

namespace kv {
namespace {

using Args = std::vector<std::string>;

struct RoleCase {
  ServerRole role;
  Args expected;
};
// GoogleTest finds this overload through the argument's namespace. Without it a failing row would
// be printed as the raw bytes of the struct.
void PrintTo(const RoleCase& c, std::ostream* os) { *os << static_cast<int>(c.role); }

// The result becomes the last part of a test name, so each role needs its own text made of
// letters, digits or underscores. The return after the switch serves only a value outside the
// three enumerators.
std::string role_name(ServerRole r) {
  switch (r) {
    case ServerRole::temporary:
      return "temporary";
    case ServerRole::verification:
      return "verification";
    case ServerRole::production:
      return "production";
  }
  return "unknown";
}

class ServerRoleArgs : public ::testing::TestWithParam<RoleCase> {};

TEST_P(ServerRoleArgs, ListsTheDocumentedArgumentsInOrder) {
  // The path contains a space on purpose: it has to stay inside a single "--datadir=" element with
  // no quotes added, because each element is already one argument.
  EXPECT_EQ(server_role_args(GetParam().role, 49731, "/opt/Kestavion Server/mariadb/data"), GetParam().expected);
}

// The lists build on one another. The verification list is the temporary one without
// "--skip-grant-tables", so passwords count there, and the production list is the verification one
// followed by four tuning options.
INSTANTIATE_TEST_SUITE_P(
    Roles, ServerRoleArgs,
    ::testing::Values(
        RoleCase{ServerRole::temporary,
                 {"--console", "--port=49731", "--datadir=/opt/Kestavion Server/mariadb/data", "--skip-grant-tables",
                  "--bind-address=127.0.0.1", "--skip-name-resolve", "--performance-schema=OFF", "--skip-log-bin"}},
        RoleCase{ServerRole::verification,
                 {"--console", "--port=49731", "--datadir=/opt/Kestavion Server/mariadb/data",
                  "--bind-address=127.0.0.1", "--skip-name-resolve", "--performance-schema=OFF", "--skip-log-bin"}},
        RoleCase{ServerRole::production,
                 {"--console", "--port=49731", "--datadir=/opt/Kestavion Server/mariadb/data",
                  "--bind-address=127.0.0.1", "--skip-name-resolve", "--performance-schema=OFF", "--skip-log-bin",
                  "--innodb-buffer-pool-size=256M", "--innodb-flush-log-at-trx-commit=2", "--max-connections=50",
                  "--max-allowed-packet=64M"}}),
    [](const auto& p) { return role_name(p.param.role); });

TEST(ServerCommand, PutsThePlatformArgumentsInFrontWithNoDefaultsFirst) {
  // The flag set to true is what yields "--user=root" in the expected front. The nullopt is the
  // error log, left out here and added further down.
  const ServerPlatform as_root{Path("/tmp/kestavion-0/db-1.sock"), true, Path("/srv/kv/mariadb/tmp"), std::nullopt,
                               platform::OsFamily::posix};
  const Args cmd = server_command(ServerRole::production, 50000, "/d", as_root);
  const Args front{"--no-defaults", "--socket=/tmp/kestavion-0/db-1.sock", "--tmpdir=/srv/kv/mariadb/tmp",
                   "--user=root"};
  // Fatal on purpose, since the slices below need the elements to exist. The front has 4 entries,
  // so the size must be above 5: four in front, at least one role argument and the one at the end.
  ASSERT_GT(cmd.size(), front.size() + 1);
  EXPECT_EQ(Args(cmd.begin(), cmd.begin() + 4), front);
  // Cutting 4 elements from the front and 1 from the end must leave exactly the role's own list,
  // so the platform can add around it but never inside it.
  EXPECT_EQ(Args(cmd.begin() + 4, cmd.end() - 1), server_role_args(ServerRole::production, 50000, "/d"));
  // Last, after the documented arguments: SQL reads and writes files only in
  // the installation's own empty folder.
  EXPECT_EQ(cmd.back(), "--secure-file-priv=" + (Path("/") / "secure").string());
  // The folder is a sibling of the data directory and does not depend on the role:
  // /srv/kv/mariadb/data gives /srv/kv/mariadb/secure. For "/d" above, the parent is the root,
  // which gives "/secure".
  for (ServerRole role : {ServerRole::temporary, ServerRole::verification, ServerRole::production})
    EXPECT_EQ(server_command(role, 50000, "/srv/kv/mariadb/data", as_root).back(),
              "--secure-file-priv=" + (Path("/srv/kv/mariadb") / "secure").string());
  EXPECT_EQ(server_secure_file_dir("/srv/kv/mariadb/data"), Path("/srv/kv/mariadb/secure"));
  EXPECT_EQ(server_tmp_dir("/srv/kv/mariadb/data"), Path("/srv/kv/mariadb/tmp"));

  // With no temporary folder, no error log and the flag off, the optional arguments vanish
  // completely instead of appearing with empty values.
  const ServerPlatform ordinary{Path("/run/user/1000/kestavion/db-1.sock"), false, std::nullopt, std::nullopt,
                                platform::OsFamily::posix};
  EXPECT_EQ(server_platform_args(ordinary), (Args{"--no-defaults", "--socket=/run/user/1000/kestavion/db-1.sock"}));

  ServerPlatform logged = as_root;
  logged.error_log = server_error_log("/srv/kv/mariadb/data");
  // On POSIX the log option belongs to the leading arguments, between "--tmpdir" and
  // "--user=root". The Windows placement is checked separately below.
  EXPECT_EQ(server_platform_args(logged),
            (Args{"--no-defaults", "--socket=/tmp/kestavion-0/db-1.sock", "--tmpdir=/srv/kv/mariadb/tmp",
                  "--log-error=" + (Path("/srv/kv/mariadb/data") / "mariadb.err").string(), "--user=root"}));
}

// The Windows command lines against the documented columns. Each documented
// list stays whole and in its order; what the platform adds is only
// "--no-defaults" (no option file of another MariaDB on the machine), the
// installation's "--tmpdir" in front of a server's list and its
// "--log-error" behind it (on Windows the later of it and "--console" wins),
// then every server's "--secure-file-priv";
// the tools get "--host=127.0.0.1" when their list names no host. The root
// password travels in MYSQL_PWD, never as "--password=", and the first-run
// SQL on standard input, never after "-e". The installer gets its documented
// list and nothing else: it is another program on Windows and stops at an
// option it does not know.
struct WindowsCase {
  // Used both as the printed label and, unchanged, as the test name suffix, so it may hold only
  // letters, digits and underscores and must differ from row to row.
  const char* name;
  Args actual;
  Args front;
  Args documented;  // the column as written, password included
  Args behind;
};
void PrintTo(const WindowsCase& c, std::ostream* os) { *os << c.name; }
class WindowsCommandLines : public ::testing::TestWithParam<WindowsCase> {};

// Turns a documented column into the arguments really passed. {"--user=root", "--port=50123",
// "-e", "<first-run SQL>"} becomes {"--user=root", "--port=50123"}, while the "-e" of the schema
// test stays, because a different text follows it.
Args without_password_and_sql(const Args& documented) {
  Args out;
  for (std::size_t i = 0; i < documented.size(); ++i) {
    if (documented[i].starts_with("--password=")) continue;
    if (documented[i] == "-e" && i + 1 < documented.size() && documented[i + 1] == "<first-run SQL>") {
      // Skips the SQL text as well: this step moves from "-e" to its value and the loop's own
      // increment moves past that.
      ++i;
      continue;
    }
    out.push_back(documented[i]);
  }
  return out;
}

// Rebuilds the whole command as front, reduced column, behind, and compares it in one go. An
// argument that is missing, added or moved therefore fails the row, and an intended addition has
// to be entered in front or behind.
TEST_P(WindowsCommandLines, AreTheDocumentedColumnsWithOnlyTheDecidedAdditions) {
  const auto& c = GetParam();
  Args expected = c.front;
  for (const auto& a : without_password_and_sql(c.documented)) expected.push_back(a);
  for (const auto& a : c.behind) expected.push_back(a);
  EXPECT_EQ(c.actual, expected);
}

// The user folder is spelled as UTF-8 bytes so that the paths carry non-ASCII characters whatever
// encoding the compiler assumes for source text. A hex escape takes in every hex digit that
// follows it; here the last one is ended by the backslash.
const Path kWinData = path_from_utf8("C:\\Users\\\xd8\xb3\xd8\xa7\xd8\xb1\xd8\xa9\\Kestavion Server\\mariadb\\data");
const Path kWinTmp = path_from_utf8("C:\\Users\\\xd8\xb3\xd8\xa7\xd8\xb1\xd8\xa9\\Kestavion Server\\mariadb\\tmp");

// The socket is left unset, which is why no "--socket" appears in the expected front. The
// operating system is set by hand, so the Windows lists are also checked when the tests run
// elsewhere.
ServerPlatform windows_platform() {
  ServerPlatform p;
  p.tmpdir = kWinTmp;
  p.error_log = server_error_log(kWinData);
  p.os = platform::OsFamily::windows;
  return p;
}

Args windows_server(ServerRole role) { return server_command(role, 50123, kWinData, windows_platform()); }

// Constants at namespace scope are initialised in the order they are defined in a source file, so
// this one and the two server lists below must stay after the two paths they use.
const std::string kDatadirArg = "--datadir=" + kWinData.string();
const Args kServerFront{"--no-defaults", "--tmpdir=" + kWinTmp.string()};
// The error log after "--console", then the folder SQL may use for files
// (the only one: a restored dump or an injection never reaches the user's).
const Args kServerBehind{"--log-error=" + (kWinData / "mariadb.err").string(),
                         "--secure-file-priv=" + server_secure_file_dir(kWinData).string()};
const Args kTcpFront{"--no-defaults", "--host=127.0.0.1"};

// Several rows call the same builder with the same port. The two shutdown rows with "PW" and the
// one without expect one identical command, because the password is dropped from the column; the
// schema and seed imports likewise share theirs. The installer row has nothing in front or behind.
INSTANTIATE_TEST_SUITE_P(
    Columns, WindowsCommandLines,
    ::testing::Values(
        WindowsCase{"temporary_server", windows_server(ServerRole::temporary), kServerFront,
                    {"--console", "--port=50123", kDatadirArg, "--skip-grant-tables", "--bind-address=127.0.0.1",
                     "--skip-name-resolve", "--performance-schema=OFF", "--skip-log-bin"},
                    kServerBehind},
        WindowsCase{"verification_server", windows_server(ServerRole::verification), kServerFront,
                    {"--console", "--port=50123", kDatadirArg, "--bind-address=127.0.0.1", "--skip-name-resolve",
                     "--performance-schema=OFF", "--skip-log-bin"},
                    kServerBehind},
        WindowsCase{"production_server", windows_server(ServerRole::production), kServerFront,
                    {"--console", "--port=50123", kDatadirArg, "--bind-address=127.0.0.1", "--skip-name-resolve",
                     "--performance-schema=OFF", "--skip-log-bin", "--innodb-buffer-pool-size=256M",
                     "--innodb-flush-log-at-trx-commit=2", "--max-connections=50", "--max-allowed-packet=64M"},
                    kServerBehind},
        WindowsCase{"data_directory_installer", installer_command(kWinData, kWinTmp, platform::OsFamily::windows), {},
                    {kDatadirArg}, {}},
        WindowsCase{"first_run_sql", first_run_client_tcp_command(50123), kTcpFront,
                    {"--user=root", "--port=50123", "-e", "<first-run SQL>"}, {}},
        WindowsCase{"stop_temporary_server", admin_shutdown_command(50123), {"--no-defaults"},
                    {"--user=root", "--host=127.0.0.1", "--port=50123", "shutdown"}, {}},
        WindowsCase{"stop_verification_server", admin_shutdown_command(50123), {"--no-defaults"},
                    {"--user=root", "--password=PW", "--host=127.0.0.1", "--port=50123", "shutdown"}, {}},
        WindowsCase{"exit_time_shutdown", admin_shutdown_command(50123), {"--no-defaults"},
                    {"--user=root", "--password=PW", "--host=127.0.0.1", "--port=50123", "shutdown"}, {}},
        WindowsCase{"schema_preparation", schema_prepare_command(50123), kTcpFront,
                    {"--user=root", "--password=PW", "--port=50123"}, {}},
        WindowsCase{"schema_test", schema_test_command(50123), kTcpFront,
                    {"--user=root", "--password=PW", "--port=50123", "-e", "SELECT 1 FROM ospos.ospos_people LIMIT 1"},
                    {}},
        WindowsCase{"schema_import", schema_import_command(50123), kTcpFront,
                    {"--user=root", "--password=PW", "--port=50123", "ospos"}, {}},
        WindowsCase{"seed_import", schema_import_command(50123), kTcpFront,
                    {"--user=root", "--password=PW", "--port=50123", "ospos"}, {}}),
    [](const auto& p) { return std::string(p.param.name); });

// On POSIX the log option stays in front, where it has always taken effect;
// on Windows the console option comes first and the log option last.
TEST(ServerCommand, TheErrorLogFollowsTheConsoleOptionOnWindows) {
  // Only the operating system is changed, so a difference in order between the two commands can
  // come from nothing else.
  ServerPlatform posix = windows_platform();
  posix.os = platform::OsFamily::posix;
  const Args p = server_command(ServerRole::production, 50123, kWinData, posix);
  const Args w = windows_server(ServerRole::production);
  // Gives the index of the first argument with this prefix, or the list's size when there is none.
  // The comparisons below thus speak of order only; the check on the second to last element pins
  // the exact Windows position.
  const auto at = [](const Args& a, std::string_view prefix) {
    return std::ranges::find_if(a, [&](const std::string& x) { return x.starts_with(prefix); }) - a.begin();
  };
  EXPECT_LT(at(p, "--log-error="), at(p, "--console"));
  EXPECT_GT(at(w, "--log-error="), at(w, "--console"));
  // Second to last, because "--secure-file-priv" closes the list.
  EXPECT_EQ(w[w.size() - 2], kServerBehind.front());
  // The POSIX command still ends with "--secure-file-priv", so that argument is not among the
  // trailing ones this function returns; only the log option moves with the platform.
  EXPECT_EQ(server_trailing_args(posix), Args{});
}

struct ToolCase {
  const char* name;
  Args actual;
  Args expected;
};
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class ToolCommands : public ::testing::TestWithParam<ToolCase> {};

// The comparison with the expected list comes first, and the two checks after it hold whatever
// that list says: a password option written into a row by mistake would still fail.
TEST_P(ToolCommands, KeepTheDocumentedOrderWithoutAnyPassword) {
  const auto& c = GetParam();
  EXPECT_EQ(c.actual, c.expected) << c.name;
  // Searched without the equals sign, so a bare "--password" is caught too.
  for (const auto& a : c.actual) EXPECT_EQ(a.find("--password"), std::string::npos) << c.name;
  // MariaDB's programs honour "--no-defaults" only as the very first argument; anywhere else it is
  // rejected as an unknown option.
  EXPECT_EQ(c.actual.front(), "--no-defaults") << c.name;
}

// The data directory question alone adds "-r": in batch mode the client otherwise escapes special
// characters such as backslashes, and the answer would no longer equal the path. The POSIX
// installer rows show that "--tmpdir" goes just before "--datadir" and disappears without a
// temporary folder.
INSTANTIATE_TEST_SUITE_P(
    Runs, ToolCommands,
    ::testing::Values(
        ToolCase{"client ping", ping_client_command(50001),
                 {"--no-defaults", "--user=root", "--host=127.0.0.1", "--port=50001", "--connect-timeout=5", "-N",
                  "-B", "-e", "SELECT 1"}},
        ToolCase{"data directory question", datadir_client_command(50001),
                 {"--no-defaults", "--user=root", "--host=127.0.0.1", "--port=50001", "--connect-timeout=5", "-N",
                  "-B", "-r", "-e", "SELECT @@datadir"}},
        ToolCase{"admin ping", ping_admin_command(50001),
                 {"--no-defaults", "--user=root", "--host=127.0.0.1", "--port=50001", "ping"}},
        ToolCase{"admin shutdown", admin_shutdown_command(50001),
                 {"--no-defaults", "--user=root", "--host=127.0.0.1", "--port=50001", "shutdown"}},
        ToolCase{"first-run SQL", first_run_client_command(50001, "/tmp/kestavion-0/db-1.sock"),
                 {"--no-defaults", "--socket=/tmp/kestavion-0/db-1.sock", "--user=root", "--port=50001",
                  "--protocol=socket"}},
        ToolCase{"temporary stop", admin_socket_shutdown_command("/tmp/kestavion-0/db-1.sock"),
                 {"--no-defaults", "--protocol=socket", "--socket=/tmp/kestavion-0/db-1.sock", "--user=root",
                  "shutdown"}},
        ToolCase{"schema preparation", schema_prepare_command(50001),
                 {"--no-defaults", "--host=127.0.0.1", "--user=root", "--port=50001"}},
        ToolCase{"schema test", schema_test_command(50001),
                 {"--no-defaults", "--host=127.0.0.1", "--user=root", "--port=50001", "-e",
                  "SELECT 1 FROM ospos.ospos_people LIMIT 1"}},
        ToolCase{"schema import", schema_import_command(50001),
                 {"--no-defaults", "--host=127.0.0.1", "--user=root", "--port=50001", "ospos"}},
        ToolCase{"installer", installer_command("/x y/data", std::nullopt, platform::OsFamily::posix),
                 {"--no-defaults", "--skip-test-db", "--auth-root-socket-user=root", "--datadir=/x y/data"}},
        ToolCase{"installer with tmpdir", installer_command("/x y/data", Path("/x y/tmp"), platform::OsFamily::posix),
                 {"--no-defaults", "--skip-test-db", "--auth-root-socket-user=root", "--tmpdir=/x y/tmp",
                  "--datadir=/x y/data"}},
        ToolCase{"first-run SQL over TCP", first_run_client_tcp_command(50001),
                 {"--no-defaults", "--host=127.0.0.1", "--user=root", "--port=50001"}}),
    [](const auto& p) {
      // GoogleTest accepts only letters, digits and underscores here, so "first-run SQL" becomes
      // "first_run_SQL". Two row names that differ only in punctuation would collide.
      std::string n = p.param.name;
      // Taken by reference to change the string in place. The cast matters because std::isalnum is
      // undefined for negative values, which a plain char can hold.
      for (auto& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(PasswordEnv, IsMysqlPwdOnly) {
  EXPECT_EQ(password_env("s3cret"), (EnvList{{"MYSQL_PWD", "s3cret"}}));
}

// A quote and a backslash are each doubled, then the whole is put in single quotes. The input of
// one backslash and one quote thus gives six characters: two backslashes and two quotes between
// the enclosing pair. An empty text still gives a valid literal of two quotes.
TEST(SqlStringLiteral, EscapesQuotesAndBackslashes) {
  EXPECT_EQ(sql_string_literal("abc"), "'abc'");
  EXPECT_EQ(sql_string_literal("it's"), "'it''s'");
  EXPECT_EQ(sql_string_literal("a\\b"), "'a\\\\b'");
  EXPECT_EQ(sql_string_literal("\\'"), "'\\\\'''");
  EXPECT_EQ(sql_string_literal(""), "''");
}

TEST(FirstRunSql, HasTheSevenStatementsInOrderWithThePasswordAsLiteral) {
  // The password holds both characters that need escaping, so unescaped insertion into either
  // account statement would not match the literal below.
  const std::string sql = first_run_sql("p'w\\x");
  const std::string lit = "'p''w\\\\x'";
  // The order carries meaning. A server running with "--skip-grant-tables" refuses account
  // statements until FLUSH PRIVILEGES has loaded the grant tables, so that comes first. DROP USER
  // IF EXISTS goes before CREATE USER so that a repeated run does not stop at an existing account.
  const std::vector<std::string> statements{
      "FLUSH PRIVILEGES",
      "ALTER USER 'root'@'localhost' IDENTIFIED BY " + lit,
      "DROP USER IF EXISTS 'root'@'127.0.0.1'",
      "CREATE USER 'root'@'127.0.0.1' IDENTIFIED BY " + lit,
      "GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION",
      "CREATE DATABASE IF NOT EXISTS ospos CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci",
      "FLUSH PRIVILEGES"};
  std::size_t pos = 0;
  for (const auto& s : statements) {
    // Searching from the end of the previous match is what enforces the order. It also makes the
    // closing FLUSH PRIVILEGES a second occurrence: a search from the start would find the first
    // one again.
    auto at = sql.find(s + ";", pos);
    // Must be fatal: adding to npos would wrap around and send the next search back near the
    // start.
    ASSERT_NE(at, std::string::npos) << s;
    pos = at + s.size() + 1;
  }
  // Nothing but white space after the last statement.
  EXPECT_EQ(sql.find_first_not_of(" \n", pos), std::string::npos);
}

// The same directory gives the same name on a later call and another directory a different one.
// The length is fixed at 24 characters (3 + 16 + 5) however long the data path is, which keeps the
// socket path short.
TEST(SocketPath, NameDependsOnTheDataDirectoryOnly) {
  const std::string a = socket_file_name("/srv/a/mariadb/data");
  EXPECT_EQ(a, socket_file_name("/srv/a/mariadb/data"));
  EXPECT_NE(a, socket_file_name("/srv/b/mariadb/data"));
  EXPECT_EQ(a.size(), std::string("db-0123456789abcdef.sock").size());
  EXPECT_TRUE(a.starts_with("db-") && a.ends_with(".sock"));
}

TEST(SocketPath, PrefersTheRuntimeDirThenTheUsersTmpFolder) {
  if (platform::this_os() == platform::OsFamily::windows) GTEST_SKIP() << "MariaDB has no Unix-domain socket on Windows";
  // The order is the order of preference. A missing runtime directory leaves only the folder in
  // /tmp, and a relative one is passed over in the same way, as the last case with user 7 shows.
  EXPECT_EQ(socket_dir_candidates(std::string("/run/user/1000"), 1000),
            (std::vector<Path>{"/run/user/1000/kestavion", "/tmp/kestavion-1000"}));
  EXPECT_EQ(socket_dir_candidates(std::nullopt, 0), (std::vector<Path>{"/tmp/kestavion-0"}));
  EXPECT_EQ(socket_dir_candidates(std::string("relative/dir"), 7).front(), Path("/tmp/kestavion-7"));
  // Every candidate with its file name stays within the system's limit, the
  // folder of a unique name too.
  for (const auto& d : socket_dir_candidates(std::nullopt, 4294967295u))
    EXPECT_LE((d / socket_file_name("/x")).string().size(), kMaxSocketPath);
  // 4294967295 is the largest 32-bit user id and, with ten digits, the longest when written out.
  // The six characters at the end have the length that the next test requires of a unique name.
  const std::string unique = "/tmp/" + unique_socket_dir_prefix(4294967295u, "/x") + "AbC123";
  EXPECT_LE((Path(unique) / socket_file_name("/x")).string().size(), kMaxSocketPath);
}

// A folder of a unique name names its installation, so that only that
// installation's leftovers are ever cleaned.
TEST(SocketDir, UniqueNamesAreKnownAgainByTheirInstallation) {
  // A name is accepted only as this user's and this data directory's prefix plus exactly six
  // letters or digits. The rejected ones have five characters, seven, a slash among the six,
  // another user id, another data directory, and no unique part at all.
  const Path data = "/srv/shop/mariadb/data";
  const std::string prefix = unique_socket_dir_prefix(1000, data);
  EXPECT_TRUE(prefix.starts_with("kestavion-1000-")) << prefix;
  EXPECT_TRUE(is_unique_socket_dir_name(prefix + "x1Y2z3", 1000, data));
  EXPECT_FALSE(is_unique_socket_dir_name(prefix + "x1Y2z", 1000, data));
  EXPECT_FALSE(is_unique_socket_dir_name(prefix + "x1Y2z3-", 1000, data));
  EXPECT_FALSE(is_unique_socket_dir_name(prefix + "x1/2z3", 1000, data));
  EXPECT_FALSE(is_unique_socket_dir_name(unique_socket_dir_prefix(1001, data) + "x1Y2z3", 1000, data));
  EXPECT_FALSE(is_unique_socket_dir_name(unique_socket_dir_prefix(1000, "/srv/other/mariadb/data") + "x1Y2z3", 1000, data));
  EXPECT_FALSE(is_unique_socket_dir_name("kestavion-1000", 1000, data));
}

TEST(FullDataDir, IsAbsoluteAndNormal) {
  const Path p = full_data_dir("./inst/../inst");
  // The detour through ".." must be folded away and the result anchored to an absolute path,
  // ending in inst/mariadb/data. make_preferred below turns the expected slashes into the host's
  // separators.
  EXPECT_TRUE(p.is_absolute());
  EXPECT_EQ(p, p.lexically_normal());
  EXPECT_TRUE(p.string().ends_with(Path("inst/mariadb/data").make_preferred().string())) << p;
}

TEST(Messages, CarryTheirExactTexts) {
  // The three escapes are the UTF-8 bytes of the long dash. The lifecycle tests search the log for
  // parts of these texts, so a changed wording has to be changed there too.
  EXPECT_EQ(dbmsg::stale_password(49731), "STALE_PASSWORD: auth failed on port 49731 \xE2\x80\x94 reset required");
  EXPECT_EQ(dbmsg::attempt_failed(2, 5, "x"), "MariaDB start attempt 2/5 failed: x");
  EXPECT_EQ(dbmsg::all_attempts_failed(5), "MariaDB failed to start after 5 attempts");
  // Only the attempt number is passed in; the total of 3 is part of the text, unlike the start
  // messages above, which take their total as an argument.
  EXPECT_EQ(dbmsg::echo_importing(3), "Importing schema (attempt 3/3)...");
  EXPECT_EQ(dbmsg::importing(1), "init_database: importing schema attempt 1/3...");
  EXPECT_EQ(dbmsg::echo_starting(50000), "Starting MariaDB on port 50000...");
  EXPECT_EQ(dbmsg::echo_ready(50000), "MariaDB ready (authenticated) on port 50000");
}

}  // namespace
}  // namespace kv
