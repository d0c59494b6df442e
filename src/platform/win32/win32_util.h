// Helpers shared by the Win32 backend's files (not a face of the platform).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The build's semaphore choice (see CMakeLists.txt): without it a stop
// callback's release can be lost and a stopped pause sleep for ever.
#if !_GLIBCXX_USE_POSIX_SEMAPHORE
#error "the Windows build needs _GLIBCXX_USE_POSIX_SEMAPHORE=1 in every translation unit"
#endif

namespace kv::platform::win32 {

// UTF-8 to UTF-16; nullopt when `utf8` is not valid UTF-8.
std::optional<std::wstring> widen_strict(std::string_view utf8);
// UTF-8 to UTF-16, each invalid sequence becoming U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8, an unpaired surrogate becoming U+FFFD.
std::string narrow(std::wstring_view utf16);
// Whether `utf16` has no unpaired surrogate.
bool valid_utf16(std::wstring_view utf16);

// "what: <system text> (os error N)"
std::string error_text(const char* what, DWORD err);
inline std::string last_error_text(const char* what) { return error_text(what, ::GetLastError()); }

// Owns a kernel handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

// Kernel handles (sockets included) carry 32 significant bits, so that 32-
// and 64-bit processes can share them: the faces keep them in an int.
inline int handle_to_int(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }
inline HANDLE int_to_handle(int v) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(v)); }
inline int socket_to_int(SOCKET s) { return static_cast<int>(static_cast<std::intptr_t>(s)); }
inline SOCKET int_to_socket(int v) { return static_cast<SOCKET>(static_cast<std::intptr_t>(v)); }

// Starts Winsock once per process (version 2.2); false when it cannot start.
bool winsock_ready();

// A security descriptor that gives the current user, and nobody else, full
// access (no inherited entries). Empty when it cannot be built.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity();
  ~OwnerOnlySecurity();
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
  PSECURITY_DESCRIPTOR descriptor() const { return sd_; }
  // Non-inheritable attributes for CreateFileW / CreateDirectoryW.
  SECURITY_ATTRIBUTES* attributes() { return sd_ != nullptr ? &sa_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

// Replaces the access rules of an existing file or folder by the owner-only
// ones above.
bool make_owner_only(const std::wstring& path);

}  // namespace kv::platform::win32
