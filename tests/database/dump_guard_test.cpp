/*
 * Feeds SQL text to a DumpGuard and checks which risk it finds, if there is one. The table cases
 * go through the guard twice, once whole by way of whole() and once byte by byte, and both runs
 * must give the same answer. A guard is fed in order, then finished, then asked; the line length
 * test asks between feeds, because that risk must show while a line is still growing. The last
 * test goes through check_dump_file and expects each guard finding to come back as the matching
 * file problem.
 */
#include "database/dump_guard.h"

#include <gtest/gtest.h>

#include "database/dump_file.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

// An empty risk means the guard must find nothing. The text ends at its first zero byte, so a case
// cannot hold one.
struct GuardCase {
  const char* name;
  const char* text;
  std::optional<DumpRisk> risk;
};
// GoogleTest finds this by argument lookup and prints the case's name in failures; without it the
// struct would be shown as raw bytes.
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

// finish() tells the guard that no more text comes. It matters for texts that end in the deciding
// word with no space or semicolon behind it, such as "SELECT 1; GRANT" or "use `mysql`".
std::optional<DumpRisk> whole(std::string_view text) {
  DumpGuard g;
  g.feed(text);
  g.finish();
  return g.found();
}

class DumpGuardCases : public ::testing::TestWithParam<GuardCase> {};

// The same answer whether the text comes whole or one byte at a time (a
// file's pieces end anywhere: in a word, a quote, a comment's opening).
TEST_P(DumpGuardCases, FindsWhatChangesTheServerItselfAndNothingElse) {
  const auto& c = GetParam();
  EXPECT_EQ(whole(c.text), c.risk);
  DumpGuard bytewise;
  // One-byte pieces put a boundary at every place in the text, so state the guard fails to carry
  // from one feed to the next shows up as a different answer.
  for (const char* p = c.text; *p; ++p) bytewise.feed(std::string_view(p, 1));
  bytewise.finish();
  EXPECT_EQ(bytewise.found(), c.risk);
}

constexpr auto kSchema = DumpRisk::system_schema;
constexpr auto kAccounts = DumpRisk::accounts;

