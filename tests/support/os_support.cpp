#include "support/os_support.h"

#include <cstdint>
#include <filesystem>
#include <iterator>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kv::test {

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
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  return ec ? 0 : static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator()));
#endif
}

bool running_under_wine() {
#ifdef _WIN32
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace kv::test
