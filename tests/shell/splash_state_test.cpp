/*
 * Checks that a splash page which loads late, or loads again, still gets the whole startup state,
 * and how failures are worded for it. LatePage stands in for the window: reports made on the
 * SplashView base arrive in eval_in_splash as scripts, while the base also keeps them in a
 * SplashState. splash_page_loaded turns that state into one replay script. The remaining tests
 * need no view: they call the functions that build the failure script, write the details text with
 * secrets hidden, and parse what the page asks for.
 */
#include "shell/splash_state.h"

#include <gtest/gtest.h>

#include <mutex>

#include "shell/splash_view.h"
#include "shell/stage_protocol.h"

namespace kv {
namespace {

// A view whose splash page is not there yet: scripts evaluated now are lost,
// as in a window whose page has not run its script.
class LatePage final : public SplashView {
 public:
  // Sorts each script by whether the page is loaded at that moment, so a test can tell what a real
  // page would have missed from what it would have run.
  void eval_in_splash(std::string script) override {
    std::lock_guard l(m);
    (loaded ? seen : lost).push_back(std::move(script));
  }
  std::expected<void, std::string> create_main_window(const std::string&) override { return {}; }
  void load() {
    {
      std::lock_guard l(m);
      loaded = true;
    }
    // Called after the lock is released: the replay comes back through eval_in_splash, which takes
    // the same non-recursive mutex and would deadlock inside the block. loaded is already true by
    // then, so the replay lands in seen.
    splash_page_loaded();
  }
  std::mutex m;
  bool loaded = false;
  std::vector<std::string> lost, seen;
};

TEST(SplashState, WhatArrivedBeforeThePageLoadedIsHandedToItOnLoad) {
  LatePage page;
  page.report_attempt(true);
  page.report_stage(stage::db_ready);
  page.report_failure({FailureKind::database_failed, "MariaDB failed to start after 5 attempts"});
  EXPECT_EQ(page.lost.size(), 3u);
  page.load();
  // The three lost reports come back as a single evaluation, not one script each.
  ASSERT_EQ(page.seen.size(), 1u);
  const std::string& replay = page.seen[0];
  const auto attempt = replay.find(attempt_script(true, 1));
  const auto stage = replay.find(stage_script(stage::db_ready));
  // Only the start of the call is matched; the fields after the kind are checked in
  // FailureScripts.
  const auto error = replay.find("__kvError('MariaDB failed to start after 5 attempts',{kind:'database_failed'");
  ASSERT_NE(attempt, std::string::npos) << replay;
  ASSERT_NE(stage, std::string::npos) << replay;
  ASSERT_NE(error, std::string::npos) << replay;
  EXPECT_LT(attempt, stage);
  EXPECT_LT(stage, error);
  // Live from now on; a reload gets the whole state again.
  page.report_stage(stage::php_starting);
  EXPECT_EQ(page.seen.back(), stage_script(stage::php_starting));
  page.splash_page_loaded();
  EXPECT_NE(page.seen.back().find(stage_script(stage::php_starting)), std::string::npos);
  // A stage report does not clear a failure, so the second replay still holds the error reported
  // before the first load.
  EXPECT_NE(page.seen.back().find("__kvError("), std::string::npos);
}

TEST(SplashState, ANewAttemptStartsFromNothingWithTheNextNumber) {
  LatePage page;
  page.report_attempt(true);
  page.report_stage(stage::db_ready);
  page.report_failure({FailureKind::not_ready, "no answer"});
  page.report_attempt(false);
  const SplashState s = page.splash_state();
  EXPECT_EQ(s.attempt, 2);
  EXPECT_FALSE(s.first_run);
  EXPECT_TRUE(s.stages.empty());
  EXPECT_FALSE(s.failure);
  // With no stages and no failure kept, the replay is the attempt script alone.
  EXPECT_EQ(splash_replay_script(s), attempt_script(false, 2));
}

// name is both the text failure_kind_name must return and the suffix of the test's name, so it has
// to be unique and hold only letters, digits and underscores.
struct FailureCase {
  FailureKind kind;
  const char* name;
  bool retry;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureScripts : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureScripts, CarryTheKindWhetherRetryHelpsAndTheEscapedTexts) {
  PageFailure f;
  f.kind = GetParam().kind;
  f.can_retry = retry_can_help(f.kind);
  f.message = "can't open \"C:\\x\"\nline two";
  f.log_available = true;
  f.details = "Error: it's\n";
  EXPECT_EQ(f.can_retry, GetParam().retry);
  EXPECT_EQ(failure_kind_name(f.kind), GetParam().name);
  // The message is expected through escape_for_page itself, so it is the details literal that pins
  // the escaping: the apostrophe in "it's" gains a backslash, and the line feed becomes a
  // backslash and an n. Without that the single-quoted script string would end early or break
  // across lines.
  EXPECT_EQ(failure_script(f), "if(window.__kvError){window.__kvError('" + escape_for_page(f.message) + "',{kind:'" +
                                   GetParam().name + "',retry:" + (GetParam().retry ? "true" : "false") +
                                   ",log:true,details:'Error: it\\'s\\n'});}");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FailureScripts,
    ::testing::Values(FailureCase{FailureKind::mariadb_missing, "mariadb_missing", false},
                      FailureCase{FailureKind::php_missing, "php_missing", false},
                      FailureCase{FailureKind::app_missing, "app_missing", false},
                      FailureCase{FailureKind::install_not_writable, "install_not_writable", true},
                      FailureCase{FailureKind::data_not_writable, "data_not_writable", true},
                      FailureCase{FailureKind::settings_unreadable, "settings_unreadable", true},
                      FailureCase{FailureKind::database_failed, "database_failed", true},
                      FailureCase{FailureKind::php_failed, "php_failed", true},
                      FailureCase{FailureKind::not_ready, "not_ready", true},
                      FailureCase{FailureKind::fenced, "fenced", false},
                      FailureCase{FailureKind::install_not_prepared, "install_not_prepared", false},
                      FailureCase{FailureKind::standby_needs_lan, "standby_needs_lan", false},
                      FailureCase{FailureKind::internal, "internal", true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SplashState, DetailsHoldTheErrorStageAndLogTailButNoSecret) {
  PageFailure f;
  f.kind = FailureKind::database_failed;
  f.message = "MariaDB failed to start after 5 attempts";
  DetailsInput in;
  // Holds a pointer to f, so f must outlive both failure_details calls.
  in.failure = &f;
  in.last_stage = "db_ready";
  in.log_path = "/srv/kv/tmp/kestavion_server.log";
  in.log_available = true;
  in.log_tail = "[1] one\n[2] password is Secr3tPassw0rd\n";
  // "ab" also occurs inside database_failed, so hiding it would garble the cause line and fail the
  // check on it below.
  in.secrets = {"Secr3tPassw0rd", "ab"};  // too short to hide: left as it is
  const std::string d = failure_details(in);
  EXPECT_NE(d.find("Error: MariaDB failed to start after 5 attempts\n"), std::string::npos) << d;
  EXPECT_NE(d.find("Cause: database_failed\n"), std::string::npos) << d;
  EXPECT_NE(d.find("Last stage reached: db_ready\n"), std::string::npos) << d;
  EXPECT_NE(d.find("Server log: /srv/kv/tmp/kestavion_server.log\n"), std::string::npos) << d;
  EXPECT_NE(d.find("[1] one\n[2] password is <hidden>\n"), std::string::npos) << d;
  // Looks for the first six characters alone, so a secret hidden only in part fails too.
  EXPECT_EQ(d.find("Secr3t"), std::string::npos) << d;

  // log_tail stays set: its absence from the second text shows that log_available decides whether
  // it is printed.
  in.log_available = false;
  in.last_stage = "";
  const std::string no_log = failure_details(in);
  EXPECT_NE(no_log.find("Last stage reached: none\n"), std::string::npos) << no_log;
  EXPECT_NE(no_log.find("(could not be written)"), std::string::npos) << no_log;
  EXPECT_EQ(no_log.find("[1] one"), std::string::npos) << no_log;
}

TEST(SplashState, PageRequests) {
  EXPECT_EQ(parse_splash_request("retry").kind, SplashRequestKind::retry);
  EXPECT_EQ(parse_splash_request("open_log").kind, SplashRequestKind::open_log);
  EXPECT_EQ(parse_splash_request("painted").kind, SplashRequestKind::painted);
  // painted takes no argument, so a trailing colon makes it unknown, while shown keeps what
  // follows its colon unchanged, spaces and bar included.
  EXPECT_EQ(parse_splash_request("painted:").kind, SplashRequestKind::unknown);
  const auto shown = parse_splash_request("shown:Failed to start | x");
  EXPECT_EQ(shown.kind, SplashRequestKind::shown);
  EXPECT_EQ(shown.text, "Failed to start | x");
  EXPECT_EQ(parse_splash_request("Retry").kind, SplashRequestKind::unknown);
  EXPECT_EQ(parse_splash_request("").kind, SplashRequestKind::unknown);
}

}  // namespace
}  // namespace kv
