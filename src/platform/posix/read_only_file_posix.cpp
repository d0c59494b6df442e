/*
 * Gives positioned reads of a file that stays open for the life of the object. Opening checks the
 * file and records its size once; reads then go straight to the descriptor and keep no position
 * between calls. The descriptor belongs to a heap object that moves with its owner and closes it
 * at the end.
 */
#include "platform/read_only_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix_util.h"

namespace kv::platform {

struct ReadOnlyFile::Impl {
  int fd = -1;
  std::uint64_t size = 0;
  // Also closes the descriptor when open fails after the file was opened, so those error returns
  // need no cleanup of their own.
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

ReadOnlyFile::ReadOnlyFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&&) noexcept = default;
ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&&) noexcept = default;
ReadOnlyFile::~ReadOnlyFile() = default;

std::expected<ReadOnlyFile, std::string> ReadOnlyFile::open(const std::filesystem::path& p) {
  auto impl = std::make_unique<Impl>();
  impl->fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (impl->fd < 0) return std::unexpected(posix::errno_text(("open " + p.string()).c_str(), errno));
  struct stat st{};
  if (::fstat(impl->fd, &st) != 0) return std::unexpected(posix::errno_text(("stat " + p.string()).c_str(), errno));
  // Opening a folder read-only succeeds on POSIX and only reading it fails, so the error is raised
  // here already.
  if (S_ISDIR(st.st_mode)) return std::unexpected(posix::errno_text(("read " + p.string()).c_str(), EISDIR));
  impl->size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return ReadOnlyFile(std::move(impl));
}

std::uint64_t ReadOnlyFile::size() const { return impl_->size; }

// Fills the span unless the file ends first, so a short count means end of file. With 100 bytes in
// the file, offset 90 and a 20-byte span, the first pread gives 10, the next gives 0, and 10 is
// returned.
std::expected<std::size_t, std::string> ReadOnlyFile::read_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> into) const {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t n = ::pread(impl_->fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(posix::errno_text("read", errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace kv::platform
