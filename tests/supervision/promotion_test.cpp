// A standby promoted against Debian's MariaDB on loopback (the main listens
// on 127.0.0.2 besides 127.0.0.1, the standby connects from 127.0.0.1; a
// network namespace would add nothing the loopback pair does not show).
// Sales are written one transaction at a time while the main's server is
// killed; every sale the writer was told had been stored is on the promoted
// till, which then starts as a main and takes new sales. While the main still
// answers, a promotion without --force is refused and changes nothing.
#include "supervision/promotion.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "database/main_pairing.h"
#include "database/mariadb_stop.h"
#include "database/pair_state.h"
#include "database/pairing_file.h"
#include "database/standby_join.h"
#include "foundation/child_processes.h"
#include "foundation/settings.h"
#include "platform/system.h"
#include "support/installation.h"
#include "support/loopback_till.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::Till;

constexpr int kFirstSale = 1000;

class Promotion : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB is not installed";
    main_.emplace();
    standby_.emplace();
  }

  // A main paired with the standby and restarted as a replicating main
  // (see test::pair_and_join_loopback).
  void pair_and_join(const char* protect_for = "1000") {
    test::pair_and_join_loopback(*main_, *standby_, pairing_, protect_for);
  }

  // The standby's server asked to stop, as the till's own stop does.
  void stop_standby() {
    ASSERT_TRUE(standby_->db);
    (void)stop_mariadb(test::installation_of(standby_->root.path()), standby_->db->port, standby_->db->child, 60s);
    standby_->db.reset();
  }

  PromoteOptions options(bool force) {
    PromoteOptions o;
    o.start = test::fast_start_options();
    o.force = force;
    o.main_probe = 5s;
    return o;
  }
  std::expected<Promoted, PromotionError> promote(bool force) {
    return promote_standby(test::installation_of(standby_->root.path()), options(force));
  }

  test::TempDir files_;
  Path pairing_ = files_ / "standby.kvpair";
  std::optional<Till> main_;
  std::optional<Till> standby_;
};

std::set<int> ids_in(const std::string& lines) {
  std::set<int> ids;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) ids.insert(std::stoi(line));
  return ids;
}

