// A file opened once for reading at chosen offsets. Others may rename or
// delete the path meanwhile (shared for deletion); this handle keeps reading
// the file it opened.
#include "platform/win32/win32_util.h"  // <windows.h> first

#include <algorithm>

#include "platform/read_only_file.h"

namespace kv::platform {

// Sharing the file for reading but not for writing keeps its length fixed while the handle is
// open, so one size taken in open() holds for the object's whole life.
struct ReadOnlyFile::Impl {
  win32::Handle file;
  std::uint64_t size = 0;
};

ReadOnlyFile::ReadOnlyFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&&) noexcept = default;
ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&&) noexcept = default;
ReadOnlyFile::~ReadOnlyFile() = default;

std::expected<ReadOnlyFile, std::string> ReadOnlyFile::open(const std::filesystem::path& p) {
  auto impl = std::make_unique<Impl>();
  // With FILE_SHARE_WRITE left out, the open fails while another handle has write access, and
  // later attempts to open for writing are refused.
  impl->file.reset(::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!impl->file) return std::unexpected(win32::last_error_text(("open " + p.string()).c_str()));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(impl->file.get(), &size)) return std::unexpected(win32::last_error_text("size"));
  impl->size = static_cast<std::uint64_t>(size.QuadPart);
  return ReadOnlyFile(std::move(impl));
}

std::uint64_t ReadOnlyFile::size() const { return impl_->size; }

// Returns fewer bytes than asked for only when the file ends first, and 0 for an offset at or past
// the end. Each read carries its own offset, so no result depends on an earlier call's file
// position.
std::expected<std::size_t, std::string> ReadOnlyFile::read_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> into) const {
  std::size_t done = 0;
  while (done < into.size()) {
    OVERLAPPED at{};
    const std::uint64_t pos = offset + done;
    // The 64-bit position is split in two halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(pos & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size() - done, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(impl_->file.get(), into.data() + done, want, &got, &at)) {
      // A positioned read that starts at the end fails with this code rather than succeeding with
      // zero bytes.
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return std::unexpected(win32::last_error_text("read"));
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

}  // namespace kv::platform
