#include "platform/tar_extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

namespace kv::platform {
namespace {

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

std::string error_text(archive* a, const char* fallback) {
  const char* s = archive_error_string(a);
  return (s != nullptr && *s != '\0') ? std::string(s) : std::string(fallback);
}

// Stamps everything below `base`, contents before their directory.
void stamp_tree(const std::filesystem::path& base, std::chrono::system_clock::time_point when) {
  namespace fs = std::filesystem;
  std::vector<fs::path> paths;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    paths.push_back(it->path());
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // last access stays
  times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  std::reverse(paths.begin(), paths.end());
  for (const fs::path& p : paths) ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::optional<std::string> safe_entry_path(std::string_view name) {
  if (name.empty() || is_separator(name.front())) return std::nullopt;
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t j = i;
    while (j < name.size() && !is_separator(name[j])) ++j;
    const std::string_view part = name.substr(i, j - i);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out.append(part);
    }
    i = j + 1;
  }
  return out;
}

std::expected<TarExtractResult, TarExtractError> extract_tar(std::span<const std::uint8_t> archive_bytes,
                                                             const std::filesystem::path& target,
                                                             const TarExtractOptions& options) {
  TarExtractResult result;
  auto fail = [&](std::string message) {
    return std::unexpected(TarExtractError{std::move(message), result});
  };

  // Entries are rebased onto the target's real path, which contains no
  // symbolic link, so the link check below covers every component.
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::canonical(target, ec);
  if (ec) return fail(ec.message());

  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  if (!in || !out) return fail("out of memory");
  archive_read_support_format_tar(in.get());
  if (archive_read_open_memory(in.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK) {
    return fail(error_text(in.get(), "cannot open archive"));
  }
  // Entry names are rebased to absolute paths below, which is why the
  // absolute-path refusal cannot be used here: absolute names in the archive
  // are refused by safe_entry_path instead.
  const int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_UNLINK |
                    ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS;
  archive_write_disk_set_options(out.get(), flags);

  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(error_text(in.get(), "cannot read archive"));

    const char* raw_name = archive_entry_pathname(entry);
    const auto rel = raw_name != nullptr ? safe_entry_path(raw_name) : std::nullopt;
    const auto type = archive_entry_filetype(entry);
    const bool is_dir = type == AE_IFDIR;
    const bool is_file = type == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
                         archive_entry_symlink(entry) == nullptr;
    if (rel && rel->empty() && is_dir) continue;  // the archive's own "./"
    if (!rel || rel->empty() || (!is_dir && !is_file)) {
      ++result.entries_skipped;
      continue;  // its data, if any, is skipped by the next header read
    }

    std::unique_ptr<archive_entry, EntryFree> dest(archive_entry_new());
    if (!dest) return fail("out of memory");
    archive_entry_copy_pathname(dest.get(), (base / *rel).c_str());
    archive_entry_set_filetype(dest.get(), is_dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(dest.get(), is_dir ? 0700 : 0600);
    if (is_file) archive_entry_set_size(dest.get(), archive_entry_size(entry));
    if (archive_entry_mtime_is_set(entry)) {
      archive_entry_set_mtime(dest.get(), archive_entry_mtime(entry), archive_entry_mtime_nsec(entry));
    }

    if (archive_write_header(out.get(), dest.get()) < ARCHIVE_WARN) {
      return fail(error_text(out.get(), "cannot create entry"));
    }
    if (is_file) {
      for (;;) {
        const void* buf = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int d = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d < ARCHIVE_WARN) return fail(error_text(in.get(), "cannot read entry data"));
        if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN) {
          return fail(error_text(out.get(), "cannot write entry data"));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return fail(error_text(out.get(), "cannot finish entry"));
    }
    if (is_file) ++result.files_written;
  }
  // Directory times and modes are applied when the writer closes.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return fail(error_text(out.get(), "cannot finish archive"));
  if (options.fixed_mtime) stamp_tree(base, *options.fixed_mtime);
  return result;
}

}  // namespace kv::platform
