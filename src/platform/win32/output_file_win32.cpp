// Durable output files on Windows. The face keeps the handle in an int (see
// handle_to_int).
#include "platform/win32/win32_util.h"  // <windows.h> first

#include <algorithm>
#include <utility>

#include "platform/output_file.h"

namespace kv::platform {

using win32::handle_to_int;
using win32::int_to_handle;
using win32::last_error_text;

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::CloseHandle(int_to_handle(fd_));
}

OutputFile::OutputFile(OutputFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::CloseHandle(int_to_handle(fd_));
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

std::expected<OutputFile, std::string> OutputFile::create_new(const std::filesystem::path& path) {
  win32::OwnerOnlySecurity owner_only;
  if (owner_only.attributes() == nullptr) return std::unexpected("create " + path.string() + ": no owner-only access rules");
  // CREATE_NEW fails on anything already there, a link included.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, owner_only.attributes(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text(("create " + path.string()).c_str()));
  OutputFile f;
  f.fd_ = handle_to_int(h);
  return f;
}

std::expected<void, std::string> OutputFile::write_all(std::string_view data) {
  if (fd_ < 0) return std::unexpected("file not open");
  while (!data.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD put = 0;
    if (!::WriteFile(int_to_handle(fd_), data.data(), want, &put, nullptr) || put == 0)
      return std::unexpected(last_error_text("write"));
    data.remove_prefix(put);
  }
  return {};
}

std::expected<void, std::string> OutputFile::sync() {
  if (fd_ < 0) return std::unexpected("file not open");
  if (!::FlushFileBuffers(int_to_handle(fd_))) return std::unexpected(last_error_text("FlushFileBuffers"));
  return {};
}

std::expected<void, std::string> OutputFile::close() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  if (!::CloseHandle(int_to_handle(fd))) return std::unexpected(last_error_text("close"));
  return {};
}

std::expected<void, RenameError> rename_no_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  const DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return std::unexpected(RenameError::target_exists);
  return std::unexpected(RenameError::failed);
}

// NTFS makes a folder's entries durable with the rename itself (the move
// above writes through); there is nothing to flush separately.
void sync_directory(const std::filesystem::path&) {}

bool stderr_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace kv::platform
