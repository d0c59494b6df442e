// Folders only the running user can enter: an access list that names this
// user (and the system itself) alone, nothing inherited from the parent.
#include "platform/private_dir.h"
#include "platform/system.h"
#include "platform/win32/win32_util.h"

namespace kv::platform {

// Windows users have security identifiers, not numbers.
std::uint32_t effective_user_id() { return 0; }

// The 0 from effective_user_id and the 0700 in entry_facts are constants, not facts read from the
// system, so they prove nothing about an entry.
bool has_owner_and_mode() { return false; }

// Succeeds for a new folder and for one already there; `created` tells them apart. Only the last
// path component is made, so a missing parent is an error.
std::expected<PrivateDirOutcome, std::string> make_private_dir(const std::filesystem::path& dir) {
  PrivateDirOutcome out;
  win32::OwnerOnlySecurity sec;
  if (sec.attributes() == nullptr) return std::unexpected(std::string("cannot build owner-only access rules"));
  if (::CreateDirectoryW(dir.c_str(), sec.attributes())) {
    out.created = true;
  } else {
    const DWORD err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return std::unexpected(win32::error_text("CreateDirectoryW", err));
  }
  // The name may have existed as a file or a link. A junction carries both the directory and the
  // reparse bit, so it passes the first test and is stopped by the second, before any access list
  // is changed.
  const DWORD a = ::GetFileAttributesW(dir.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return std::unexpected(win32::last_error_text("GetFileAttributesW"));
  if ((a & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::unexpected(std::string("not a directory"));
  if ((a & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return std::unexpected(std::string("a link, not a directory"));
  // CreateDirectoryW applies `sec` only to a folder it creates; one that already existed gets its
  // access narrowed here.
  if (!win32::make_owner_only(dir.native())) return std::unexpected(std::string("cannot restrict access"));
  return out;
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  auto r = make_private_dir(dir);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Success gives an empty optional, since there is no earlier mode to report. A link is left
// unchanged and also counts as success.
std::expected<std::optional<unsigned>, std::string> narrow_to_owner(const std::filesystem::path& p) {
  const DWORD a = ::GetFileAttributesW(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return std::unexpected(win32::last_error_text("GetFileAttributesW"));
  if ((a & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return std::optional<unsigned>{};
  if (!win32::make_owner_only(p.native())) return std::unexpected(std::string("cannot restrict access"));
  return std::optional<unsigned>{};
}

std::expected<std::filesystem::path, std::string> make_unique_private_dir(const std::filesystem::path& parent,
                                                                          std::string_view prefix) {
  win32::OwnerOnlySecurity sec;
  if (sec.attributes() == nullptr) return std::unexpected(std::string("cannot build owner-only access rules"));
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int tries = 0; tries < 100; ++tries) {
    auto bytes = secure_random_bytes(6);
    if (!bytes) return std::unexpected(bytes.error());
    std::string name(prefix);
    // One character per random byte: 37 % 36 = 1 gives 'b', 35 gives '9'.
    for (unsigned char c : *bytes) name += kChars[c % 36];
    // Going through u8string makes the path read the prefix as UTF-8 rather than in the process's
    // code page.
    const std::filesystem::path dir = parent / std::filesystem::path(std::u8string(name.begin(), name.end()));
    // CreateDirectoryW never takes an existing folder.
    if (::CreateDirectoryW(dir.c_str(), sec.attributes())) return dir;
    const DWORD err = ::GetLastError();
    // Only a taken name is worth another draw; an error such as a missing parent would repeat on
    // every try.
    if (err != ERROR_ALREADY_EXISTS) return std::unexpected(win32::error_text("CreateDirectoryW", err));
  }
  return std::unexpected(std::string("no unused folder name"));
}

void create_owner_only_from_now_on() {}

// Any failed query gives nullopt, not just a missing entry. The attributes are those of a link
// itself, so `folder` and `link` can both be true.
std::optional<EntryFacts> entry_facts(const std::filesystem::path& p) {
  const DWORD a = ::GetFileAttributesW(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  EntryFacts f;
  f.folder = (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  f.link = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  f.mode = 0700;
  return f;
}

std::string user_name(std::uint32_t uid) { return "uid " + std::to_string(uid); }

std::optional<std::filesystem::path> home_from_user_database() { return std::nullopt; }

}  // namespace kv::platform
