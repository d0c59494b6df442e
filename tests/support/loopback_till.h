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
#include "support/installation.h"
#include "support/mariadb_fixture.h"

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

}  // namespace kv::test