TEST_F(Promotion, EverySaleStoredOnTheKilledMainIsOnThePromotedTillWhichThenServesAsMain) {
  pair_and_join("600000");
  standby_->start();
  const std::string settings_before = test::read_text(layout::settings_file(standby_->root.path()));
  const auto followed = load_pair_state(standby_->root.path());
  ASSERT_TRUE(followed);
  ASSERT_EQ(followed->generation, 1u);

  // Sales one transaction each; the writer prints a sale's id once the
  // server has told it the sale is stored.
  std::string script;
  for (int i = kFirstSale; i < kFirstSale + 100000; ++i)
    script += "INSERT INTO ospos.sales VALUES (" + std::to_string(i) + ", 'sale');\nSELECT " + std::to_string(i) +
              ";\n";
  std::expected<RunOutput, std::string> written = std::unexpected("not run");
  std::jthread writer([&, port = main_->db->port] {
    RunOptions o;
    o.env_add = {{"MYSQL_PWD", test::kTemplatePassword}};
    o.stdin_bytes = script;
    written = run_hidden("/usr/bin/mariadb",
                         {"--no-defaults", "--host=127.0.0.1", "--user=root", "--port=" + std::to_string(port), "-N",
                          "-B", "--unbuffered"},
                         o);
  });
  std::string seen;
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    seen = standby_->query("SELECT COUNT(*) >= 300 FROM ospos.sales WHERE id >= " + std::to_string(kFirstSale));
    if (seen == "1\n") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(seen, "1\n") << standby_->query("SHOW ALL SLAVES STATUS");
  EXPECT_EQ(main_->query("SHOW STATUS LIKE 'Rpl_semi_sync_master_no_tx'"), "Rpl_semi_sync_master_no_tx\t0\n");
  main_->kill();  // in the middle of the sales
  writer.join();
  ASSERT_TRUE(written) << written.error();
  ASSERT_NE(written->exit_code, 0) << "the writer ended before the main was killed";
  const std::set<int> stored = ids_in(written->out);
  ASSERT_GE(stored.size(), 300u);

  stop_standby();
  auto promoted = promote(true);
  ASSERT_TRUE(promoted) << promotion_error_message(promoted.error()) << "\n" << standby_->root.log_text();
  EXPECT_EQ(promoted->generation, 2u);
  EXPECT_FALSE(promoted->main_checked);
  EXPECT_FALSE(promoted->new_pair_key);

  // Its files: role = main, every other line as it was; the next generation
  // of the same pairing and key, owner-only.
  const Path sroot = standby_->root.path();
  EXPECT_EQ(test::read_text(layout::settings_file(sroot)), settings_text_with(settings_before, "role", "main"));
  const auto now = load_pair_state(sroot);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->generation, 2u);
  EXPECT_EQ(now->pairing, followed->pairing);
  EXPECT_EQ(now->pair_key, followed->pair_key);
  EXPECT_EQ(platform::file_mode(replication_files::pair_state(sroot)), 0600u);
  EXPECT_EQ(standby_->root.log_text().find(now->pair_key), std::string::npos);

  // It starts as a main: no replication, writable, every stored sale there.
  standby_->start();
  EXPECT_EQ(standby_->query("SELECT @@read_only"), "0\n");
  EXPECT_EQ(standby_->query("SHOW ALL SLAVES STATUS"), "");
  const std::set<int> present = ids_in(standby_->query("SELECT id FROM ospos.sales WHERE id >= " +
                                                       std::to_string(kFirstSale) + " ORDER BY id"));
  std::vector<int> missing;
  for (int id : stored)
    if (!present.contains(id)) missing.push_back(id);
  EXPECT_TRUE(missing.empty()) << missing.size() << " stored sales are missing, the first " << missing.front();
  EXPECT_EQ(standby_->query("INSERT INTO ospos.sales VALUES (1, 'dup')").find("ERROR"), 0u);
  EXPECT_EQ(standby_->query("INSERT INTO ospos.sales VALUES (999, 'on the new main'); "
                            "SELECT note FROM ospos.sales WHERE id = 999"),
            "on the new main\n");

  // Promoted once, it is no standby any more.
  standby_->kill();
  auto again = promote(true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, PromotionFailure::not_standby);
}

TEST_F(Promotion, WhileTheMainAnswersItIsRefusedAndTheStandbyGoesOnFollowing) {
  pair_and_join();
  const Path sroot = standby_->root.path();
  const std::string settings_before = test::read_text(layout::settings_file(sroot));
  const std::string pair_before = test::read_text(replication_files::pair_state(sroot));
  ASSERT_EQ(main_->query("INSERT INTO ospos.sales VALUES (2, 'before the promotion')"), "");

  auto refused = promote(false);
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().kind, PromotionFailure::database);
  EXPECT_EQ(refused.error().database.kind, PromoteFailure::main_answers) << promotion_error_message(refused.error());
  EXPECT_NE(promotion_error_message(refused.error()).find("--force"), std::string::npos);
  EXPECT_EQ(test::read_text(layout::settings_file(sroot)), settings_before);
  EXPECT_EQ(test::read_text(replication_files::pair_state(sroot)), pair_before);

  // Still a standby: it resumes replication at its next start.
  standby_->start();
  ASSERT_EQ(main_->query("INSERT INTO ospos.sales VALUES (3, 'after the refusal')"), "");
  EXPECT_EQ(standby_->await("SELECT COUNT(*) FROM ospos.sales WHERE id IN (2, 3)", "2\n"), "2\n")
      << standby_->query("SHOW ALL SLAVES STATUS");
  EXPECT_EQ(standby_->query("SELECT @@read_only"), "1\n");

  // Once the main is gone, the same promotion goes through.
  main_->kill();
  stop_standby();
  auto promoted = promote(false);
  ASSERT_TRUE(promoted) << promotion_error_message(promoted.error()) << "\n" << standby_->root.log_text();
  EXPECT_TRUE(promoted->main_checked);
  standby_->start();
  EXPECT_EQ(standby_->query("SELECT COUNT(*) FROM ospos.sales WHERE id IN (1, 2, 3)"), "3\n");
  EXPECT_EQ(standby_->query("SELECT @@read_only"), "0\n");
}

}  // namespace
}  // namespace kv
