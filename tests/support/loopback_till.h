// One installation of a test with its running MariaDB (Debian's, started
// as the installation's own start would), for tests of two tills on the
// loopback address.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "database/fast_start_options.h"
#include "database/main_pairing.h"
#include "database/mariadb_lifecycle.h"
#include "database/standby_join.h"
#include "foundation/settings.h"
#include "platform/system.h"
#include "support/installation.h"
#include "support/mariadb_fixture.h"
#include "support/temp_dir.h"

namespace kv::test {

// One installation with its running server.
struct Till {
  DbRoot root;
  std::optional<RunningDatabase> db;

  Till() { root.use_template(); }
  ~Till() { kill(); }
  void start() {
    auto started = start_mariadb(installation_of(root.path()), fast_start_options());
    ASSERT_TRUE(started) << started.error().message() << "\n" << root.log_text();
    db.emplace(std::move(*started));
  }
  void kill() {
    if (!db) return;
    (void)db->child.kill();
    (void)db->child.wait();
    db.reset();
  }
  std::string query(const std::string& sql) {
    if (!db) return "ERROR: this till's server is not running";
    auto r = root.query(db->port, sql);
    return r ? *r : "ERROR: " + r.error();
  }
  // Waits (generously) until `sql` gives `want`; the last answer.
  std::string await(const std::string& sql, const std::string& want) {
    using namespace std::chrono_literals;
    std::string got;
    for (auto until = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < until;) {
      got = query(sql);
      if (got == want) break;
      std::this_thread::sleep_for(100ms);
    }
    return got;
  }
};

// The LAN address a loopback main listens on besides 127.0.0.1; its standby
// connects from 127.0.0.1.
inline constexpr const char* kLoopbackLan = "127.0.0.2";

// Pairs the running `main` with a standby at 127.0.0.1 (the pairing file at
// `out`), then restarts it as a replicating main.
inline void pair_loopback_standby(Till& main, const Path& out) {
  PairRequest rq;
  rq.root = main.root.path();
  rq.db_port = main.db->port;
  rq.root_password = kTemplatePassword;
  rq.client = main.root.path() / "mariadb" / "bin" / "mariadb";
  rq.lan_address = kLoopbackLan;
  rq.standby_address = "127.0.0.1";
  rq.out = out;
  auto paired = pair_standby(rq);
  ASSERT_TRUE(paired) << pair_error_message(paired.error());
  main.kill();
  main.start();
}

// A main with a table of sales (one row, id 1), paired with `standby`
// (stopped; the pairing file at `pairing`) and running as a replicating
// main. `protect_for`: how long its commits wait for the standby's
// acknowledgement (as long as a busy machine may need, for a test that must
// never fall back to not protected).
inline void pair_and_join_loopback(Till& main, Till& standby, const Path& pairing, const char* protect_for) {
  const Path settings = layout::settings_file(main.root.path());
  ASSERT_TRUE(platform::replace_file_atomically(
      settings, settings_text_with(read_text(settings), "semisync_timeout_ms", protect_for), true));
  main.start();
  ASSERT_EQ(main.query("CREATE TABLE ospos.sales (id INT PRIMARY KEY, note VARCHAR(40)) ENGINE=InnoDB;"
                       "INSERT INTO ospos.sales VALUES (1, 'first');"),
            "");
  pair_loopback_standby(main, pairing);
  JoinOptions jo;
  jo.start = fast_start_options();
  auto joined = join_standby(installation_of(standby.root.path()), pairing, jo);
  ASSERT_TRUE(joined) << join_error_message(joined.error()) << "\n" << standby.root.log_text();
}

}  // namespace kv::test
