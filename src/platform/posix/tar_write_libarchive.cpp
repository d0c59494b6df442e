/*
 * Builds a tar archive in memory through libarchive and can pack a whole folder with it. Each add
 * call makes an entry and hands it to one shared routine that writes the header, the data and the
 * end of the entry, while a callback collects the output in a vector. Problems at construction are
 * stored and returned by the later calls. Finishing closes the archive and hands over the bytes,
 * after which nothing more can be added.
 */
#include "platform/tar_write.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

namespace kv::platform {
namespace {

struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Entry = std::unique_ptr<archive_entry, EntryFree>;

std::string error_text(archive* a, const char* fallback) {
  const char* s = archive_error_string(a);
  return (s != nullptr && *s != '\0') ? std::string(s) : std::string(fallback);
}

// libarchive calls this with each piece of output. Returning the full count tells it that
// everything was taken.
la_ssize_t append_bytes(archive*, void* client, const void* buf, size_t n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(client);
  const auto* p = static_cast<const std::uint8_t*>(buf);
  out->insert(out->end(), p, p + n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace

struct TarWriter::Impl {
  archive* a = nullptr;
  // libarchive holds the address of this vector. Moving a TarWriter moves only the pointer to
  // Impl, so the address stays valid.
  std::vector<std::uint8_t> bytes;
  // A constructor cannot return an error, so it is kept here for put and finish to report.
  std::string open_error;
  bool finished = false;
  // Applies to entries made from now on; it starts as the time of construction.
  time_t mtime = 0;

  Impl() {
    mtime = static_cast<time_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    a = archive_write_new();
    if (a == nullptr) {
      open_error = "out of memory";
      return;
    }
    if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK || archive_write_add_filter_none(a) != ARCHIVE_OK ||
        archive_write_open(a, &bytes, nullptr, &append_bytes, nullptr) != ARCHIVE_OK) {
      open_error = error_text(a, "cannot start archive");
    }
  }
  ~Impl() {
    // Freeing an unfinished archive may still write to `bytes`. The members are destroyed after
    // this body, so the vector is still there.
    if (a != nullptr) archive_write_free(a);
  }

  // Returns an empty Entry when memory runs out, which put reports, so callers test it only before
  // setting further fields.
  Entry make(std::string_view name, unsigned type, unsigned mode) const {
    Entry e(archive_entry_new());
    if (!e) return e;
    // A string_view need not end in a zero byte, so the name is copied into a string first.
    archive_entry_set_pathname_utf8(e.get(), std::string(name).c_str());
    archive_entry_set_filetype(e.get(), type);
    archive_entry_set_perm(e.get(), static_cast<mode_t>(mode));
    archive_entry_set_mtime(e.get(), mtime, 0);
    return e;
  }

  // The order is fixed by libarchive: header, data, end of entry. The state is checked first, so
  // nothing reaches an archive that failed to open or is already finished.
  std::expected<void, std::string> put(Entry e, std::span<const std::uint8_t> data) {
    if (!open_error.empty()) return std::unexpected(open_error);
    if (finished) return std::unexpected(std::string("archive already finished"));
    if (!e) return std::unexpected(std::string("out of memory"));
    if (archive_write_header(a, e.get()) < ARCHIVE_WARN) return std::unexpected(error_text(a, "cannot write header"));
    if (!data.empty()) {
      const la_ssize_t n = archive_write_data(a, data.data(), data.size());
      // A short count is an error as well, since the header has already promised the full size.
      if (n < 0 || static_cast<std::size_t>(n) != data.size()) {
        return std::unexpected(error_text(a, "cannot write data"));
      }
    }
    if (archive_write_finish_entry(a) < ARCHIVE_WARN) return std::unexpected(error_text(a, "cannot finish entry"));
    return {};
  }
};

TarWriter::TarWriter() : impl_(std::make_unique<Impl>()) {}
TarWriter::~TarWriter() = default;
TarWriter::TarWriter(TarWriter&&) noexcept = default;
TarWriter& TarWriter::operator=(TarWriter&&) noexcept = default;

void TarWriter::set_mtime(std::int64_t unix_seconds) { impl_->mtime = static_cast<time_t>(unix_seconds); }

std::expected<void, std::string> TarWriter::add_directory(std::string_view name, unsigned mode) {
  return impl_->put(impl_->make(name, AE_IFDIR, mode), {});
}

std::expected<void, std::string> TarWriter::add_file(std::string_view name, std::span<const std::uint8_t> data,
                                                     unsigned mode) {
  Entry e = impl_->make(name, AE_IFREG, mode);
  // The size is part of the header, so it must be set before put writes that.
  if (e) archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
  return impl_->put(std::move(e), data);
}

std::expected<void, std::string> TarWriter::add_file(std::string_view name, std::string_view data, unsigned mode) {
  return add_file(name, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), mode);
}

std::expected<void, std::string> TarWriter::add_symlink(std::string_view name, std::string_view target) {
  Entry e = impl_->make(name, AE_IFLNK, 0777);
  if (e) archive_entry_set_symlink_utf8(e.get(), std::string(target).c_str());
  return impl_->put(std::move(e), {});
}

std::expected<void, std::string> TarWriter::add_hardlink(std::string_view name, std::string_view target) {
  Entry e = impl_->make(name, AE_IFREG, 0644);
  if (e) {
    archive_entry_set_hardlink_utf8(e.get(), std::string(target).c_str());
    // A hard link carries no data of its own, only the name of the earlier entry.
    archive_entry_set_size(e.get(), 0);
  }
  return impl_->put(std::move(e), {});
}

std::expected<void, std::string> TarWriter::add_char_device(std::string_view name, unsigned major, unsigned minor) {
  Entry e = impl_->make(name, AE_IFCHR, 0666);
  if (e) {
    archive_entry_set_rdevmajor(e.get(), major);
    archive_entry_set_rdevminor(e.get(), minor);
  }
  return impl_->put(std::move(e), {});
}

std::expected<void, std::string> TarWriter::add_fifo(std::string_view name) {
  return impl_->put(impl_->make(name, AE_IFIFO, 0644), {});
}

std::expected<std::vector<std::uint8_t>, std::string> TarWriter::finish() {
  if (!impl_->open_error.empty()) return std::unexpected(impl_->open_error);
  if (impl_->finished) return std::unexpected(std::string("archive already finished"));
  // Set before closing, so a failed close cannot be repeated and later adds are refused.
  impl_->finished = true;
  // Closing writes the end marker through append_bytes, so `bytes` is complete only after it.
  if (archive_write_close(impl_->a) != ARCHIVE_OK) return std::unexpected(error_text(impl_->a, "cannot end archive"));
  return std::move(impl_->bytes);
}

// Lists the whole tree first, then writes it in name order, so the order of entries does not
// depend on how the file system lists them.
std::expected<PackedTree, std::string> pack_directory(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::unexpected("not a directory: " + dir.string());

  struct Item {
    std::string name;
    fs::path path;
    fs::file_type type;
  };
  std::vector<Item> items;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(dir.string() + ": " + ec.message());
    // Does not follow links, so a link keeps its own type and is counted as skipped below.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return std::unexpected(it->path().string() + ": " + ec.message());
    items.push_back({it->path().lexically_relative(dir).generic_string(), it->path(), st.type()});
  }
  // Sorting also puts a folder before its contents, because "a" is a prefix of "a/b".
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });

  PackedTree packed;
  TarWriter writer;
  for (const Item& item : items) {
    const auto when = fs::last_write_time(item.path, ec);
    if (!ec) {
      const auto sys = std::chrono::file_clock::to_sys(when);
      writer.set_mtime(std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count());
    }
    if (item.type == fs::file_type::directory) {
      if (auto r = writer.add_directory(item.name); !r) return std::unexpected(r.error());
      ++packed.directories;
    } else if (item.type == fs::file_type::regular) {
      std::ifstream f(item.path, std::ios::binary);
      std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      // A file that could not be opened has the fail bit but not the end-of-file bit, so it is
      // reported and not packed as empty.
      if (!f.good() && !f.eof()) return std::unexpected("cannot read " + item.path.string());
      if (auto r = writer.add_file(item.name, data); !r) return std::unexpected(r.error());
      ++packed.files;
    } else {
      // Links, devices, pipes and sockets are left out of the archive but counted for the caller.
      ++packed.skipped;
    }
  }
  auto bytes = writer.finish();
  if (!bytes) return std::unexpected(bytes.error());
  packed.archive = std::move(*bytes);
  return packed;
}

}  // namespace kv::platform
