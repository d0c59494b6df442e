// The browser backend's POSIX layer: pipe descriptors and the
// single-instance socket.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/browser/os.h"
#include "platform/process.h"
#include "platform/webview.h"

namespace kv::platform::webview::browser {

namespace {

// Takes the error number as an argument so that a caller can save errno before other calls change
// it. On Linux, "pipe" with 24 gives "pipe: Too many open files (os error 24)".
std::string errno_text(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

// Resetting the caller's variable to -1 makes a second close do nothing. Without it, a repeated
// close could hit an unrelated descriptor that has since been given the same number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits for `events` on `fd`: 1 ready, 0 timed out, -1 error (errno set).
int wait_fd(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    // poll also reports a hang-up that was not asked for in `events`, so a pipe whose other end is
    // closed counts as ready and the following read returns 0.
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

class FdChannel final : public PipeChannel {
 public:
  FdChannel(int read_fd, int write_fd) : read_(read_fd), write_(write_fd) {}
  ~FdChannel() override {
    close_fd(read_);
    close_fd(write_);
  }

  std::expected<std::optional<std::size_t>, std::string> read_some(char* buffer, std::size_t size,
                                                                  std::chrono::milliseconds timeout) override {
    const int ready = wait_fd(read_, POLLIN, timeout);
    if (ready < 0) return std::unexpected(errno_text("poll", errno));
    // An empty optional means "nothing yet", which read_loop answers by trying again; a count of 0
    // would tell it that the stream has ended.
    if (ready == 0) return std::optional<std::size_t>();
    for (;;) {
      const ssize_t got = ::read(read_, buffer, size);
      if (got >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(got));
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return std::optional<std::size_t>();
      return std::unexpected(errno_text("read", errno));
    }
  }

  std::expected<void, std::string> write_all(std::string_view bytes) override {
    // After close_write the descriptor is -1, so a later command gets this plain message instead
    // of a bad-descriptor error.
    if (write_ < 0) return std::unexpected(std::string("the pipe is closed"));
    while (!bytes.empty()) {
      // SIGPIPE is ignored (prepare_process_for_pipes): a dead reader
      // shows as EPIPE here.
      const ssize_t put = ::write(write_, bytes.data(), bytes.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_text("write", errno));
      }
      // A write may take only part of the bytes: if 5000 of 8000 went out, the next round sends
      // the remaining 3000. Callers must hold their lock over the whole call, or another message
      // could land between the parts.
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
  }

  void close_write() override { close_fd(write_); }

 private:
  int read_;
  int write_;
};

// An abstract socket address (no file, gone with its owner), per user.
socklen_t instance_address(const std::string& key, sockaddr_un& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  char name[96];
  std::snprintf(name, sizeof name, "kestavion-webview-%u-%016llx", static_cast<unsigned>(::geteuid()),
                static_cast<unsigned long long>(guard_hash(key)));
  const std::size_t len = std::strlen(name);
  std::memcpy(sa.sun_path + 1, name, len);  // sun_path[0] == 0: abstract
  // The length must be exact, because in an abstract address each byte counted is part of the
  // name, trailing zeros included. For user 1000 the name is 18 + 4 + 1 + 16 = 39 characters, plus
  // the leading zero byte and the offset of sun_path. Both sides build the address here, so they
  // agree on it.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
}

// Abstract names carry no file permissions, so each side checks the other's user here: the
// listener before it reads, the sender before it writes. A failed query counts as a different
// user.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

class SocketListener final : public InstanceListener {
 public:
  explicit SocketListener(int fd) : fd_(fd) {}
  ~SocketListener() override { close_fd(fd_); }

  std::optional<std::string> receive(std::chrono::milliseconds timeout) override {
    if (wait_fd(fd_, POLLIN, timeout) <= 0) return std::nullopt;
    int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return std::nullopt;
    std::optional<std::string> message;
    if (same_user(peer)) {
      std::string text;
      char buf[4096];
      // One deadline covers the whole message, so a peer that sends a byte now and then cannot
      // hold the listener beyond about two seconds.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The test for zero or less also keeps a negative timeout from poll, which would take it
        // as waiting forever.
        if (left.count() <= 0 || wait_fd(peer, POLLIN, left) <= 0) break;
        const ssize_t got = ::recv(peer, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          // The message counts as complete only when the peer has ended its writing; a timeout, an
          // error or excess size leaves `message` empty. A peer that ends without sending anything
          // delivers an empty string, which differs from nullopt.
          if (got == 0) message = std::move(text);
          break;
        }
        text.append(buf, static_cast<std::size_t>(got));
        if (text.size() > 65536) break;  // far beyond any argument list we send
      }
      // The sender treats the hand-over as done only on these two bytes, so they go out after the
      // full message has been read. MSG_NOSIGNAL turns a peer that has already gone into an error,
      // which is ignored.
      if (message) (void)::send(peer, "ok", 2, MSG_NOSIGNAL);
    }
    close_fd(peer);
    return message;
  }

 private:
  int fd_;
};

}  // namespace

void ChildPipes::close_child_ends() {
  // Ends already at -1 are skipped by close_fd, so this can run after the launch and again from
  // the destructor or a move.
  for (std::intptr_t* h : {&child_read, &child_write}) {
    int fd = static_cast<int>(*h);
    close_fd(fd);
    *h = -1;
  }
}

std::expected<ChildPipes, std::string> make_child_pipes() {
  int to_child[2], from_child[2];
  // O_CLOEXEC keeps these descriptors out of unrelated programs started meanwhile; a stray copy of
  // a writing end would hold back the end of the stream.
  if (::pipe2(to_child, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe", errno));
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    // Saved first, because the two closes below may change errno.
    const int err = errno;
    ::close(to_child[0]);
    ::close(to_child[1]);
    return std::unexpected(errno_text("pipe", err));
  }
  ChildPipes p;
  // Index 0 of a pipe is its reading end and 1 its writing end, so we keep the reading end of one
  // pipe and the writing end of the other.
  p.ours = std::make_unique<FdChannel>(from_child[0], to_child[1]);
  p.child_read = to_child[0];
  p.child_write = from_child[1];
  return p;
}

void prepare_process_for_pipes() { ::signal(SIGPIPE, SIG_IGN); }

// With this convention pipe_switches adds no handle values, so the child's ends have to arrive as
// descriptors 3 and 4.
PipeConvention native_pipe_convention() { return PipeConvention::descriptors_3_4; }

std::expected<std::unique_ptr<InstanceListener>, ClaimError> claim_instance(const std::string& key) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ClaimError::failed);
  sockaddr_un sa;
  const socklen_t len = instance_address(key, sa);
  // Binding is the claim itself: the kernel lets one socket hold the name, so of two simultaneous
  // starts one gets EADDRINUSE. The name goes when the listener's socket closes, leaving no stale
  // file to remove after a crash.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err == EADDRINUSE ? ClaimError::taken : ClaimError::failed);
  }
  if (::listen(fd, 8) != 0) {
    ::close(fd);
    return std::unexpected(ClaimError::failed);
  }
  return std::make_unique<SocketListener>(fd);
}

