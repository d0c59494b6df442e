// Folders only the running user can enter: an access list that names this
// user (and the system itself) alone, nothing inherited from the parent.
#include "platform/private_dir.h"
#include "platform/win32/win32_util.h"

namespace kv::platform {

// Windows users have security identifiers, not numbers.
std::uint32_t effective_user_id() { return 0; }

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  win32::OwnerOnlySecurity sec;
  if (sec.attributes() == nullptr) return std::unexpected(std::string("cannot build owner-only access rules"));
  if (!::CreateDirectoryW(dir.c_str(), sec.attributes())) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return std::unexpected(win32::error_text("CreateDirectoryW", err));
  }
  const DWORD a = ::GetFileAttributesW(dir.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return std::unexpected(win32::last_error_text("GetFileAttributesW"));
  if ((a & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::unexpected(std::string("not a directory"));
  if ((a & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return std::unexpected(std::string("a link, not a directory"));
  if (!win32::make_owner_only(dir.native())) return std::unexpected(std::string("cannot restrict access"));
  return {};
}

}  // namespace kv::platform
