// The reference the bundle's tar reader is compared with: libarchive's tar
// reading, its entries handed to the same sink (and so the same writer and
// path rules) as the reader's own. Folders and regular files are written;
// links, devices and other types are skipped and counted. Anything
// libarchive does not read cleanly (a warning included) ends the reading.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <clocale>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "appserver/tar_reader.h"
#include "appserver/tar_unpack.h"

namespace kv::test {

struct ReadOutcome {
  bool ok = false;
  std::string error;
  TarCounts counts;
};

inline ReadOutcome libarchive_read(std::span<const std::uint8_t> archive_bytes, TarEntrySink& sink) {
  // Pax names are UTF-8; without a UTF-8 locale libarchive warns about them.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  ReadOutcome out;
  struct Free {
    void operator()(::archive* a) const { archive_read_free(a); }
  };
  std::unique_ptr<::archive, Free> in(archive_read_new());
  archive_read_support_format_tar(in.get());
  auto failed = [&](const char* what) {
    const char* s = archive_error_string(in.get());
    out.error = std::string(what) + ": " + (s != nullptr ? s : "?");
    return out;
  };
  if (archive_read_open_memory(in.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK) {
    return failed("open");
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return failed("header");
    const char* raw = archive_entry_pathname(entry);
    const auto rel = raw != nullptr ? safe_entry_path(raw) : std::nullopt;
    const auto type = archive_entry_filetype(entry);
    const bool dir = type == AE_IFDIR;
    const bool file =
        type == AE_IFREG && archive_entry_hardlink(entry) == nullptr && archive_entry_symlink(entry) == nullptr;
    if (rel && rel->empty() && dir) continue;
    if (!rel || rel->empty() || (!dir && !file)) {
      ++out.counts.skipped;
      continue;
    }
    if (dir) {
      if (!sink.folder(*rel)) return failed("folder");
      ++out.counts.folders;
      continue;
    }
    if (!sink.file_begin(*rel)) return failed("create");
    ++out.counts.files;
    for (;;) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int d = archive_read_data_block(in.get(), &buf, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK) return failed("data");
      if (!sink.file_data(std::span(static_cast<const std::uint8_t*>(buf), size))) return failed("write");
    }
    if (!sink.file_end()) return failed("close");
  }
  out.ok = true;
  return out;
}

// Unpacks with libarchive through a TreeWriter into `target` (which must exist).
inline ReadOutcome libarchive_unpack(std::span<const std::uint8_t> archive_bytes, const std::filesystem::path& target,
                                     TreeWriter::Time stamp) {
  auto out_target = platform::UnpackTarget::open(target);
  if (!out_target) return ReadOutcome{false, out_target.error(), {}};
  TreeWriter writer(*out_target, stamp);
  ReadOutcome r = libarchive_read(archive_bytes, writer);
  if (r.ok) writer.stamp_folders();
  return r;
}

// The same with the reader under test, fed in pieces of `piece` bytes.
inline ReadOutcome reader_unpack(std::span<const std::uint8_t> archive_bytes, const std::filesystem::path& target,
                                 TreeWriter::Time stamp, std::size_t piece) {
  auto out_target = platform::UnpackTarget::open(target);
  if (!out_target) return ReadOutcome{false, out_target.error(), {}};
  TreeWriter writer(*out_target, stamp);
  TarReader reader(writer);
  std::expected<void, TarError> r;
  for (std::size_t at = 0; r && at < archive_bytes.size(); at += piece) {
    r = reader.feed(archive_bytes.subspan(at, std::min(piece, archive_bytes.size() - at)));
  }
  if (r) r = reader.finish();
  if (r) writer.stamp_folders();
  return ReadOutcome{r.has_value(), r ? std::string() : tar_error_text(r.error()), reader.counts()};
}

// Every entry below `dir`: "d" for a folder, the contents for a file, "?" otherwise.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto rel = it->path().lexically_relative(dir).generic_string();
    const auto st = it->symlink_status();
    if (st.type() == fs::file_type::directory) {
      out[rel] = "d";
    } else if (st.type() == fs::file_type::regular) {
      std::ifstream f(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    } else {
      out[rel] = "?";
    }
  }
  return out;
}

}  // namespace kv::test
