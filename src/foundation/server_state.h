// The one record shared between threads: both server children, the Install
// root and the database port, behind one lock with a "broken" mark.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/child_process.h"
#include "foundation/install_layout.h"

namespace kv {

struct ServerRecord {
  std::optional<platform::Process> php_child;
  std::optional<platform::Process> db_child;
  Path install_root;
  std::uint16_t db_port = 0;
};

class ServerState;

// Holds the lock while it lives. A guard destroyed while an exception
// leaves its scope marks the lock broken for good.
class ServerStateGuard {
 public:
  ~ServerStateGuard();
  ServerStateGuard(const ServerStateGuard&) = delete;
  ServerStateGuard& operator=(const ServerStateGuard&) = delete;

  ServerRecord& record();
  ServerRecord* operator->() { return &record(); }
  bool broken() const;
  void mark_broken();

 private:
  friend class ServerState;
  explicit ServerStateGuard(ServerState& s);
  ServerState& state_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_at_entry_;
};

class ServerState {
 public:
  explicit ServerState(Path install_root);
  ServerStateGuard lock();
  const Path& install_root() const { return install_root_; }

 private:
  friend class ServerStateGuard;
  std::mutex mutex_;
  bool broken_ = false;
  ServerRecord record_;
  const Path install_root_;
};

using ServerStateHolder = std::shared_ptr<ServerState>;
ServerStateHolder make_server_state(Path install_root);

}  // namespace kv
