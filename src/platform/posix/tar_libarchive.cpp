/*
 * Unpacks a tar archive held in memory into an existing folder. Each entry's path is checked, then
 * its folders are opened or created through a tree of descriptors, and regular files are written
 * fresh inside them. Folder times are collected on the way and set at the end, because adding
 * files would change them again. Entries that are neither plain files nor folders are counted and
 * skipped, while an error stops the run and returns the counts reached so far.
 */
#include "platform/tar_extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

namespace kv::platform {
namespace {

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string error_text(archive* a, const char* fallback) {
  const char* s = archive_error_string(a);
  return (s != nullptr && *s != '\0') ? std::string(s) : std::string(fallback);
}

}  // namespace

namespace {

// Descriptors and times of the folders the archive touches. Every path is
// walked one component at a time with O_NOFOLLOW from the target's own
// descriptor, so nothing is ever created through a symbolic link or outside
// the target, whatever is already on disk.
class TargetTree {
 public:
  explicit TargetTree(int root_fd) : root_fd_(root_fd) {}
  ~TargetTree() {
    close_cached();
    ::close(root_fd_);
  }
  TargetTree(const TargetTree&) = delete;
  TargetTree& operator=(const TargetTree&) = delete;

  // A descriptor of folder `rel` ("" is the target), created with its
  // parents when missing. Owned by the tree; valid until the next call.
  std::expected<int, std::string> folder(const std::string& rel, std::optional<timespec> mtime) {
    // Files of one folder usually follow each other in an archive, so the last folder is kept open
    // and the walk is skipped.
    if (cached_fd_ >= 0 && rel == cached_rel_) return cached_fd_;
    close_cached();
    // The walk closes each descriptor as it moves down, so it starts from a copy and the root
    // stays open.
    int cur = ::dup(root_fd_);
    if (cur < 0) return std::unexpected(errno_string("dup", rel));
    std::string walked;
    std::size_t i = 0;
    while (i < rel.size()) {
      std::size_t j = rel.find('/', i);
      if (j == std::string::npos) j = rel.size();
      const std::string part = rel.substr(i, j - i);
      walked += walked.empty() ? part : "/" + part;
      // An existing name is accepted here because the openat below decides whether it is a real
      // folder. A link or a file there makes that call fail.
      if (::mkdirat(cur, part.c_str(), 0700) != 0 && errno != EEXIST) {
        auto e = errno_string("mkdir", walked);
        ::close(cur);
        return std::unexpected(e);
      }
      const int next = ::openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(cur);
      if (next < 0) return std::unexpected(errno_string("open folder", walked));
      cur = next;
      // insert keeps a time that is already recorded. Walking "a/b" notes both "a" and "a/b", so
      // parents without an entry of their own can still be given the fixed time.
      touched_.insert({walked, std::nullopt});
      i = j + 1;
    }
    // Overwrites, so the last folder entry with a time wins.
    if (mtime && !rel.empty()) touched_[rel] = mtime;
    cached_fd_ = cur;
    cached_rel_ = rel;
    return cur;
  }

  // Stamps the folders, deepest first, once their contents are complete.
  void stamp_folders(std::optional<timespec> fixed) {
    close_cached();
    // A parent sorts before its children in the map ("a" before "a/b"), so the reverse order
    // reaches children first.
    for (auto it = touched_.rbegin(); it != touched_.rend(); ++it) {
      const std::optional<timespec> when = fixed ? fixed : it->second;
      if (!when) continue;
      // Safe to call while iterating: every part of this path is already a key, and without a time
      // no value is changed.
      auto fd = folder(it->first, std::nullopt);
      if (!fd) continue;
      // The first slot is the access time, which is left as it is.
      const timespec times[2] = {{0, UTIME_OMIT}, *when};
      ::futimens(*fd, times);
    }
    close_cached();
  }

  // Reads errno, so it must be called before any other call that could change it, such as close.
  static std::string errno_string(const char* what, const std::string& rel) {
    return std::string(what) + " " + rel + ": " + std::strerror(errno);
  }

