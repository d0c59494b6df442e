#include "platform/unpack_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/posix/posix_util.h"

namespace kv::platform {
namespace {

// Folders along the last path walked stay open, so entries of one folder
// (the usual order of an archive) cost one open each; deeper levels than this
// are walked with descriptors closed again at once.
constexpr std::size_t kMaxOpenLevels = 64;

std::string fail_text(const char* what, std::string_view rel, int err) {
  return posix::errno_text((std::string(what) + " " + std::string(rel)).c_str(), err);
}

timespec to_timespec(UnpackTarget::Time t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

void set_mtime(int fd, UnpackTarget::Time t) {
  const timespec times[2] = {{0, UTIME_OMIT}, to_timespec(t)};
  ::futimens(fd, times);
}

}  // namespace

struct UnpackTarget::Impl {
  struct Level {
    std::string name;
    int fd;
  };
  int root_fd = -1;
  std::vector<Level> levels;  // levels[i]: component i of the last folder walked
  int deep_fd = -1;           // the last folder walked, when deeper than kMaxOpenLevels
  int file_fd = -1;
  std::string file_rel;

  ~Impl() {
    close_file();
    close_levels(0);
    if (root_fd >= 0) ::close(root_fd);
  }

  void close_file() {
    if (file_fd >= 0) ::close(file_fd);
    file_fd = -1;
  }

  void close_levels(std::size_t keep) {
    if (deep_fd >= 0) ::close(deep_fd);
    deep_fd = -1;
    while (levels.size() > keep) {
      ::close(levels.back().fd);
      levels.pop_back();
    }
  }

  // Opens (and with `create`, first makes) folder `name` inside `parent`,
  // never following a link.
  static std::expected<int, std::string> open_child(int parent, const std::string& name, bool create,
                                                    std::string_view walked) {
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(fail_text("mkdir", walked, errno));
      }
      fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return std::unexpected(fail_text("open folder", walked, errno));
    return fd;
  }

  // A descriptor of folder `rel` ("" is the target), owned by this object and
  // valid until the next walk.
  std::expected<int, std::string> folder(std::string_view rel, bool create) {
    if (deep_fd >= 0) {
      ::close(deep_fd);
      deep_fd = -1;
    }
    int cur = root_fd;
    bool cur_is_temporary = false;
    std::size_t level = 0;
    std::size_t i = 0;
    while (i < rel.size()) {
      std::size_t j = rel.find('/', i);
      if (j == std::string_view::npos) j = rel.size();
      const std::string_view part = rel.substr(i, j - i);
      i = j + 1;
      if (level < levels.size() && !cur_is_temporary && levels[level].name == part) {
        cur = levels[level].fd;
        ++level;
        continue;
      }
      close_levels(level);  // the walk leaves the folders open so far
      auto next = open_child(cur, std::string(part), create, rel.substr(0, j));
      if (cur_is_temporary) ::close(cur);
      if (!next) return std::unexpected(next.error());
      cur = *next;
      if (level < kMaxOpenLevels) {
        levels.push_back({std::string(part), cur});
      } else {
        cur_is_temporary = true;
      }
      ++level;
    }
    if (cur_is_temporary) deep_fd = cur;
    return cur;
  }
};

UnpackTarget::UnpackTarget(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UnpackTarget::UnpackTarget(UnpackTarget&&) noexcept = default;
UnpackTarget& UnpackTarget::operator=(UnpackTarget&&) noexcept = default;
UnpackTarget::~UnpackTarget() = default;

std::expected<UnpackTarget, std::string> UnpackTarget::open(const std::filesystem::path& root) {
  auto impl = std::make_unique<Impl>();
  impl->root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (impl->root_fd < 0) return std::unexpected(posix::errno_text(("open " + root.string()).c_str(), errno));
  return UnpackTarget(std::move(impl));
}

std::expected<void, std::string> UnpackTarget::make_folder(std::string_view rel) {
  auto fd = impl_->folder(rel, true);
  if (!fd) return std::unexpected(fd.error());
  return {};
}

std::expected<void, std::string> UnpackTarget::begin_file(std::string_view rel) {
  impl_->close_file();
  const std::size_t slash = rel.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  auto dir = impl_->folder(parent, true);
  if (!dir) return std::unexpected(dir.error());
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(*dir, name.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // An earlier entry of the same name (perhaps a link to a file elsewhere)
    // is removed, never written through.
    if (::unlinkat(*dir, name.c_str(), 0) != 0) return std::unexpected(fail_text("replace", rel, errno));
    fd = ::openat(*dir, name.c_str(), kFlags, 0600);
  }
  if (fd < 0) return std::unexpected(fail_text("create", rel, errno));
  impl_->file_fd = fd;
  impl_->file_rel.assign(rel);
  return {};
}

std::expected<void, std::string> UnpackTarget::write(std::span<const std::uint8_t> bytes) {
  if (impl_->file_fd < 0) return std::unexpected(std::string("write: no file is open"));
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(impl_->file_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(fail_text("write", impl_->file_rel, n < 0 ? errno : EIO));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> UnpackTarget::end_file(Time last_write) {
  if (impl_->file_fd < 0) return std::unexpected(std::string("close: no file is open"));
  set_mtime(impl_->file_fd, last_write);  // a time that cannot be set is left alone
  const int fd = impl_->file_fd;
  impl_->file_fd = -1;
  if (::close(fd) != 0) return std::unexpected(fail_text("close", impl_->file_rel, errno));
  return {};
}

std::expected<void, std::string> UnpackTarget::set_folder_time(std::string_view rel, Time last_write) {
  auto fd = impl_->folder(rel, false);
  if (!fd) return std::unexpected(fd.error());
  set_mtime(*fd, last_write);
  return {};
}

}  // namespace kv::platform
