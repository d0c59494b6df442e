/*
 * Runs init_database against a live MariaDB server and judges it by its return value, by how often
 * certain messages appear in the log, and by querying the tables afterwards. The fixture starts
 * the server, then each test writes the SQL scripts it wants into the root's data folder before
 * calling init_database, because which scripts exist, and what they contain, selects the path
 * under test. The last case uses neither fixture nor server.
 */
#include "database/schema.h"
#include "support/installation.h"

#include <gtest/gtest.h>

#include "database/mariadb_lifecycle.h"
#include "database/mariadb_messages.h"
#include "support/mariadb_fixture.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Can be run repeatedly, but its plain INSERT adds a row each time, so the row count of
// kv_prep.runs tells how often the script ran.
const std::string kPrepare =
    "CREATE DATABASE IF NOT EXISTS kv_prep;\n"
    "CREATE TABLE IF NOT EXISTS kv_prep.runs (n INT);\n"
    "INSERT INTO kv_prep.runs VALUES (1);\n";
// Has no IF NOT EXISTS, so running it again over an existing table is an error. It names no
// database either; the tests look for the table in ospos.
const std::string kCore =
    "CREATE TABLE ospos_people (person_id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,\n"
    "  first_name VARCHAR(255) NOT NULL, last_name VARCHAR(255) NOT NULL) CHARACTER SET utf8mb4;\n";
// No unique key covers the names, so a repeated seed would not fail but add a second row, which
// the COUNT(*) check would show.
const std::string kSeed = "INSERT INTO ospos_people (first_name, last_name) VALUES ('Ada', 'Lovelace');\n";

const SchemaOptions kFast{20ms};

class SchemaImport : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT here keeps the test body from running, so tests may use db_
  // unchecked. TearDown still runs and may find it empty.
  void SetUp() override {
    if (!test::debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB is not installed";
    root_.use_template();
    StartOptions o;
    o.attempt_pause = 50ms;
    auto db = start_mariadb(test::installation_of(root_.path()), o);
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
  }
  // wait() follows kill() so that the server has ended before root_, which holds its files, is
  // destroyed.
  void TearDown() override {
    if (db_) {
      (void)db_->child.kill();
      (void)db_->child.wait();
    }
  }
  void script(const std::string& name, const std::string& text) {
    test::write_text(root_.path() / "data" / name, text);
  }
  // Turns a failed query into text, so it shows up as a mismatch in EXPECT_EQ with the server's
  // message. Answers end each row with a newline.
  std::string ask(const std::string& sql) {
    auto r = root_.query(db_->port, sql);
    return r ? *r : "error: " + r.error();
  }
  test::DbRoot root_;
  std::optional<RunningDatabase> db_;
};

TEST_F(SchemaImport, ImportsOnceAndLeavesAnInitialisedDatabaseAlone) {
  script("m_init.dat", kPrepare);
  script("m_core.dat", kCore);
  script("m_seed.dat", kSeed);

  EXPECT_TRUE(init_database(test::installation_of(root_.path()), db_->port, kFast));
  std::string log = root_.log_text();
  EXPECT_EQ(test::count_of(log, dbmsg::importing(1)), 1);
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kImportVerified)), 1);
  EXPECT_EQ(ask("SELECT first_name FROM ospos.ospos_people"), "Ada\n");

  // The log keeps growing across both calls, so the counts below are totals: two preparations, but
  // still one import attempt.
  EXPECT_TRUE(init_database(test::installation_of(root_.path()), db_->port, kFast));
  log = root_.log_text();
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kRunningInit)), 2);
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kAlreadyInitialized)), 1);
  EXPECT_EQ(test::count_of(log, "importing schema attempt"), 1);
  EXPECT_EQ(ask("SELECT COUNT(*) FROM kv_prep.runs"), "2\n");   // the preparation runs every time
  EXPECT_EQ(ask("SELECT COUNT(*) FROM ospos.ospos_people"), "1\n");  // the seed does not
}

TEST_F(SchemaImport, WithoutSeedAVerifiedSchemaSuffices) {
  script("m_core.dat", kCore);
  EXPECT_TRUE(init_database(test::installation_of(root_.path()), db_->port, kFast));
  EXPECT_EQ(test::count_of(root_.log_text(), std::string(dbmsg::kRunningInit)), 0);
  EXPECT_EQ(ask("SELECT COUNT(*) FROM ospos.ospos_people"), "0\n");
}

// A missing core script is not retried: no attempt is logged at all.
TEST_F(SchemaImport, WithoutSchemaScriptFailsAfterTheTest) {
  EXPECT_FALSE(init_database(test::installation_of(root_.path()), db_->port, kFast));
  const std::string log = root_.log_text();
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kNoCoreScript)), 1);
  EXPECT_EQ(test::count_of(log, "importing schema attempt"), 0);
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct FailingCore {
  const char* name;
  const char* core;
};
void PrintTo(const FailingCore& c, std::ostream* os) { *os << c.name; }
class FailingImport : public SchemaImport, public ::testing::WithParamInterface<FailingCore> {};

// Three attempts have two gaps between them, hence two retry messages and one final failure.
TEST_P(FailingImport, IsTriedThreeTimes) {
  script("m_core.dat", GetParam().core);
  script("m_seed.dat", kSeed);
  EXPECT_FALSE(init_database(test::installation_of(root_.path()), db_->port, kFast));
  const std::string log = root_.log_text();
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(test::count_of(log, dbmsg::importing(n)), 1) << log;
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kImportRetry)), 2);
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kAllImportsFailed)), 1);
  EXPECT_EQ(test::count_of(log, std::string(dbmsg::kImportVerified)), 0);
}

// The second script is valid SQL, so only the check for the expected table can reject it.
INSTANTIATE_TEST_SUITE_P(Scripts, FailingImport,
                         ::testing::Values(FailingCore{"syntax_error", "CREATE TABLEX ospos_people (id INT);\n"},
                                           FailingCore{"exits_0_without_the_table",
                                                       "CREATE TABLE other_table (id INT);\n"}),
                         [](const auto& p) { return std::string(p.param.name); });

// The root holds just these two files, so no client is found and the port is never put to use.
// Writing .keep creates the tmp folder the log goes into.
TEST(SchemaWithoutClient, ReturnsFalse) {
  test::TempDir root("kvschema");
  test::write_text(root / "data/m_core.dat", kCore);
  test::write_text(root / "tmp/.keep", "");
  EXPECT_FALSE(init_database(test::installation_of(root.path()), 50000, kFast));
  EXPECT_EQ(test::count_of(test::read_text(root / "tmp/kestavion_server.log"), std::string(dbmsg::kNoClient)), 1);
}

}  // namespace
}  // namespace kv
