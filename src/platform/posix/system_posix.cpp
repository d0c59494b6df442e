/*
 * Wraps the Linux calls for the environment, files, random bytes and facts about the host. Most
 * failures come back as text in an expected or as an empty optional. Plain writes share one open,
 * write and close path that differs by mode and open flags, while atomic replacement goes through
 * a temporary file and a rename. Log appends can rotate the file, with a file lock to keep several
 * writers from rotating it twice.
 */
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/system.h"
#include "platform/posix/posix_util.h"

namespace kv::platform {

namespace {

using posix::errno_text;

// Decodes each sequence to its code point, because the bit patterns alone would let through
// overlong forms, surrogates and values past U+10FFFF. An empty string is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // All n continuation bytes must lie inside the string: for the two bytes E2 82, n is 2 and 0 +
    // 2 >= 2, so the cut-off sequence is refused.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The lower bounds refuse overlong forms: C0 80 decodes to 0, which is below 0x80 and needs
    // just one byte.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Writes everything (one write, repeated only for a remainder).
std::expected<void, std::string> write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno and would loop for ever, so it is reported as EIO.
    if (n <= 0) return std::unexpected(errno_text("write", n == 0 ? EIO : errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// `extra` chooses between truncating and appending. `mode` counts only when the file is created,
// and the umask still takes bits away from it.
std::expected<void, std::string> write_with_mode(const std::filesystem::path& p, std::string_view data,
                                                 mode_t mode, int extra) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra, mode);
  if (fd < 0) return std::unexpected(errno_text(("open " + p.string()).c_str(), errno));
  if (auto w = write_all(fd, data); !w) {
    ::close(fd);
    return w;
  }
  // Some file systems report a failed write only at close, so its result matters after a write.
  if (::close(fd) != 0) return std::unexpected(errno_text("close", errno));
  return {};
}

// Renames the file open as `fd` from `p` to `previous`, but only while it is
// still the file at `p`: another writer may have rotated it already.
void rotate_open_file(int fd, const std::filesystem::path& p, const std::filesystem::path& previous) {
  // The lock belongs to the file, not to its name, so writers that have the same file open take
  // turns. The second one then finds another inode at `p`, or none, and leaves it alone.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return;
  }
  struct stat mine{}, current{};
  if (::fstat(fd, &mine) == 0 && ::stat(p.c_str(), &current) == 0 && mine.st_dev == current.st_dev &&
      mine.st_ino == current.st_ino) {
    (void)::rename(p.c_str(), previous.c_str());
  }
  ::flock(fd, LOCK_UN);
}

}  // namespace

