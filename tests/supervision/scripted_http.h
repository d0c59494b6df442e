// A loopback HTTP server answering each connection from a script, recording
// what it was asked.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace kv::test {

class ScriptedHttpServer {
 public:
  // Each connection takes the next reply; the last one repeats. A reply of
  // "<silent>" accepts and reads but never answers (until the client leaves).
  explicit ScriptedHttpServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    auto l = platform::TcpListener::bind({platform::Ipv4::loopback(), 0});
    listener_ = std::move(*l);
    port_ = listener_.port();
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedHttpServer() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard l(m_);
    return requests_;
  }
  // The request line's path of each request.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      auto a = r.find(' ');
      auto b = r.find(' ', a + 1);
      out.push_back(a == std::string::npos ? r : r.substr(a + 1, b - a - 1));
    }
    return out;
  }

 private:
  void serve() {
    std::size_t n = 0;
    while (!stop_) {
      auto c = listener_.accept(std::chrono::milliseconds(50));
      if (!c) continue;
      c->set_recv_timeout(std::chrono::milliseconds(2000));
      char buf[2048];
      auto got = c->recv_some(buf, sizeof buf);
      {
        std::lock_guard l(m_);
        requests_.emplace_back(buf, got ? *got : 0);
      }
      const std::string& reply = replies_[std::min(n++, replies_.size() - 1)];
      if (reply == "<silent>") {
        c->set_recv_timeout(std::chrono::milliseconds(100));
        while (!stop_) {
          char x;
          auto r = c->recv_some(&x, 1);
          if (r && *r == 0) break;
        }
        continue;
      }
      (void)c->send_all(reply);
    }
  }
  std::vector<std::string> replies_;
  platform::TcpListener listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> requests_;
};

inline std::string http_reply(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace kv::test
