// A small program the tests start as a child. Each argument is a command:
//   exit:N            exit with code N
//   out:N / err:N     write N bytes ('o' / 'e' pattern) to stdout / stderr
//   sleep:MS          sleep
//   listen:PORT:MS    after MS milliseconds listen on 127.0.0.1:PORT (until killed)
//   fds               print the open descriptor numbers to stdout, one per line
//   args              print each argument after this one on its own line, then stop
//   env:NAME          print the variable's value (or "<unset>")
//   cwd               print the working directory
//   cat               copy stdin to stdout
//   bind:PORT         bind 127.0.0.1:PORT without listening (until killed)
//   http:PORT:STATUS  serve HTTP on 127.0.0.1:PORT, answering every request with STATUS
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

static void write_pattern(int fd, long n, char base) {
  std::string chunk(65536, base);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(base + (i % 7));
  long done = 0;
  while (done < n) {
    long want = std::min<long>(n - done, static_cast<long>(chunk.size()));
    ssize_t w = write(fd, chunk.data() + (done % 7 == 0 ? 0 : 0), static_cast<size_t>(want));
    if (w <= 0) return;
    done += w;
  }
}

// A TCP socket bound to 127.0.0.1:port; -1 when the bind fails.
static int bound_socket(long port, bool reuse) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  return fd;
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&](std::size_t pos) { return std::strtol(a.c_str() + pos, nullptr, 10); };
    if (a.rfind("exit:", 0) == 0) return static_cast<int>(val(5));
    if (a.rfind("out:", 0) == 0) write_pattern(1, val(4), 'a');
    else if (a.rfind("err:", 0) == 0) write_pattern(2, val(4), 'A');
    else if (a.rfind("sleep:", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(val(6)));
    else if (a.rfind("listen:", 0) == 0) {
      long port = val(7);
      const char* ms = std::strchr(a.c_str() + 7, ':');
      if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(ms + 1, nullptr, 10)));
      int fd = bound_socket(port, true);
      if (fd < 0 || listen(fd, 16) != 0) return 3;
      for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c >= 0) close(c);
      }
    } else if (a.rfind("bind:", 0) == 0) {
      if (bound_socket(val(5), false) < 0) return 3;
      std::printf("bound\n");
      std::fflush(stdout);
      for (;;) pause();
    } else if (a.rfind("http:", 0) == 0) {
      long port = val(5);
      const char* st = std::strchr(a.c_str() + 5, ':');
      std::string status = st ? st + 1 : "200";
      int fd = bound_socket(port, true);
      if (fd < 0 || listen(fd, 16) != 0) return 3;
      const std::string reply = "HTTP/1.1 " + status + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        char buf[2048];
        if (read(c, buf, sizeof buf) > 0 && write(c, reply.data(), reply.size()) < 0) {
        }
        close(c);
      }
    } else if (a == "fds") {
      DIR* d = opendir("/proc/self/fd");
      int own = dirfd(d);
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd != own) std::printf("%d\n", fd);
      }
      closedir(d);
      std::fflush(stdout);
    } else if (a == "args") {
      for (int k = i + 1; k < argc; ++k) std::printf("%s\n", argv[k]);
      std::fflush(stdout);
      return 0;
    } else if (a.rfind("env:", 0) == 0) {
      const char* v = std::getenv(a.c_str() + 4);
      std::printf("%s\n", v ? v : "<unset>");
      std::fflush(stdout);
    } else if (a == "cwd") {
      char buf[4096];
      if (getcwd(buf, sizeof buf)) std::printf("%s\n", buf);
      std::fflush(stdout);
    } else if (a == "cat") {
      char buf[65536];
      ssize_t n;
      while ((n = read(0, buf, sizeof buf)) > 0) {
        if (write(1, buf, static_cast<size_t>(n)) != n) return 4;
      }
    }
  }
  return 0;
}
