/*
 * Writes a file under a name that must be new, then helps move it to a final name that is not yet
 * taken. For a result that should outlast a crash, the order is create_new, write_all, sync,
 * close, rename_no_replace and then sync_directory, because syncing a file does not cover its
 * entry in the folder. OutputFile owns its descriptor, with -1 meaning none.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/output_file.h"
#include "platform/posix/posix_util.h"

namespace kv::platform {

using posix::errno_text;

// An error from this close is lost; call close() first to learn of it.
OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

OutputFile::OutputFile(OutputFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

std::expected<OutputFile, std::string> OutputFile::create_new(const std::filesystem::path& path) {
  // O_EXCL refuses any existing name, a dangling link included.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_text(("create " + path.string()).c_str(), errno));
  OutputFile f;
  f.fd_ = fd;
  return f;
}

std::expected<void, std::string> OutputFile::write_all(std::string_view data) {
  if (fd_ < 0) return std::unexpected("file not open");
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO is reported in its place.
    if (n <= 0) return std::unexpected(errno_text("write", n == 0 ? EIO : errno));
    // A write may take only part: if 4 of 10 bytes went out, the next round sends the other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> OutputFile::sync() {
  if (fd_ < 0) return std::unexpected("file not open");
  if (::fsync(fd_) != 0) return std::unexpected(errno_text("fsync", errno));
  return {};
}

std::expected<void, std::string> OutputFile::close() {
  if (fd_ < 0) return {};
  // Given up before closing, so that neither the destructor nor a second call closes a number that
  // may by then belong to another file.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return std::unexpected(errno_text("close", errno));
  return {};
}

std::expected<void, RenameError> rename_no_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return std::unexpected(RenameError::target_exists);
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(RenameError::failed);
  // A file system without the no-replace rename (some removable media): test
  // first, then rename. Only this installation writes these names.
  struct stat st{};
  // lstat, not stat: a dangling link at the target also counts as taken.
  if (::lstat(to.c_str(), &st) == 0) return std::unexpected(RenameError::target_exists);
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(RenameError::failed);
  return {};
}

void sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool stderr_is_terminal() { return ::isatty(2) == 1; }

}  // namespace kv::platform
