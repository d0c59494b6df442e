// The Windows build of the helper child the tests start (see test_child.cpp
// for the commands). Windows has no descriptor numbers to list, so instead of
// "fds" it has:
//   handle:N          print "open" when N is a valid handle in this process,
//                     "closed" otherwise
//   stdhandles        print the kind of each standard handle (pipe, disk,
//                     char, none), one per line
// All output is written unchanged (no text-mode translation).
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Converts to UTF-8 in two calls: the first measures, and because the length is -1 it counts the
// terminating zero. "ab" gives n = 3 and a string of 2; the second call then writes its zero onto
// the string's own terminator. An n of 0 (failure) or 1 (empty text) returns an empty string.
std::string narrow(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// WriteFile may accept fewer bytes than asked, so the loop goes on from `done`. A failed or empty
// write drops the rest silently.
void put(HANDLE h, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    DWORD w = 0;
    if (!::WriteFile(h, s.data() + done, static_cast<DWORD>(s.size() - done), &w, nullptr) || w == 0) return;
    done += w;
  }
}

void out_line(const std::string& s) { put(::GetStdHandle(STD_OUTPUT_HANDLE), s + "\n"); }

// Fills a 64 KiB chunk with seven repeating characters from `base` ("abcdefgabc..." for 'a') and
// sends it until n bytes are out. Each write begins at the chunk's start, so the cycle restarts
// there: with full writes, byte 65535 is 'b' and byte 65536 is 'a' again. Zero or a negative n
// writes nothing.
void write_pattern(HANDLE h, long n, char base) {
  std::string chunk(65536, base);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(base + (i % 7));
  long done = 0;
  while (done < n) {
    const long want = std::min<long>(n - done, static_cast<long>(chunk.size()));
    DWORD w = 0;
    if (!::WriteFile(h, chunk.data(), static_cast<DWORD>(want), &w, nullptr) || w == 0) return;
    done += static_cast<long>(w);
  }
}

SOCKET bound_socket(long port, bool reuse) {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  BOOL one = TRUE;
  if (reuse) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<u_short>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// The two empty values are sorted out before GetFileType is asked; a handle it cannot classify
// comes back as "unknown".
const char* handle_kind(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  switch (::GetFileType(h)) {
    case FILE_TYPE_PIPE:
      return "pipe";
    case FILE_TYPE_DISK:
      return "disk";
    case FILE_TYPE_CHAR:
      return "char";
    default:
      return "unknown";
  }
}

}  // namespace

// Runs the arguments from left to right, so "out:10 sleep:50 exit:3" writes ten bytes, waits and
// returns 3. They come from the wide command line, which keeps characters the code page cannot
// spell. An argument that matches no command is passed over.
int main() {
  int argc = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  // Winsock has to be started before the first socket call in any of the commands below.
  WSADATA wsa{};
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  for (int i = 1; i < argc; ++i) {
    const std::string a = narrow(wargv[i]);
    // strtol stops at the first character that is no digit, so val(7) on "listen:8080:50" gives
    // 8080. Text without a number gives 0.
    auto val = [&](std::size_t pos) { return std::strtol(a.c_str() + pos, nullptr, 10); };
    if (a.rfind("exit:", 0) == 0) return static_cast<int>(val(5));
    if (a.rfind("out:", 0) == 0) {
      write_pattern(::GetStdHandle(STD_OUTPUT_HANDLE), val(4), 'a');
    } else if (a.rfind("err:", 0) == 0) {
      write_pattern(::GetStdHandle(STD_ERROR_HANDLE), val(4), 'A');
    } else if (a.rfind("sleep:", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(val(6)));
    } else if (a.rfind("listen:", 0) == 0) {
      const long port = val(7);
      const char* ms = std::strchr(a.c_str() + 7, ':');
      // The delay comes before the bind, so until it is over this child does not hold the port at
      // all.
      if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(ms + 1, nullptr, 10)));
      // SO_REUSEADDR on Windows can let a bind succeed on a port another socket holds. It stays
      // off here, so that a taken port ends the child with code 3.
      const SOCKET s = bound_socket(port, false);
      if (s == INVALID_SOCKET || ::listen(s, 16) != 0) return 3;
      for (;;) {
        const SOCKET c = ::accept(s, nullptr, nullptr);
        if (c != INVALID_SOCKET) ::closesocket(c);
      }
    } else if (a.rfind("bind:", 0) == 0) {
      if (bound_socket(val(5), false) == INVALID_SOCKET) return 3;
      // Printed only once the port is held, so a parent that reads this line knows the bind is
      // done.
      out_line("bound");
      for (;;) ::Sleep(INFINITE);
    } else if (a.rfind("http:", 0) == 0) {
      const long port = val(5);
      const char* st = std::strchr(a.c_str() + 5, ':');
      // "http:8080:503" answers with 503; without a second colon the status is 200.
      const std::string status = st ? st + 1 : "200";
      const SOCKET s = bound_socket(port, false);
      if (s == INVALID_SOCKET || ::listen(s, 16) != 0) return 3;
      const std::string reply = "HTTP/1.1 " + status + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      for (;;) {
        const SOCKET c = ::accept(s, nullptr, nullptr);
        if (c == INVALID_SOCKET) continue;
        char buf[2048];
        // Whatever the first recv brings counts as the request; its path and headers are not
        // looked at.
        if (::recv(c, buf, sizeof buf, 0) > 0) ::send(c, reply.data(), static_cast<int>(reply.size()), 0);
        ::closesocket(c);
      }
    } else if (a.rfind("handle:", 0) == 0) {
      const auto h = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(std::strtoll(a.c_str() + 7, nullptr, 10)));
      DWORD flags = 0;
      // "open" means that this number names some handle in this process, not which object it
      // refers to.
      out_line(::GetHandleInformation(h, &flags) ? "open" : "closed");
    } else if (a == "stdhandles") {
      out_line(handle_kind(::GetStdHandle(STD_INPUT_HANDLE)));
      out_line(handle_kind(::GetStdHandle(STD_OUTPUT_HANDLE)));
      out_line(handle_kind(::GetStdHandle(STD_ERROR_HANDLE)));
    } else if (a == "args") {
      // The remaining arguments are printed and not run, so "args exit:3" prints "exit:3" and
      // returns 0.
      for (int k = i + 1; k < argc; ++k) out_line(narrow(wargv[k]));
      return 0;
    } else if (a.rfind("env:", 0) == 0) {
      const std::wstring name(wargv[i] + 4);
      wchar_t buf[32768];
      const DWORD n = ::GetEnvironmentVariableW(name.c_str(), buf, 32768);
      // A length of zero alone does not mean unset, since an empty value gives it too.
      out_line(n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::string("<unset>") : narrow(buf));
    } else if (a == "cwd") {
      wchar_t buf[32768];
      if (::GetCurrentDirectoryW(32768, buf) > 0) out_line(narrow(buf));
    } else if (a == "cat") {
      char buf[65536];
      DWORD n = 0;
      // A pipe whose write end is closed makes ReadFile fail, while a file at its end succeeds
      // with n = 0; both finish the copy.
      while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0)
        put(::GetStdHandle(STD_OUTPUT_HANDLE), std::string(buf, n));
    }
  }
  return 0;
}
