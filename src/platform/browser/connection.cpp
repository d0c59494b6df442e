/*
 * Matches commands written to a pipe with the replies read back from it, by number. send() files a
 * handler in pending_ under a fresh id before it writes; the reader thread cuts incoming bytes
 * into messages, and deliver() takes the handler out again. call() and call_all() put a blocking
 * wait on top of send(). Whoever removes a handler from pending_ runs it, so a filed handler is
 * not run twice. The code here never holds mutex_ and write_mutex_ together, nor runs a handler
 * under either.
 */
#include "platform/browser/connection.h"

#include <vector>

namespace kv::platform::webview::browser {

Connection::Connection(std::unique_ptr<PipeChannel> pipe, EventHandler on_event, ClosedHandler on_closed)
    : pipe_(std::move(pipe)), on_event_(std::move(on_event)), on_closed_(std::move(on_closed)) {
  // Started in the body, once the other members are initialised, since read_loop() uses them at
  // once; an event may arrive before the constructor returns.
  reader_ = std::jthread([this](std::stop_token stop) { read_loop(stop); });
}

Connection::~Connection() {
  reader_.request_stop();
  if (reader_.joinable()) reader_.join();
  // After the join no deliver() can run, so the handlers still waiting run here, on the destroying
  // thread. If the pipe had already ended, closed_why_ keeps that first reason.
  fail_all("the connection to the browser was closed");
}

bool Connection::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void Connection::close_input() {
  std::lock_guard lock(write_mutex_);
  pipe_->close_write();
}

void Connection::send(const std::string& method, const Json& params, const std::string& session, ReplyHandler done) {
  std::int64_t id = 0;
  std::optional<std::string> refused;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      refused = closed_why_;
    } else {
      id = next_id_++;
      // Filed before the write, because the reply can reach the reader before write_all() returns.
      // An empty `done` gets a handler that does nothing, so deliver() and fail_all() can call
      // what they find unchecked.
      pending_.emplace(id, done ? std::move(done) : ReplyHandler([](Reply) {}));
    }
  }
  if (refused) {
    if (done) done(std::unexpected(*refused));
    return;
  }
  const std::string framed = frame_command(id, method, params, session);
  std::expected<void, std::string> written;
  {
    std::lock_guard lock(write_mutex_);
    written = pipe_->write_all(framed);
  }
  if (!written) {
    // The reader will see the end of the stream too; this command fails now.
    ReplyHandler handler;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(id);
      // The reader's fail_all() got here first and has already answered this command.
      if (it == pending_.end()) return;
      handler = std::move(it->second);
      pending_.erase(it);
    }
    handler(std::unexpected("cannot write to the browser: " + written.error()));
  }
}

std::vector<Reply> Connection::call_all(const std::vector<Command>& commands, std::chrono::milliseconds limit) {
  struct Slots {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::optional<Reply>> replies;
    std::size_t missing = 0;
  };
  // Shared with the handlers, because a reply may come after the wait has timed out and this call
  // has returned.
  auto slots = std::make_shared<Slots>();
  slots->replies.resize(commands.size());
  slots->missing = commands.size();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    send(commands[i].method, commands[i].params, commands[i].session, [slots, i](Reply r) {
      std::lock_guard lock(slots->m);
      slots->replies[i] = std::move(r);
      --slots->missing;
      slots->cv.notify_all();
    });
  }
  // Locked only after the sends: a refused command runs its handler inside send(), which takes
  // this same mutex.
  std::unique_lock lock(slots->m);
  slots->cv.wait_for(lock, limit, [&] { return slots->missing == 0; });
  std::vector<Reply> out;
  out.reserve(commands.size());
  // With three commands and no reply to the second, missing stops at 1, the wait times out, and
  // out holds reply, error, reply.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (slots->replies[i]) {
      out.push_back(std::move(*slots->replies[i]));
    } else {
      out.push_back(std::unexpected(commands[i].method + ": no reply from the browser in time"));
    }
  }
  return out;
}

Reply Connection::call(const std::string& method, const Json& params, const std::string& session,
                       std::chrono::milliseconds limit) {
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Reply> reply;
  };
  auto slot = std::make_shared<Slot>();
  send(method, params, session, [slot](Reply r) {
    std::lock_guard lock(slot->m);
    slot->reply = std::move(r);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->m);
  if (!slot->cv.wait_for(lock, limit, [&] { return slot->reply.has_value(); })) {
    return std::unexpected(method + ": no reply from the browser in time");
  }
  return std::move(*slot->reply);
}

void Connection::deliver(std::string_view text) {
  Incoming in = classify(text);
  switch (in.kind) {
    case Incoming::Kind::reply: {
      ReplyHandler handler;
      {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(in.id);
        if (it == pending_.end()) return;  // not ours (or already failed)
        handler = std::move(it->second);
        pending_.erase(it);
      }
      if (in.ok) {
        handler(std::move(in.result));
      } else {
        handler(std::unexpected(std::move(in.error)));
      }
      return;
    }
    case Incoming::Kind::event:
      if (on_event_) on_event_(in.method, in.params, in.session_id);
      return;
    case Incoming::Kind::invalid:
      return;  // one unreadable message is skipped; the framing still holds
  }
}

void Connection::fail_all(const std::string& why) {
  std::map<std::int64_t, ReplyHandler> failed;
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      closed_ = true;
      closed_why_ = why;
    }
    // Taken out under the lock but run after it, so a handler may call send() again; closed_ is
    // set by now, so nothing new is filed.
    failed.swap(pending_);
  }
  for (auto& [id, handler] : failed) handler(std::unexpected(why));
}

void Connection::read_loop(std::stop_token stop) {
  MessageFramer framer;
  std::vector<std::string> messages;
  std::vector<char> buffer(256 * 1024);
  std::string why;
  while (!stop.stop_requested()) {
    // The 100 ms limit lets the loop notice a stop request while the browser is silent.
    auto got = pipe_->read_some(buffer.data(), buffer.size(), std::chrono::milliseconds(100));
    if (!got) {
      why = "cannot read from the browser: " + got.error();
      break;
    }
    if (!got->has_value()) continue;  // nothing yet
    if (**got == 0) {
      why = framer.mid_message() ? "the browser's pipe ended in the middle of a message"
                                 : "the browser closed its pipe";
      break;
    }
    messages.clear();
    if (!framer.feed(std::string_view(buffer.data(), **got), messages)) {
      why = "the browser sent a message beyond any sensible size";
      break;
    }
    for (const std::string& m : messages) deliver(m);
  }
  if (stop.stop_requested()) return;  // the destructor fails what waits
  fail_all(why);
  if (on_closed_) on_closed_(why);
}

}  // namespace kv::platform::webview::browser