INSTANTIATE_TEST_SUITE_P(
    Cases, DumpGuardCases,
    ::testing::Values(
        // What our dumps hold.
        GuardCase{"OwnDumpShape",
                  "/*M!999999\\- enable the sandbox mode */\n-- MariaDB dump 10.19  Distrib 10.11.6-MariaDB, for "
                  "debian-linux-gnu (x86_64)\n/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' "
                  "*/;\n/*!40000 DROP DATABASE IF EXISTS `ospos`*/;\nCREATE DATABASE /*!32312 IF NOT EXISTS*/ `ospos` "
                  "/*!40100 DEFAULT CHARACTER SET utf8mb4 */;\nUSE `ospos`;\nINSERT INTO `ospos_people` VALUES "
                  "(1,'mysql.user is only text','GRANT ALL','it''s'),(2,'a\\'b','DROP USER x',NULL);\nDELIMITER ;;\n"
                  "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`127.0.0.1`*/ /*!50003 TRIGGER t BEFORE INSERT ON p FOR "
                  "EACH ROW SET NEW.n = 1 */;;\nDELIMITER ;\n-- GRANT in a comment\n# REVOKE too\n/* CREATE USER "
                  "x */\n-- Dump completed on 2026-01-01 12:00:00\n",
                  std::nullopt},
        GuardCase{"ColumnsNamedUserOrPassword", "CREATE TABLE t (`user` INT, password TEXT, `grant` INT);\n"
                                                 "ALTER TABLE t DROP `user`;\n",
                  std::nullopt},
        GuardCase{"ADatabaseNamedLikeIt", "CREATE DATABASE `mysql_shop`; USE mysql_shop; SELECT mysql2.x;",
                  std::nullopt},
        // The server's own schema.
        GuardCase{"Qualified", "INSERT INTO mysql.global_priv VALUES ('%','x','{}');", kSchema},
        GuardCase{"QualifiedQuoted", "UPDATE `MySQL` . `user` SET x = 1;", kSchema},
        GuardCase{"QualifiedAnsiQuotes", "DELETE FROM \"mysql\".\"db\";", kSchema},
        GuardCase{"Use", "USE mysql;\nINSERT INTO user VALUES (1);", kSchema},
        GuardCase{"UseQuoted", "use `mysql`", kSchema},
        GuardCase{"ClientCommandUse", "\\u mysql\n", kSchema},
        GuardCase{"DropDatabase", "/*!40000 DROP DATABASE IF EXISTS `mysql`*/;", kSchema},
        GuardCase{"CreateSchemaIfNotExists", "CREATE SCHEMA IF NOT EXISTS mysql;", kSchema},
        GuardCase{"InsideAnExecutableComment", "/*!50003 INSERT INTO mysql.user VALUES (1) */;", kSchema},
        GuardCase{"CommentBetweenNameAndDot", "SELECT * FROM mysql /* x */ .user;", kSchema},
        // Accounts and privileges.
        GuardCase{"CreateUser", "CREATE USER 'x'@'%' IDENTIFIED BY 'y';", kAccounts},
        GuardCase{"CreateOrReplaceUser", "create or replace user x;", kAccounts},
        GuardCase{"DropUser", "DROP USER IF EXISTS root@localhost;", kAccounts},
        GuardCase{"AlterUser", "ALTER USER root IDENTIFIED BY 'x';", kAccounts},
        GuardCase{"RenameUser", "RENAME USER a TO b;", kAccounts},
        GuardCase{"Grant", "GRANT ALL ON *.* TO x;", kAccounts},
        GuardCase{"Revoke", "REVOKE ALL ON *.* FROM root;", kAccounts},
        GuardCase{"SetPassword", "SET PASSWORD FOR root = PASSWORD('x');", kAccounts},
        GuardCase{"Roles", "CREATE ROLE admin;", kAccounts},
        GuardCase{"DefaultRole", "SET DEFAULT ROLE admin FOR root;", kAccounts},
        GuardCase{"AtTheVeryEnd", "SELECT 1; GRANT", kAccounts},
        // A file that turns backslash escapes off to hide a statement in what
        // would otherwise read as quoted text: read both ways, it is found.
        GuardCase{"HiddenBehindNoBackslashEscapes",
                  "SET sql_mode='NO_BACKSLASH_ESCAPES';\nSELECT 'x\\'; DROP USER root; -- ';\n", kAccounts},
        GuardCase{"EscapesOffSpelledInParts",
                  "SET sql_mode=CONCAT('NO_BACKSLASH','_ESCAPES');\nSELECT 'x\\'; GRANT ALL ON *.* TO x; -- ';\n",
                  kAccounts},
        GuardCase{"EscapesOffAsANumber", "SET SESSION sql_mode = 2097152;\nSELECT 'x\\'; GRANT ALL ON *.* TO x; -- ';\n",
                  kAccounts},
        // A shop's own data: an escaped quote and a customer named Grant are
        // no statement, with the sql_mode lines every dump has.
        GuardCase{"EscapedQuotesInData",
                  "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\nINSERT INTO p VALUES "
                  "(1,'O\\'Brien','Grant Street'),(2,'it\\'s','drop user');\n/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n",
                  std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

// The opening is 23 bytes, so three pieces of 300 make 923, below the limit of 1000. If the
// newline did not restart the count, the next piece would already bring it to 1224. The quote is
// still open at that newline, so the count follows lines of the file, not statements. On the
// second line the fourth piece makes 1200, and the risk is reported before any newline or
// finish().
TEST(DumpGuard, ALineLongerThanTheLimitIsFoundWithoutHoldingIt) {
  DumpGuard g(1000);
  const std::string piece(300, 'x');
  g.feed("INSERT INTO t VALUES ('");
  for (int i = 0; i < 3; ++i) g.feed(piece);  // 923 bytes on one line
  EXPECT_EQ(g.found(), std::nullopt);
  g.feed("\n");
  for (int i = 0; i < 3; ++i) g.feed(piece);  // a new line: counted from 0
  EXPECT_EQ(g.found(), std::nullopt);
  g.feed(piece);
  EXPECT_EQ(g.found(), DumpRisk::line_too_long);
}

// The file check refuses them before anything is loaded, and says why.
TEST(DumpGuard, TheFileCheckRefusesWhatTheGuardFinds) {
  test::TempDir dir;
  // With this head and tail each file passes as a whole dump, so a refusal below can come just
  // from what stands between them.
  const std::string head = "-- MariaDB dump 10.19\n";
  const std::string tail = "-- Dump completed on 2026-01-01 12:00:00\n";
  test::write_text(dir / "accounts.sql", head + "GRANT ALL ON *.* TO 'x'@'%';\n" + tail);
  test::write_text(dir / "schema.sql", head + "USE mysql;\n" + tail);
  test::write_text(dir / "long.sql", head + "INSERT INTO t VALUES ('" + std::string(5000, 'a') + "');\n" + tail);
  test::write_text(dir / "fine.sql", head + "INSERT INTO t VALUES ('GRANT');\n" + tail);
  EXPECT_EQ(check_dump_file(dir / "accounts.sql").error(), DumpFileProblem::accounts);
  EXPECT_EQ(check_dump_file(dir / "schema.sql").error(), DumpFileProblem::system_schema);
  // The long line has 23 + 5000 + 3 = 5026 bytes, over the 4096 given here. The same file passes
  // below with the default limit, so the refusal depends on the limit and not on the content.
  EXPECT_EQ(check_dump_file(dir / "long.sql", 4096).error(), DumpFileProblem::line_too_long);
  EXPECT_TRUE(check_dump_file(dir / "long.sql"));
  EXPECT_TRUE(check_dump_file(dir / "fine.sql"));
  EXPECT_NE(describe(DumpFileProblem::system_schema).find("`mysql` schema"), std::string::npos);
  EXPECT_NE(describe(DumpFileProblem::line_too_long).find("packet limit"), std::string::npos);
}

}  // namespace
}  // namespace kv
