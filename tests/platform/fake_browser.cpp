// A stand-in for the browser's end of the DevTools pipe, started the way the
// backend starts a browser: it reads NUL-ended JSON commands and answers
// them, on descriptors 3 and 4 (POSIX) or on the two handles named by
// --remote-debugging-io-pipes=READ,WRITE (Windows). argv[1] is the mode:
//
//   split     each reply (and an event before it) written in pieces, with
//             pauses, so that the reader gets it across several reads; two
//             messages also arrive in one write
//   die       writes the first half of the first reply, then is killed
//   garbage   an unreadable message, then the reply
//   browser   a few of a real browser's replies: Browser.getVersion,
//             Target.setAutoAttach, Browser.close (which ends it)
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
HANDLE in_handle = nullptr;
HANDLE out_handle = nullptr;

long read_in(char* buf, std::size_t size) {
  DWORD n = 0;
  if (!::ReadFile(in_handle, buf, static_cast<DWORD>(size), &n, nullptr)) return 0;
  return static_cast<long>(n);
}
void write_out(const std::string& bytes) {
  DWORD n = 0;
  ::WriteFile(out_handle, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
}
[[noreturn]] void die_now() {
  ::TerminateProcess(::GetCurrentProcess(), 9);
  std::abort();
}
bool find_pipes(int argc, char** argv) {
  const std::string prefix = "--remote-debugging-io-pipes=";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind(prefix, 0) != 0) continue;
    const std::string v = a.substr(prefix.size());
    const auto comma = v.find(',');
    if (comma == std::string::npos) return false;
    in_handle = reinterpret_cast<HANDLE>(std::strtoull(v.substr(0, comma).c_str(), nullptr, 10));
    out_handle = reinterpret_cast<HANDLE>(std::strtoull(v.substr(comma + 1).c_str(), nullptr, 10));
    return true;
  }
  return false;
}
#else
long read_in(char* buf, std::size_t size) {
  const ssize_t n = ::read(3, buf, size);
  return n < 0 ? 0 : static_cast<long>(n);
}
void write_out(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(4, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}
[[noreturn]] void die_now() {
  ::kill(::getpid(), SIGKILL);
  std::abort();
}
bool find_pipes(int, char**) { return true; }
#endif

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string framed(const nlohmann::json& j) { return j.dump() + '\0'; }

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "split";
  if (!find_pipes(argc, argv)) return 2;
  std::string buffered;
  char chunk[65536];
  for (;;) {
    std::size_t nul;
    while ((nul = buffered.find('\0')) == std::string::npos) {
      const long n = read_in(chunk, sizeof chunk);
      if (n <= 0) return 0;  // the other end closed
      buffered.append(chunk, static_cast<std::size_t>(n));
    }
    const auto cmd = nlohmann::json::parse(buffered.substr(0, nul), nullptr, false);
    buffered.erase(0, nul + 1);
    if (!cmd.is_object()) continue;
    const auto id = cmd.value("id", 0);
    const std::string method = cmd.value("method", "");
    const std::string session = cmd.value("sessionId", "");

    if (mode == "browser") {
      nlohmann::json result = nlohmann::json::object();
      if (method == "Browser.getVersion") {
        result = {{"protocolVersion", "1.3"}, {"product", "FakeBrowser/1.0"}, {"userAgent", "FakeBrowser"}};
      }
      write_out(framed({{"id", id}, {"result", result}}));
      if (method == "Browser.close") return 0;
      continue;
    }

    std::string text;
    for (int i = 0; i < 3000; ++i) text += "\xc3\xa9";  // "é", a two-byte character
    const std::string reply =
        framed({{"id", id}, {"result", {{"method", method}, {"text", text}}}, {"sessionId", session}});
    const std::string event = framed({{"method", "Fake.before"}, {"params", {{"id", id}}}});
    if (mode == "split") {
      const std::string data = event + reply;
      const std::size_t cuts[] = {1, event.size() - 1, event.size() + 7, data.size() - 1, data.size()};
      std::size_t last = 0;
      for (std::size_t c : cuts) {
        write_out(data.substr(last, c - last));
        last = c;
        pause_ms(20);
      }
    } else if (mode == "die") {
      write_out(reply.substr(0, reply.size() / 2));
      pause_ms(50);
      die_now();
    } else if (mode == "garbage") {
      write_out(std::string("{not json") + '\0' + reply);
    }
  }
}
