/*
 * Checks the state that the server's parts share: it is reached through lock(), whose guard gives
 * access to the fields and reports whether an exception once left a critical section. The last
 * test starts real child processes to show that replacing a stored child does not end it.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/child_processes.h"
#include "foundation/server_state.h"
#include "platform/process.h"

namespace kv {
namespace {

TEST(ServerState, StartsEmptyWithTheInstallRoot) {
  auto state = make_server_state("/srv/kv");
  auto g = state->lock();
  EXPECT_FALSE(g->php_child);
  EXPECT_FALSE(g->db_child);
  EXPECT_EQ(g->install_root, Path("/srv/kv"));
  EXPECT_EQ(g->db_port, 0);
  EXPECT_FALSE(g.broken());
}

TEST(ServerState, AFaultInsideTheCriticalSectionMarksTheLockBrokenForGood) {
  auto state = make_server_state(".");
  try {
    auto g = state->lock();
    g->db_port = 1;
    // Unwinding destroys the guard while the exception is in flight. Later locks succeed, but they
    // report that the fields may be half changed.
    throw std::runtime_error("fault while holding the lock");
  } catch (const std::runtime_error&) {
  }
  {
    auto g = state->lock();  // still available
    EXPECT_TRUE(g.broken());
  }
  EXPECT_TRUE(state->lock().broken());
}

TEST(ServerState, NormalExitOfAGuardLeavesItSound) {
  auto state = make_server_state(".");
  {
    auto g = state->lock();
    g->db_port = 4;
  }
  EXPECT_FALSE(state->lock().broken());
  EXPECT_EQ(state->lock()->db_port, 4);
}

TEST(ServerState, StoringAChildOverAnotherLeavesTheOldProcessRunning) {
  auto state = make_server_state(".");
  auto first = spawn_hidden(KV_TEST_CHILD, {"sleep:20000"});
  auto second = spawn_hidden(KV_TEST_CHILD, {"sleep:20000"});
  ASSERT_TRUE(first && second);
  const std::uint32_t old_pid = first->pid();
  {
    auto g = state->lock();
    g->php_child = std::move(*first);
    g->php_child = std::move(*second);
  }
  EXPECT_TRUE(platform::pid_alive(old_pid));
  // The state no longer refers to the first child, so it has to be ended through the pid saved
  // before the move.
  platform::kill_pid(old_pid);
  auto g = state->lock();
  g->php_child->kill();
  g->php_child->wait();
}

}  // namespace
}  // namespace kv