std::vector<std::string> program_arguments(int argc, char** argv) {
  // The program's own name in argv[0] is left out.
  if (argc <= 1 || argv == nullptr) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::optional<std::string> env_raw(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_text(const std::string& name) {
  auto v = env_raw(name);
  // A value that is not valid UTF-8 is treated as if the variable were not set; env_raw returns
  // such bytes unchanged.
  if (!v || !valid_utf8(*v)) return std::nullopt;
  return v;
}

void env_set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void env_unset(const std::string& name) { ::unsetenv(name.c_str()); }

std::expected<std::filesystem::path, std::string> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return p;
}

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // gethostname need not terminate a name it cuts off. The last byte of the zeroed buffer is never
  // offered to it, so the text ends in any case.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::expected<std::string, std::string> secure_random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    // Large requests can return fewer bytes than asked for, so the loop goes on from where the
    // last call stopped.
    ssize_t r = ::getrandom(out.data() + done, n - done, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::unexpected(errno_text("getrandom", errno));
    done += static_cast<std::size_t>(r);
  }
  return out;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(("open " + p.string()).c_str(), errno));
  // Regular files are read straight into a buffer of their size; others
  // (/proc files report 0) grow as they are read.
  struct stat st{};
  std::size_t expected = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) expected = static_cast<std::size_t>(st.st_size);
  std::string out;
  // The spare byte lets the end of file show without growing the buffer: 100 bytes are read into
  // 101, and the next read into the last byte returns 0.
  out.resize(expected > 0 ? expected + 1 : 16384);
  std::size_t used = 0;
  for (;;) {
    // Must come before the read: a full buffer would ask for 0 bytes, and the 0 returned would
    // look like the end of the file.
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(errno_text("read", err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  return out;
}

std::expected<void, std::string> write_file(const std::filesystem::path& p, std::string_view data) {
  return write_with_mode(p, data, 0666, O_TRUNC);
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& p, std::string_view data) {
  // Narrow an existing file first, so the secret is never readable by others.
  ::chmod(p.c_str(), 0600);
  auto r = write_with_mode(p, data, 0600, O_TRUNC);
  // The mode given to open applies only to a file it creates, so the permissions are set once more
  // after the write.
  if (r) ::chmod(p.c_str(), 0600);
  return r;
}

// Readers see either the old content or the new, never a part. The data goes to a temporary file,
// is flushed, and then takes over the name by rename.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& p, std::string_view data,
                                                         bool owner_only) {
  std::filesystem::path dir = p.parent_path();
  // The temporary file must be in the target's folder, since rename cannot cross file systems.
  if (dir.empty()) dir = ".";
  std::string unique = std::to_string(::getpid());
  if (auto r = secure_random_bytes(4)) {
    // Takes one hex digit from the low half of each byte: 1f 20 a3 0c adds "f03c". If no random
    // bytes are available, the process id alone is used.
    for (unsigned char c : *r) unique += "0123456789abcdef"[c & 15];
  }
  const std::filesystem::path tmp = dir / ("." + p.filename().string() + ".tmp-" + unique);
  const mode_t mode = owner_only ? 0600 : 0666;
  // O_EXCL refuses a name that already exists, so another file or a link there is not written
  // through.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(errno_text(("open " + tmp.string()).c_str(), errno));
  // Takes the error as a number because close and unlink may change errno.
  auto fail = [&](const char* what, int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(what, err));
  };
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write", n == 0 ? EIO : errno);
    done += static_cast<std::size_t>(n);
  }
  if (owner_only && ::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  // Must precede the rename, or a crash could leave the new name pointing at data that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail("fsync", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text("close", err));
  }
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(("rename to " + p.string()).c_str(), err));
  }
  // The rename itself reaches the disk with the folder.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new content is already in place, so a folder that cannot be flushed is not an error.
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<void, std::string> append_file(const std::filesystem::path& p, std::string_view data) {
  return write_with_mode(p, data, 0666, O_APPEND);
}

std::expected<void, std::string> append_file_rotating(const std::filesystem::path& p, std::string_view data,
                                                      std::uint64_t rotate_at,
                                                      const std::filesystem::path& previous) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_text(("open " + p.string()).c_str(), errno));
  auto written = write_all(fd, data);
  struct stat st{};
  // The size is checked after the append, so a record is not split: with a limit of 1000, adding
  // 30 bytes to 990 gives 1020 and the whole file is moved. The next append creates a new one.
  if (written && ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= rotate_at) {
    rotate_open_file(fd, p, previous);
  }
  // An earlier write error takes precedence over one from close.
  if (::close(fd) != 0 && written) return std::unexpected(errno_text("close", errno));
  return written;
}

std::uint32_t logical_drives() { return 0; }

std::optional<std::filesystem::path> final_path(const std::filesystem::path& p) {
  std::error_code ec;
  // Resolves links and needs the whole path to exist; otherwise the result is nullopt.
  auto r = std::filesystem::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

bool path_present(const std::filesystem::path& p) {
  struct stat st{};
  // Follows links, so a link whose target is missing counts as absent.
  return ::stat(p.c_str(), &st) == 0;
}

bool is_memory_filesystem(const std::filesystem::path& p) {
  struct statfs sf{};
  if (::statfs(p.c_str(), &sf) != 0) return false;
  return sf.f_type == TMPFS_MAGIC || sf.f_type == RAMFS_MAGIC;
}

std::optional<unsigned> file_mode(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644 becomes
  // 0644.
  return static_cast<unsigned>(st.st_mode & 07777);
}

bool is_root_user() { return ::geteuid() == 0; }
bool is_elevated() { return ::geteuid() == 0; }

void release_private_console() {}
void show_failure_without_console(std::string_view, std::string_view) {}

}  // namespace kv::platform
