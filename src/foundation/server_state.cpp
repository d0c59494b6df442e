#include "foundation/server_state.h"

#include <exception>

namespace kv {

ServerState::ServerState(Path install_root) : install_root_(std::move(install_root)) {
  record_.install_root = install_root_;
}

ServerStateGuard ServerState::lock() { return ServerStateGuard(*this); }

ServerStateGuard::ServerStateGuard(ServerState& s)
    : state_(s), lock_(s.mutex_), uncaught_at_entry_(std::uncaught_exceptions()) {}

ServerStateGuard::~ServerStateGuard() {
  // Leaving the critical section by an exception: the record may be half
  // written, so every later holder is told.
  if (std::uncaught_exceptions() > uncaught_at_entry_) state_.broken_ = true;
}

ServerRecord& ServerStateGuard::record() { return state_.record_; }
bool ServerStateGuard::broken() const { return state_.broken_; }
void ServerStateGuard::mark_broken() { state_.broken_ = true; }

ServerStateHolder make_server_state(Path install_root) {
  return std::make_shared<ServerState>(std::move(install_root));
}

}  // namespace kv
