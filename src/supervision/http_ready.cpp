/*
 * Asks the local PHP server for a page over plain HTTP and judges it by the status code in the
 * first bytes of the reply. http_ready repeats connect, send and one read until a path answers 200
 * to 399, the budget is spent or a stop is requested. response_status does the parsing with the
 * help of fields.
 */
#include "supervision/http_ready.h"

#include "foundation/wake_wait.h"

#include <array>
#include <vector>

#include "foundation/text_util.h"
#include "platform/net.h"
#include "platform/system.h"

namespace kv {

// Each line in extra_headers must bring its own CRLF, or it would run into the Connection line
// that follows.
std::string loopback_get_request(std::string_view path, std::uint16_t port, std::string_view extra_headers) {
  std::string r = "GET ";
  r += path;
  r += " HTTP/1.1\r\nHost: 127.0.0.1:";
  r += std::to_string(port);
  r += "\r\n";
  r += extra_headers;
  r += "Connection: close\r\n\r\n";
  return r;
}

std::string readiness_request(std::string_view path, std::uint16_t port) { return loopback_get_request(path, port); }

namespace {
// Splits on Unicode white space; only the first two fields matter.
std::vector<std::string> fields(std::string_view text, std::size_t want) {
  std::vector<std::string> out;
  std::string cur;
  std::size_t i = 0;
  // Empty fields are not stored, so several spaces in a row separate like one. The last call below
  // keeps a field that ends with the text.
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  while (i < text.size() && out.size() < want) {
    // Take one code point (the text is valid UTF-8 after lossy decoding).
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    len = std::min(len, text.size() - i);
    std::string_view cp = text.substr(i, len);
    if (trim_unicode_space(cp).empty()) {
      flush();
    } else {
      cur += cp;
    }
    i += len;
  }
  flush();
  return out;
}
}  // namespace

std::optional<std::uint16_t> response_status(std::string_view first_read) {
  // The cut at 30 bytes may split a character; the lossy decoding keeps the text valid for fields.
  // "HTTP/1.1 302 Found" gives the fields "HTTP/1.1" and "302".
  const std::string head = utf8_lossy(first_read.substr(0, 30));
  auto f = fields(head, 2);
  if (f.size() < 2) return std::nullopt;
  const std::string& code = f[1];
  if (code.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < code.size(); ++k) {
    char c = code[k];
    // One leading '+' is accepted by the usual unsigned number parse.
    if (k == 0 && c == '+' && code.size() > 1) continue;
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps v * 10 far from overflowing 32 bits.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

bool is_ready_response(std::string_view first_read) {
  // "HTTP/1.1 200" is exactly 12 bytes, so a longer read shows that a three-digit code was not cut
  // short.
  if (first_read.size() <= 12) return false;
  auto s = response_status(first_read);
  return s && *s >= 200 && *s <= 399;
}

bool http_ready(std::uint16_t port, std::chrono::milliseconds budget, const HttpProbeTimings& t,
                const std::stop_token& stop) {
  const auto start = platform::mono_now();
  const platform::Endpoint to{platform::Ipv4::loopback(), port};
  // After a refused connection the pause ends as soon as the port accepts
  // one; after any other failure there is nothing cheap to watch.
  PortWatch watch(port, t.wake);
  std::size_t path = 0;
  constexpr std::size_t kLast = std::size(kReadinessPaths) - 1;
  for (;;) {
    // Both conditions are looked at only here, so an attempt already under way can outlast the
    // budget by its own timeouts.
    if (platform::mono_now() - start >= budget || stop.stop_requested()) return false;
    auto conn = platform::TcpStream::connect(to, t.connect);
    if (!conn) {
      watch.saw_refusing();
      (void)watch.pause(t.pause, stop);
      continue;
    }
    watch.saw_accepting();
    (void)conn->set_recv_timeout(t.recv_timeout);
    (void)conn->set_send_timeout(t.send_timeout);
    if (!conn->send_all(readiness_request(kReadinessPaths[path], port))) {
      conn->close();
      (void)watch.pause(t.pause, stop);
      continue;
    }
    std::array<char, 512> buf{};
    auto got = conn->recv_some(buf.data(), buf.size());
    if (!got || *got <= 12) {
      conn->close();
      (void)watch.pause(t.pause, stop);
      continue;
    }
    auto status = response_status(std::string_view(buf.data(), *got));
    conn->close();
    if (status && *status >= 200 && *status <= 399) return true;
    // Only a reply moves on to the next path, at once and without a pause; connection, send and
    // read failures retry the same one. A 404 from "/health/ready" leads to "/login", and the last
    // path is repeated with pauses.
    if (path < kLast) {
      ++path;
    } else {
      (void)watch.pause(t.pause, stop);
    }
  }
}

}  // namespace kv