 private:
  void close_cached() {
    if (cached_fd_ >= 0) ::close(cached_fd_);
    cached_fd_ = -1;
    cached_rel_.clear();
  }
  int root_fd_;
  int cached_fd_ = -1;
  std::string cached_rel_;
  // Every folder walked, by its path from the target; an empty value means the archive gave no
  // time for it.
  std::map<std::string, std::optional<timespec>> touched_;
};

timespec to_timespec(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

// Writes at an explicit offset, so the gaps between the blocks of a sparse entry are left as
// holes.
bool write_all_at(int fd, const void* buf, std::size_t size, off_t offset) {
  const char* p = static_cast<const char*>(buf);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

std::expected<TarExtractResult, TarExtractError> extract_tar(std::span<const std::uint8_t> archive_bytes,
                                                             const std::filesystem::path& target,
                                                             const TarExtractOptions& options) {
  TarExtractResult result;
  // Copies the counts at the time of the failure. Files written before it stay on disk.
  auto fail = [&](std::string message) {
    return std::unexpected(TarExtractError{std::move(message), result});
  };

  const int root_fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return fail(target.string() + ": " + std::strerror(errno));
  // The tree owns root_fd from here on and closes it on every return.
  TargetTree tree(root_fd);
  const std::optional<timespec> fixed =
      options.fixed_mtime ? std::optional<timespec>(to_timespec(*options.fixed_mtime)) : std::nullopt;

  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  if (!in) return fail("out of memory");
  // No decompression filter is enabled, so the bytes must be a plain tar archive.
  archive_read_support_format_tar(in.get());
  if (archive_read_open_memory(in.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK) {
    return fail(error_text(in.get(), "cannot open archive"));
  }

  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings are tolerated: libarchive's codes are negative for trouble, and only those below
    // ARCHIVE_WARN mean the entry is unusable.
    if (r < ARCHIVE_WARN) return fail(error_text(in.get(), "cannot read archive"));

    const char* raw_name = archive_entry_pathname(entry);
    const auto rel = raw_name != nullptr ? safe_entry_path(raw_name) : std::nullopt;
    const auto type = archive_entry_filetype(entry);
    const bool is_dir = type == AE_IFDIR;
    // A hard link can also carry the regular file type, so the link fields are checked as well.
    const bool is_file = type == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
                         archive_entry_symlink(entry) == nullptr;
    if (rel && rel->empty() && is_dir) continue;  // the archive's own "./"
    if (!rel || rel->empty() || (!is_dir && !is_file)) {
      ++result.entries_skipped;
      continue;  // its data, if any, is skipped by the next header read
    }
    std::optional<timespec> mtime;
    if (archive_entry_mtime_is_set(entry)) {
      timespec ts{};
      ts.tv_sec = static_cast<time_t>(archive_entry_mtime(entry));
      ts.tv_nsec = archive_entry_mtime_nsec(entry);
      mtime = ts;
    }

    if (is_dir) {
      // Only records the time; stamp_folders sets it after the last entry.
      if (auto d = tree.folder(*rel, mtime); !d) return fail("cannot create entry: " + d.error());
      continue;
    }

    const auto slash = rel->rfind('/');
    // "a/b/c.txt" gives the folder "a/b" and the name "c.txt"; a name without a slash goes
    // straight into the target.
    const std::string parent = slash == std::string::npos ? std::string() : rel->substr(0, slash);
    const std::string name = slash == std::string::npos ? *rel : rel->substr(slash + 1);
    auto dir = tree.folder(parent, std::nullopt);
    if (!dir) return fail("cannot create entry: " + dir.error());
    // A fresh file every time: an existing one (possibly a link to a file
    // elsewhere) is removed, never written through.
    if (::unlinkat(*dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail("cannot create entry: " + TargetTree::errno_string("replace", *rel));
    }
    // The mode is 0600 whatever the archive says.
    const int fd = ::openat(*dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot create entry: " + TargetTree::errno_string("create", *rel));
    bool ok = true;
    std::string why;
    for (;;) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int d = archive_read_data_block(in.get(), &buf, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d < ARCHIVE_WARN) {
        ok = false;
        why = error_text(in.get(), "cannot read entry data");
        break;
      }
      if (!write_all_at(fd, buf, size, static_cast<off_t>(offset))) {
        ok = false;
        why = "cannot write entry data: " + TargetTree::errno_string("write", *rel);
        break;
      }
    }
    // Sparse entries may end in a hole.
    if (ok && ::ftruncate(fd, static_cast<off_t>(archive_entry_size(entry))) != 0) {
      ok = false;
      why = "cannot write entry data: " + TargetTree::errno_string("size", *rel);
    }
    if (ok && (fixed || mtime)) {
      // Comes after the last write and the resize, which would both set a new time. A fixed time
      // goes before the entry's own.
      const timespec times[2] = {{0, UTIME_OMIT}, fixed ? *fixed : *mtime};
      ::futimens(fd, times);
    }
    // Closes the file in the failure case too; its result then does not replace the earlier
    // reason.
    if (::close(fd) != 0 && ok) {
      ok = false;
      why = "cannot finish entry: " + TargetTree::errno_string("close", *rel);
    }
    if (!ok) return fail(why);
    ++result.files_written;
  }
  tree.stamp_folders(fixed);
  return result;
}

}  // namespace kv::platform
