// Environment, executable path, host name, randomness and files on Windows.
// Paths reach the system as UTF-16; every handle is opened non-inheritable.
#include "platform/win32/win32_util.h"  // <windows.h> first

#include <bcrypt.h>
#include <shellapi.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "platform/win32/win32_util.h"

namespace kv::platform {

namespace {

using win32::Handle;
using win32::last_error_text;

// Tells an unset variable (nullopt) from one set to nothing (empty string). The last error is
// cleared first because a zero length alone does not tell the two apart.
std::optional<std::wstring> env_wide(const std::string& name) {
  const std::wstring wname = win32::widen(name);
  ::SetLastError(ERROR_SUCCESS);
  // Without a buffer the call returns the length including the terminator: 4 for "abc".
  DWORD len = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (len == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  std::wstring value(len, L'\0');
  for (;;) {
    const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), len);
    if (got == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    // On success the count leaves the terminator out, so "abc" gives 3, which is below 4, and the
    // value is complete. Had it become "abcdef" in between, the call would return 7, the size
    // needed, and the loop goes round again with that.
    if (got < len) {
      value.resize(got);
      return value;
    }
    len = got;  // it grew meanwhile
    value.assign(len, L'\0');
  }
}

std::string path_text(const std::filesystem::path& p) { return p.string(); }

// Writes all of `data` or returns an error; after an error, part of it may already be in the file.
// Empty data succeeds without a call.
std::expected<void, std::string> write_all(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    // WriteFile counts in a DWORD, so a larger size_t must be cut into pieces of at most 1 GiB.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD put = 0;
    if (!::WriteFile(h, data.data(), want, &put, nullptr)) return std::unexpected(last_error_text("write"));
    // A successful write of zero bytes would leave `data` unchanged and loop for ever.
    if (put == 0) return std::unexpected(std::string("write: nothing written"));
    data.remove_prefix(put);
  }
  return {};
}

// Creates the file or empties an existing one. `sa` takes effect only on creation: a file already
// there keeps its own access rules, which is why write_private_file sets them separately.
std::expected<void, std::string> write_new(const std::filesystem::path& p, std::string_view data,
                                           SECURITY_ATTRIBUTES* sa) {
  Handle h(::CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, sa, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(last_error_text(("open " + path_text(p)).c_str()));
  return write_all(h.get(), data);
}

}  // namespace

// Takes the arguments from the UTF-16 command line, since argv has passed through the ANSI code
// page and may have lost characters. The program name at index 0 is left out.
std::vector<std::string> program_arguments(int, char**) {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (args == nullptr) return {};
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i) out.push_back(win32::narrow(args[i]));
  ::LocalFree(args);
  return out;
}

// Converts whatever the variable holds, ill-formed UTF-16 included; env_text returns nullopt for
// such a value instead.
std::optional<std::string> env_raw(const std::string& name) {
  auto v = env_wide(name);
  if (!v) return std::nullopt;
  return win32::narrow(*v);
}

std::optional<std::string> env_text(const std::string& name) {
  auto v = env_wide(name);
  if (!v || !win32::valid_utf16(*v)) return std::nullopt;
  return win32::narrow(*v);
}

// An empty value leaves the variable set but empty. Removing it takes the null pointer that
// env_unset passes.
void env_set(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableW(win32::widen(name).c_str(), win32::widen(value).c_str());
}

void env_unset(const std::string& name) { ::SetEnvironmentVariableW(win32::widen(name).c_str(), nullptr); }

std::expected<std::filesystem::path, std::string> executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(last_error_text("GetModuleFileNameW"));
    // A path that does not fit is cut and the buffer size returned, so only a smaller count proves
    // the path whole. The buffer doubles from 260 up to 33280 characters before giving up.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return std::unexpected(std::string("GetModuleFileNameW: path too long"));
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> host_name() {
  wchar_t buf[256];
  DWORD n = 256;
  // `n` goes in as the capacity and comes back as the length without the terminator.
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n) || n == 0) return std::nullopt;
  return win32::narrow(std::wstring_view(buf, n));
}

void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::expected<std::string, std::string> secure_random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    // The length parameter is a ULONG; pieces of 1 MiB keep any size_t within its range.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n - done, 1u << 20));
    const NTSTATUS st = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), chunk,
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // Failure statuses have the top bit set and so are negative as NTSTATUS. Eight hex digits and
    // the terminator fill the nine characters.
    if (st < 0) return std::unexpected("BCryptGenRandom: status 0x" + [&] {
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(st));
      return std::string(hex);
    }());
    done += chunk;
  }
  return out;
}

