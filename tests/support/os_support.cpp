/*
 * Gives tests one interface over Windows handles and POSIX descriptors: reading a pipe byte,
 * counting open files, detecting Wine and holding a file open for appending. HeldAppendFile opens
 * in its constructor and closes in its destructor, so a failed open is seen through ok() or a
 * false write().
 */
#include "support/os_support.h"

#include <cstdint>
#include <filesystem>
#include <iterator>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kv::test {

// Blocks until a byte arrives. End of stream, a read error and the pipe value -1 all give nullopt.
std::optional<char> read_pipe_byte(int pipe) {
  if (pipe == -1) return std::nullopt;
  char c = 0;
#ifdef _WIN32
  DWORD got = 0;
  const HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(pipe));
  if (!::ReadFile(h, &c, 1, &got, nullptr) || got != 1) return std::nullopt;
#else
  if (::read(pipe, &c, 1) != 1) return std::nullopt;
#endif
  return c;
}

std::size_t open_file_count() {
#ifdef _WIN32
  DWORD n = 0;
  return ::GetProcessHandleCount(::GetCurrentProcess(), &n) ? n : 0;
#else
  std::error_code ec;
  // The iterator's own descriptor is part of the count, so compare two counts rather than relying
  // on one.
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  return ec ? 0 : static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator()));
#endif
}

bool running_under_wine() {
#ifdef _WIN32
  // Wine's ntdll exports this extra function; the one in Windows does not.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

#ifdef _WIN32
HeldAppendFile::HeldAppendFile(const std::filesystem::path& p) {
  // Append access without general write access puts each write at the file's end. The sharing
  // flags let others read, write, rename or delete it meanwhile.
  const HANDLE h = ::CreateFileW(p.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) h_ = reinterpret_cast<std::intptr_t>(h);
}
HeldAppendFile::~HeldAppendFile() {
  if (h_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(h_));
}
bool HeldAppendFile::write(std::string_view text) {
  DWORD put = 0;
  return h_ != -1 &&
         ::WriteFile(reinterpret_cast<HANDLE>(h_), text.data(), static_cast<DWORD>(text.size()), &put, nullptr) &&
         put == text.size();
}
#else
HeldAppendFile::HeldAppendFile(const std::filesystem::path& p) {
  h_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}
HeldAppendFile::~HeldAppendFile() {
  if (h_ >= 0) ::close(static_cast<int>(h_));
}
// A partial write counts as failure.
bool HeldAppendFile::write(std::string_view text) {
  return h_ >= 0 && ::write(static_cast<int>(h_), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}
#endif
bool HeldAppendFile::ok() const { return h_ >= 0; }

}  // namespace kv::test
