/*
 * Runs programs under a uid that no account uses, so tests can see what file permissions do to
 * someone other than root. make() picks the number, command() turns a program into setpriv
 * arguments, and start() and run() launch them. The can_ checks go through run(), while take() and
 * make_folder() change ownership directly from the root test process. On Windows make() yields no
 * user and the other methods are stubs.
 */
#include "support/test_user.h"

#ifndef _WIN32
#include <pwd.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>

#include "platform/system.h"

namespace kv::test {

namespace fs = std::filesystem;

#ifdef _WIN32

std::optional<TestUser> TestUser::make(std::string* why) {
  if (why) *why = "throwaway users are made on POSIX systems only";
  return std::nullopt;
}
std::vector<std::string> TestUser::command(const fs::path&, const std::vector<std::string>&,
                                           const std::vector<std::string>&) const {
  return {};
}
platform::Process TestUser::start(const fs::path&, const std::vector<std::string>&, platform::LaunchOptions,
                                  const std::vector<std::string>&) const {
  return {};
}
platform::RunResult TestUser::run(const fs::path&, const std::vector<std::string>&, platform::LaunchOptions,
                                  const std::vector<std::string>&) const {
  return {};
}
void TestUser::take(const fs::path&) const {}
// Only joins the path here; no folder is created.
fs::path TestUser::make_folder(const fs::path& parent, const std::string& name, unsigned) const { return parent / name; }
bool TestUser::can_list(const fs::path&) const { return false; }
bool TestUser::can_read(const fs::path&) const { return false; }

#else

namespace {
constexpr const char* kSetpriv = "/usr/bin/setpriv";
// Shared by all threads of the process, so concurrent make() calls draw different numbers.
std::atomic<unsigned> g_next{0};
}  // namespace

std::optional<TestUser> TestUser::make(std::string* why) {
  if (::geteuid() != 0) {
    if (why) *why = "throwaway users need root (the CI runs the tests as root)";
    return std::nullopt;
  }
  if (::access(kSetpriv, X_OK) != 0) {
    if (why) *why = "setpriv (util-linux) is not installed";
    return std::nullopt;
  }
  // A uid (and a gid of the same number) that no account or group uses,
  // different for each process and each user it makes.
  for (unsigned tries = 0; tries < 4000; ++tries) {
    const unsigned n = g_next.fetch_add(1);
    // Stays within 61000 to 64999. Pid 1000 with n = 0 gives 17000 % 4000 = 1000, so uid 62000,
    // and the next n gives 62001. Pid 1001 starts at 62017, which keeps neighbouring processes
    // apart for their first 17 numbers.
    const std::uint32_t uid = 61000 + ((static_cast<unsigned>(::getpid()) * 17u + n) % 4000u);
    if (::getpwuid(uid) == nullptr && ::getgrgid(uid) == nullptr) return TestUser(uid);
  }
  if (why) *why = "no unused uid found";
  return std::nullopt;
}

std::vector<std::string> TestUser::command(const fs::path& program, const std::vector<std::string>& args,
                                           const std::vector<std::string>& unset) const {
  // These are setpriv's arguments, without setpriv itself. Clearing the groups matters because the
  // child would otherwise keep root's supplementary groups and their access. "--" ends setpriv's
  // options, and env then drops each name in `unset` before it runs the program.
  std::vector<std::string> cmd{"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(uid_),
                               "--clear-groups", "--", "/usr/bin/env"};
  for (const auto& name : unset) {
    cmd.push_back("-u");
    cmd.push_back(name);
  }
  cmd.push_back(program.string());
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

platform::Process TestUser::start(const fs::path& program, const std::vector<std::string>& args,
                                  platform::LaunchOptions options, const std::vector<std::string>& unset) const {
  auto p = platform::spawn(kSetpriv, command(program, args, unset), options);
  // A failed launch gives a default Process, and the error text is dropped.
  return p ? std::move(*p) : platform::Process{};
}

platform::RunResult TestUser::run(const fs::path& program, const std::vector<std::string>& args,
                                  platform::LaunchOptions options, const std::vector<std::string>& unset) const {
  auto r = platform::run(kSetpriv, command(program, args, unset), options);
  if (r) return *r;
  platform::RunResult failed;
  // A launch that failed looks like a program that exited with 255, with the reason in err, so
  // callers checking for exit code 0 need no separate case.
  failed.exit_code = 255;
  failed.err = r.error();
  return failed;
}

void TestUser::take(const fs::path& p) const {
  std::error_code ec;
  (void)::lchown(p.c_str(), uid_, uid_);
  // lchown and symlink_status act on a link itself, so a link that leads out of the tree is
  // neither followed nor has its target handed over.
  if (!fs::is_directory(fs::symlink_status(p, ec))) return;
  for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    (void)::lchown(it->path().c_str(), uid_, uid_);
}

fs::path TestUser::make_folder(const fs::path& parent, const std::string& name, unsigned mode) const {
  const fs::path dir = parent / name;
  std::error_code ec;
  // Missing parents are created too but stay with root; only the last folder changes owner. The
  // chmod sets the exact mode whatever the umask is.
  fs::create_directories(dir, ec);
  (void)::chown(dir.c_str(), uid_, uid_);
  (void)::chmod(dir.c_str(), mode);
  return dir;
}

bool TestUser::can_list(const fs::path& dir) const { return run("/bin/ls", {"-A", dir.string()}).exit_code == 0; }

// Reading one byte proves access to the content, and an empty file still counts as readable
// because head exits with 0.
bool TestUser::can_read(const fs::path& file) const {
  return run("/usr/bin/head", {"-c", "1", file.string()}).exit_code == 0;
}

#endif

}  // namespace kv::test