// Sends the message, closes the sending direction so that the listener's receive sees its end,
// then waits for "ok". `timeout` limits the wait for that answer, and any failure on the way gives
// false.
bool hand_to_first_instance(const std::string& key, std::string_view message, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa;
  const socklen_t len = instance_address(key, sa);
  bool taken = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0 && same_user(fd)) {
    bool sent = true;
    while (!message.empty()) {
      const ssize_t put = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        sent = false;
        break;
      }
      message.remove_prefix(static_cast<std::size_t>(put));
    }
    ::shutdown(fd, SHUT_WR);
    char reply[2];
    // MSG_WAITALL asks for both bytes together, so an answer split in two is still read whole.
    if (sent && wait_fd(fd, POLLIN, timeout) > 0 && ::recv(fd, reply, sizeof reply, MSG_WAITALL) == 2) {
      taken = reply[0] == 'o' && reply[1] == 'k';
    }
  }
  ::close(fd);
  return taken;
}

std::string session_name() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset, and Wayland wins when both are set. The
    // variable's name stays in the result, as in "DISPLAY=:0", so equal values of the two cannot
    // be confused.
    if (value && *value) return std::string(name) + "=" + value;
  }
  return {};
}

std::optional<std::filesystem::path> registered_app_path(const std::string&) { return std::nullopt; }

void settle_task_switching(std::uint32_t, int) {}

}  // namespace kv::platform::webview::browser

namespace kv::platform::webview {

std::expected<void, std::string> open_with_default_handler(const std::string& uri) {
  // An accepted address begins with a letter, so xdg-open cannot mistake it for an option
  // beginning with "-".
  if (!browser::is_absolute_uri(uri)) return std::unexpected("not an absolute URI: " + uri);
  platform::LaunchOptions lo;
  auto opener = platform::spawn("xdg-open", {uri}, lo);
  if (!opener) return std::unexpected(opener.error());
  auto status = opener->wait_for(std::chrono::seconds(10));
  if (!status) return std::unexpected(status.error());
  if (!status->has_value()) return {};  // still handing over: taken as done
  if (**status != 0) return std::unexpected("xdg-open could not open it (exit status " + std::to_string(**status) + ")");
  return {};
}

}  // namespace kv::platform::webview
