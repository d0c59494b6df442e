// The message layer over the browser's pipe: numbered commands with their
// replies, and events, on one reader thread.
//
// Replies and events are handed over on the reader thread, in the order the
// browser sent them. When the pipe ends (the browser exited, was killed, or
// sent something that cannot be read), every command still waiting fails,
// the closed handler runs once, and later commands fail at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/browser/os.h"
#include "platform/browser/protocol.h"

namespace kv::platform::webview::browser {

using Reply = std::expected<Json, std::string>;

// One command of a batch (Connection::call_all).
struct Command {
  std::string method;
  Json params = Json::object();
  std::string session{};
};

class Connection {
 public:
  using ReplyHandler = std::function<void(Reply)>;
  using EventHandler = std::function<void(const std::string& method, const Json& params, const std::string& session)>;
  using ClosedHandler = std::function<void(const std::string& why)>;

  // Starts reading at once.
  Connection(std::unique_ptr<PipeChannel> pipe, EventHandler on_event, ClosedHandler on_closed);
  // Stops the reader (without waiting for the browser) and fails what waits.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Any thread. `done` (optional) runs on the reader thread, or at once on
  // this one when the connection is closed.
  void send(const std::string& method, const Json& params = Json::object(), const std::string& session = {},
            ReplyHandler done = {});
  // Any thread but the reader's: waits at most `limit` for the reply.
  Reply call(const std::string& method, const Json& params = Json::object(), const std::string& session = {},
             std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Any thread but the reader's: sends every command at once (the browser
  // carries out a session's commands in order) and waits at most `limit`
  // for all their replies; one reply per command, in the same order.
  std::vector<Reply> call_all(const std::vector<Command>& commands,
                              std::chrono::milliseconds limit = std::chrono::seconds(10));

  bool closed() const;
  // Closes the end we write (the browser sees its input end); reading goes
  // on until the browser closes its end.
  void close_input();

 private:
  void read_loop(std::stop_token stop);
  void deliver(std::string_view text);
  void fail_all(const std::string& why);

  std::unique_ptr<PipeChannel> pipe_;
  EventHandler on_event_;
  ClosedHandler on_closed_;
  mutable std::mutex mutex_;
  std::mutex write_mutex_;
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, ReplyHandler> pending_;
  bool closed_ = false;
  std::string closed_why_;
  std::jthread reader_;  // last: stops and joins before the rest goes
};

}  // namespace kv::platform::webview::browser