// Writers are let in while the file is read, so the size is only a first guess for the buffer and
// the loop reads until nothing more comes.
std::expected<std::string, std::string> read_file(const std::filesystem::path& p) {
  Handle h(::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(last_error_text(("open " + path_text(p)).c_str()));
  LARGE_INTEGER size{};
  std::size_t expected = 0;
  if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) expected = static_cast<std::size_t>(size.QuadPart);
  std::string out;
  // The spare byte lets the end be found without growing: a 100-byte file gets 101 bytes, the
  // first read takes 100, and the second asks for 1 and gets 0. Where no size is known, as with a
  // pipe, the buffer starts at 16384.
  out.resize(expected > 0 ? expected + 1 : 16384);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - used, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(h.get(), out.data() + used, want, &got, nullptr)) {
      // The writing end of a pipe was closed, which is the normal end of its data.
      if (::GetLastError() == ERROR_BROKEN_PIPE) break;
      return std::unexpected(last_error_text("read"));
    }
    if (got == 0) break;
    used += got;
  }
  out.resize(used);
  return out;
}

std::expected<void, std::string> write_file(const std::filesystem::path& p, std::string_view data) {
  return write_new(p, data, nullptr);
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& p, std::string_view data) {
  // Narrow an existing file first, so the secret is never readable by others.
  if (::GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES) win32::make_owner_only(p.native());
  win32::OwnerOnlySecurity sec;
  // Null attributes would mean default access rules, so the write is refused before the file is
  // opened.
  if (sec.attributes() == nullptr) return std::unexpected(std::string("cannot build owner-only access rules"));
  auto r = write_new(p, data, sec.attributes());
  if (r) win32::make_owner_only(p.native());
  return r;
}

// Writes a temporary file, flushes it, then renames it over `p`, so a reader opening `p` finds the
// old content or the new, never a part. On failure the temporary file is deleted and `p` is not
// replaced.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& p, std::string_view data,
                                                         bool owner_only) {
  // The suffix is added to the target's own path, which keeps both in one directory: the rename
  // below has no permission to copy across volumes.
  std::filesystem::path tmp = p;
  tmp += L".kv-new-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount64());
  win32::OwnerOnlySecurity sec;
  if (owner_only && sec.attributes() == nullptr)
    return std::unexpected(std::string("cannot build owner-only access rules"));
  {
    // CREATE_NEW fails if the name is taken, so the access rules given here do apply. Nobody else
    // can open the file until it is closed.
    Handle h(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, owner_only ? sec.attributes() : nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return std::unexpected(last_error_text(("open " + path_text(tmp)).c_str()));
    auto written = write_all(h.get(), data);
    // The content must reach the disk before the rename does, or a power cut could leave the new
    // name on incomplete data.
    if (written && !::FlushFileBuffers(h.get())) written = std::unexpected(last_error_text("flush"));
    if (!written) {
      // The handle shares nothing, not even deletion, so it must be closed before DeleteFileW can
      // succeed. On success the end of this block closes it ahead of the rename.
      h.reset();
      ::DeleteFileW(tmp.c_str());
      return written;
    }
  }
  if (!::MoveFileExW(tmp.c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // The text is taken before DeleteFileW can overwrite the last error.
    const std::string err = last_error_text(("rename to " + path_text(p)).c_str());
    ::DeleteFileW(tmp.c_str());
    return std::unexpected(err);
  }
  return {};
}

namespace {

// Opens `p` to append to it (made when missing), sharing it with everyone.
// A reader that shares less (a C runtime stream gives no FILE_SHARE_DELETE,
// a virus scanner may give none) holds it only for a moment: a sharing
// violation is tried again for up to about 200 ms.
HANDLE open_for_append(const std::filesystem::path& p, DWORD access) {
  // Attempts 0 to 39 are each followed by a 5 ms sleep, 200 ms in all; attempt 40 returns whatever
  // it gets. Other errors return at once, with the last error still set for the caller's message.
  for (int attempt = 0;; ++attempt) {
    HANDLE h = ::CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_SHARING_VIOLATION || attempt >= 40) return h;
    ::Sleep(5);
  }
}

}  // namespace

std::expected<void, std::string> append_file(const std::filesystem::path& p, std::string_view data) {
  // Append access alone: Windows puts every write at the end of the file,
  // whoever else appends at the same time. Wine does not (two handles may
  // write at the same end), so this process's own writers take turns too.
  static std::mutex appending;
  std::lock_guard<std::mutex> lock(appending);
  Handle h(open_for_append(p, FILE_APPEND_DATA | SYNCHRONIZE));
  if (!h) return std::unexpected(last_error_text(("open " + path_text(p)).c_str()));
  return write_all(h.get(), data);
}

// The size is checked after writing, so the record that crosses the limit stays in the old file:
// with `rotate_at` 1000, 990 bytes plus 20 make 1010, which moves to `previous`, and the next
// append starts a new file. The result reports the write alone.
std::expected<void, std::string> append_file_rotating(const std::filesystem::path& p, std::string_view data,
                                                      std::uint64_t rotate_at,
                                                      const std::filesystem::path& previous) {
  static std::mutex appending;  // see append_file
  std::lock_guard<std::mutex> lock(appending);
  // DELETE is the right needed to rename through the handle, and FILE_READ_ATTRIBUTES the one to
  // ask its size.
  Handle h(open_for_append(p, FILE_APPEND_DATA | DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE));
  if (!h) return std::unexpected(last_error_text(("open " + path_text(p)).c_str()));
  auto written = write_all(h.get(), data);
  LARGE_INTEGER size{};
  if (written && ::GetFileSizeEx(h.get(), &size) && static_cast<std::uint64_t>(size.QuadPart) >= rotate_at) {
    // The rename goes through this handle, so it moves the file written
    // here and nothing else: when another writer has rotated it already, it
    // sits at `previous` and the rename changes nothing (or fails, when a
    // later rotation has replaced it there), which is ignored.
    const std::wstring to = std::filesystem::absolute(previous).wstring();
    // FILE_RENAME_INFO already holds one character of the name, so this size leaves room for a
    // terminator, and the vector's zeros supply it.
    std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    // Counted in bytes without the terminator: a name of 6 characters gives 12.
    info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, to.data(), to.size() * sizeof(wchar_t));
    (void)::SetFileInformationByHandle(h.get(), FileRenameInfo, info, static_cast<DWORD>(buf.size()));
  }
  return written;
}

