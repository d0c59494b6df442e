/*
 * Writes the entries of a tar archive below a folder and gives them one time. unpack_tar connects
 * the reader to the writer, which passes each entry to the target and remembers the folders it
 * went through. Their times are set only after feed and finish both succeed, so a failed unpack
 * leaves the folders unstamped.
 */
#include "appserver/tar_unpack.h"

#include <vector>

namespace kv {

void TreeWriter::note_parents(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return;
  const std::string_view parent = rel.substr(0, slash);
  if (parent == last_parent_) return;  // entries of one folder usually come together
  last_parent_.assign(parent);
  // Adds each folder above the entry but not the entry itself: a/b/c.txt gives a, then a/b, and
  // the search ends at the last slash.
  for (std::size_t at = rel.find('/'); at != std::string_view::npos && at <= slash; at = rel.find('/', at + 1)) {
    folders_.emplace(rel.substr(0, at));
  }
}

std::expected<void, std::string> TreeWriter::folder(std::string_view rel) {
  if (auto r = target_.make_folder(rel); !r) return r;
  note_parents(rel);
  folders_.emplace(rel);
  return {};
}

std::expected<void, std::string> TreeWriter::file_begin(std::string_view rel) {
  if (auto r = target_.begin_file(rel); !r) return r;
  note_parents(rel);
  return {};
}

std::expected<void, std::string> TreeWriter::file_data(std::span<const std::uint8_t> bytes) {
  return target_.write(bytes);
}

std::expected<void, std::string> TreeWriter::file_end() { return target_.end_file(stamp_); }

std::vector<std::string> folders_deepest_first(const std::set<std::string>& folders) {
  // The set is sorted upwards, so walking it backwards gives a/b before a.
  return {folders.rbegin(), folders.rend()};
}

void TreeWriter::stamp_folders() {
  for (const std::string& rel : folders_deepest_first(folders_)) (void)target_.set_folder_time(rel, stamp_);
}

std::expected<TarCounts, TarError> unpack_tar(std::span<const std::uint8_t> archive,
                                              const std::filesystem::path& target, TreeWriter::Time stamp) {
  auto out = platform::UnpackTarget::open(target);
  if (!out) return std::unexpected(TarError{TarErrorKind::write, out.error()});
  TreeWriter writer(*out, stamp);
  TarReader reader(writer);
  auto r = reader.feed(archive);
  if (r) r = reader.finish();
  if (!r) return std::unexpected(r.error());
  writer.stamp_folders();
  return reader.counts();
}

}  // namespace kv
