// The installation's claim on Windows: a named kernel object whose name is
// derived from the lock file's full path. Only holders keep a handle to it,
// so it exists exactly while a holder lives: the system destroys it with the
// last handle when its holder ends, however it ends. Nothing is written.
//
// The object is a semaphore of one, not a mutex: a mutex belongs to the
// thread that took it, so it would be "abandoned" (and free for another
// process) when that thread ends while the claim is still held, and the same
// thread could take it twice.
#include "platform/win32/win32_util.h"  // <windows.h> first

#include <mutex>
#include <set>
#include <utility>

#include "platform/hash.h"
#include "platform/instance_lock.h"
#include "platform/portable/instance_lock_primitives.h"

namespace kv::platform {

namespace {

// The folder's path as the system resolves it (links, short names), then
// the file name; the plain full path when the folder cannot be opened.
std::optional<std::wstring> resolved_path(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  win32::Handle h(::CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::nullopt;
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  if (n == 0 || n >= buf.size()) {
    n = ::GetFullPathNameW(folder.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0 || n >= buf.size()) return std::nullopt;
  }
  buf.resize(n);
  if (!buf.empty() && buf.back() != L'\\') buf.push_back(L'\\');
  return buf + file.filename().native();
}

std::wstring lower_case(std::wstring s) {
  if (!s.empty())
    ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, s.data(), static_cast<int>(s.size()), s.data(),
                    static_cast<int>(s.size()), nullptr, nullptr, 0);
  return s;
}

// The object's name for a lock file's full path.
std::wstring instance_lock_name(const std::wstring& full_path) {
  // FNV-1a (64 bits) of the lower-cased path's UTF-8 bytes: the same for
  // every spelling of the path that differs only in case.
  std::uint64_t h = fnv1a64(win32::narrow(lower_case(full_path)));
  wchar_t hex[17];
  for (int i = 15; i >= 0; --i) {
    hex[i] = L"0123456789abcdef"[h & 0xf];
    h >>= 4;
  }
  hex[16] = L'\0';
  // Global: one claim for the machine, whichever session starts the program.
  return std::wstring(L"Global\\kestavion-") + hex;
}

// Names this process holds: a second claim from the same process is refused
// like any other.
std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::wstring>& held_names() {
  static std::set<std::wstring> names;
  return names;
}

struct Claim {
  HANDLE object;
  std::wstring name;
};

}  // namespace

namespace sys {

void drop_instance_claim(std::intptr_t handle) {
  auto* claim = reinterpret_cast<Claim*>(handle);
  {
    std::lock_guard<std::mutex> lock(held_mutex());
    held_names().erase(claim->name);
  }
  // The last handle: the object, and with it the claim, is gone.
  ::CloseHandle(claim->object);
  delete claim;
}

}  // namespace sys

std::expected<InstanceLock, InstanceLockFailure> try_acquire_instance_lock(const std::filesystem::path& lock_file) {
  const auto path = resolved_path(lock_file);
  if (!path)
    return std::unexpected(InstanceLockFailure{InstanceLockError::unavailable, win32::last_error_text("open folder")});
  const std::wstring name = instance_lock_name(*path);
  std::lock_guard<std::mutex> lock(held_mutex());
  if (held_names().contains(name))
    return std::unexpected(InstanceLockFailure{InstanceLockError::held_elsewhere, "held by this process"});
  // Non-inheritable (no security attributes): children never hold it.
  HANDLE object = ::CreateSemaphoreW(nullptr, 1, 1, name.c_str());
  if (object == nullptr) {
    const DWORD err = ::GetLastError();
    // Another user's live claim: it exists, and only a holder keeps it.
    if (err == ERROR_ACCESS_DENIED)
      return std::unexpected(InstanceLockFailure{InstanceLockError::held_elsewhere, "held by another user"});
    return std::unexpected(
        InstanceLockFailure{InstanceLockError::unavailable, win32::error_text("CreateSemaphoreW", err)});
  }
  if (::WaitForSingleObject(object, 0) != WAIT_OBJECT_0) {
    ::CloseHandle(object);
    return std::unexpected(InstanceLockFailure{InstanceLockError::held_elsewhere, "held by another process"});
  }
  held_names().insert(name);
  InstanceLock claim;
  claim.handle_ = reinterpret_cast<std::intptr_t>(new Claim{object, name});
  return claim;
}

// The mutex says nothing of its owner; a stop request goes by name instead.
std::optional<std::uint32_t> instance_lock_holder(const std::filesystem::path&) { return std::nullopt; }

}  // namespace kv::platform