namespace {

// Critical-error boxes off for the calling thread while it lives.
class QuietErrors {
 public:
  // Without this, probing a drive with no medium in it can stop the thread at a system dialog. The
  // mode belongs to the thread, so the object must be destroyed on the thread that made it.
  QuietErrors() { ok_ = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_) != 0; }
  ~QuietErrors() {
    if (ok_) ::SetThreadErrorMode(old_, nullptr);
  }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  DWORD old_ = 0;
  bool ok_ = false;
};

}  // namespace

// One bit for each letter, A: being bit 0; C: and D: alone give 0xC.
std::uint32_t logical_drives() { return static_cast<std::uint32_t>(::GetLogicalDrives()); }

std::optional<std::filesystem::path> final_path(const std::filesystem::path& p) {
  const QuietErrors quiet;
  // Access 0 asks for no right to the content, and FILE_FLAG_BACKUP_SEMANTICS is what lets a
  // directory be opened.
  Handle h(::CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::nullopt;
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // A count at or above the buffer size is the size needed, not a length written.
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);
  // This longer prefix must be tested first, as it also starts with \\?\. \\?\UNC\srv\share
  // becomes \\srv\share, and \\?\C:\dir becomes C:\dir.
  if (buf.starts_with(L"\\\\?\\UNC\\")) return std::filesystem::path(L"\\\\" + buf.substr(8));
  if (buf.starts_with(L"\\\\?\\")) return std::filesystem::path(buf.substr(4));
  return std::filesystem::path(buf);
}

bool path_present(const std::filesystem::path& p) {
  const QuietErrors quiet;
  // These attributes describe a link itself, so a link whose target is gone still has them; only
  // the open below follows it.
  const DWORD a = ::GetFileAttributesW(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return false;
  if ((a & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
  // A link: present when what it points to is.
  Handle h(::CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return static_cast<bool>(h);
}

bool is_memory_filesystem(const std::filesystem::path& p) {
  wchar_t volume[MAX_PATH];
  std::error_code ec;
  // The path is made absolute and then cut to its volume's root, because GetDriveTypeW judges a
  // root directory. Failure at either step counts as no.
  const std::filesystem::path full = std::filesystem::absolute(p, ec);
  if (ec || !::GetVolumePathNameW(full.c_str(), volume, MAX_PATH)) return false;
  return ::GetDriveTypeW(volume) == DRIVE_RAMDISK;
}

// Windows keeps access rules, not permission bits.
std::optional<unsigned> file_mode(const std::filesystem::path&) { return std::nullopt; }

// The superuser's arguments (such as MariaDB's --user=root) have no meaning
// on Windows.
bool is_root_user() { return false; }

// Tells whether the process runs with raised rights now, not whether its user could obtain them. A
// failed query counts as not elevated.
bool is_elevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL ok = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  ::CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

void release_private_console() {
  // This process alone on its console: the system made it for us.
  DWORD pids[2];
  // Two slots are enough: with more processes the call returns the number needed, which is not 1
  // either, and without a console it returns 0.
  if (::GetConsoleProcessList(pids, 2) == 1) ::FreeConsole();
}

void show_failure_without_console(std::string_view title, std::string_view text) {
  // The box blocks the caller until someone dismisses it, so it appears only where there is no
  // console window.
  if (::GetConsoleWindow() != nullptr) return;
  ::MessageBoxW(nullptr, win32::widen(text).c_str(), win32::widen(title).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

}  // namespace kv::platform
