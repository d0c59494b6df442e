// Writing an unpacked archive below one folder on Windows. Every component
// is opened relative to its parent's handle (the system's native open,
// NtCreateFile, with a root directory), one at a time, as the reparse point
// itself when it is one (FILE_OPEN_REPARSE_POINT) and then refused: nothing is
// ever followed through a symbolic link or junction.
//
// A name Windows programs could not open by the same name is refused (the
// unpacking then fails) rather than written: the system's native open would
// make "name." or "name " as given, and "aux.php" as a plain file, where every
// other program (PHP among them) would reach "name" or the device AUX.
#include "platform/win32/win32_util.h"  // <windows.h> first

#include <winternl.h>

#include <vector>

#include "platform/unpack_target.h"

namespace kv::platform {

namespace {

// NTSTATUS values used here (ntstatus.h).
constexpr NTSTATUS kObjectNameCollision = static_cast<NTSTATUS>(0xC0000035L);

// Folders along the last path walked stay open (see the POSIX backend).
constexpr std::size_t kMaxOpenLevels = 64;

std::string nt_text(const char* what, std::string_view rel, NTSTATUS st) {
  return win32::error_text((std::string(what) + " " + std::string(rel)).c_str(), ::RtlNtStatusToDosError(st));
}

FILETIME to_filetime(UnpackTarget::Time t) {
  // 100 ns ticks since 1601-01-01.
  const auto ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100 + 116444736000000000LL;
  const auto u = static_cast<std::uint64_t>(ticks < 0 ? 0 : ticks);
  return FILETIME{static_cast<DWORD>(u & 0xffffffffu), static_cast<DWORD>(u >> 32)};
}

void set_mtime(HANDLE h, UnpackTarget::Time t) {
  const FILETIME ft = to_filetime(t);
  ::SetFileTime(h, nullptr, nullptr, &ft);
}

bool is_reparse_point(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return true;
  return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A device name of Windows (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$,
// CONOUT$), alone or before an extension, blanks before the dot ignored.
bool is_device_name(std::wstring_view name) {
  std::wstring_view base = name.substr(0, name.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
  std::wstring upper(base);
  for (wchar_t& c : upper)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  if (upper == L"CON" || upper == L"PRN" || upper == L"AUX" || upper == L"NUL" || upper == L"CONIN$" ||
      upper == L"CONOUT$")
    return true;
  return upper.size() == 4 && (upper.starts_with(L"COM") || upper.starts_with(L"LPT")) && upper[3] >= L'1' &&
         upper[3] <= L'9';
}

// Whether Windows programs can open a file or folder of this name as it is.
bool usable_name(std::wstring_view name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  if (name.back() == L'.' || name.back() == L' ') return false;  // dropped by every path Windows reads
  for (wchar_t c : name)
    if (c < 0x20 || std::wstring_view(L"\\/:*?\"<>|").find(c) != std::wstring_view::npos) return false;
  return !is_device_name(name);
}

// One component as UTF-16, refused when it could name anything but one entry
// of its folder, or one that Windows programs cannot open by that name.
std::expected<std::wstring, std::string> component(std::string_view part, std::string_view rel) {
  auto w = win32::widen_strict(part);
  if (!w || !usable_name(*w)) return std::unexpected("a name Windows cannot hold: " + std::string(rel));
  return *w;
}

// NtCreateFile relative to `parent`.
NTSTATUS open_relative(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
                       ULONG options, ULONG attributes, PSECURITY_DESCRIPTOR sd, HANDLE* out) {
  UNICODE_STRING us;
  us.Buffer = const_cast<wchar_t*>(name.c_str());
  us.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, parent, sd);
  IO_STATUS_BLOCK io{};
  return ::NtCreateFile(out, access | SYNCHRONIZE, &oa, &io, nullptr, attributes,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                        options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
}

constexpr ACCESS_MASK kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_ATTRIBUTES |
    FILE_READ_ATTRIBUTES;

}  // namespace

struct UnpackTarget::Impl {
  struct Level {
    std::wstring name;
    HANDLE h;
  };
  win32::Handle root;
  std::vector<Level> levels;
  win32::Handle deep;  // the last folder walked, when deeper than kMaxOpenLevels
  win32::Handle file;
  std::string file_rel;
  win32::OwnerOnlySecurity private_access;

  ~Impl() { close_levels(0); }

  void close_levels(std::size_t keep) {
    deep.reset();
    while (levels.size() > keep) {
      ::CloseHandle(levels.back().h);
      levels.pop_back();
    }
  }

  // Opens (and with `create`, first makes) folder `name` inside `parent`,
  // never through a reparse point.
  std::expected<HANDLE, std::string> open_child(HANDLE parent, const std::wstring& name, bool create,
                                                std::string_view walked) {
    HANDLE h = nullptr;
    const NTSTATUS st = open_relative(parent, name, kFolderAccess, create ? FILE_OPEN_IF : FILE_OPEN,
                                      FILE_DIRECTORY_FILE, FILE_ATTRIBUTE_DIRECTORY, private_access.descriptor(), &h);
    if (st < 0) return std::unexpected(nt_text(create ? "mkdir" : "open folder", walked, st));
    if (is_reparse_point(h)) {
      ::CloseHandle(h);
      return std::unexpected("open folder " + std::string(walked) + ": a link, not a folder");
    }
    return h;
  }

  // A handle of folder `rel` ("" is the target), owned by this object and
  // valid until the next walk.
  std::expected<HANDLE, std::string> folder(std::string_view rel, bool create) {
    deep.reset();
    HANDLE cur = root.get();
    bool cur_is_temporary = false;
    std::size_t level = 0;
    std::size_t i = 0;
    while (i < rel.size()) {
      std::size_t j = rel.find('/', i);
      if (j == std::string_view::npos) j = rel.size();
      auto part = component(rel.substr(i, j - i), rel);
      if (!part) {
        if (cur_is_temporary) ::CloseHandle(cur);
        return std::unexpected(part.error());
      }
      i = j + 1;
      if (level < levels.size() && !cur_is_temporary && levels[level].name == *part) {
        cur = levels[level].h;
        ++level;
        continue;
      }
      close_levels(level);
      auto next = open_child(cur, *part, create, rel.substr(0, j));
      if (cur_is_temporary) ::CloseHandle(cur);
      if (!next) return std::unexpected(next.error());
      cur = *next;
      if (level < kMaxOpenLevels) {
        levels.push_back({*part, cur});
      } else {
        cur_is_temporary = true;
      }
      ++level;
    }
    if (cur_is_temporary) deep.reset(cur);
    return cur;
  }
};

UnpackTarget::UnpackTarget(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UnpackTarget::UnpackTarget(UnpackTarget&&) noexcept = default;
UnpackTarget& UnpackTarget::operator=(UnpackTarget&&) noexcept = default;
UnpackTarget::~UnpackTarget() = default;

std::expected<UnpackTarget, std::string> UnpackTarget::open(const std::filesystem::path& root) {
  auto impl = std::make_unique<Impl>();
  impl->root.reset(::CreateFileW(root.c_str(), kFolderAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!impl->root) return std::unexpected(win32::last_error_text(("open " + root.string()).c_str()));
  if (impl->private_access.descriptor() == nullptr) return std::unexpected(std::string("no owner-only access rules"));
  return UnpackTarget(std::move(impl));
}

std::expected<void, std::string> UnpackTarget::make_folder(std::string_view rel) {
  auto h = impl_->folder(rel, true);
  if (!h) return std::unexpected(h.error());
  return {};
}

std::expected<void, std::string> UnpackTarget::begin_file(std::string_view rel) {
  impl_->file.reset();
  const std::size_t slash = rel.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  auto name = component(slash == std::string_view::npos ? rel : rel.substr(slash + 1), rel);
  if (!name) return std::unexpected(name.error());
  auto dir = impl_->folder(parent, true);
  if (!dir) return std::unexpected(dir.error());
  constexpr ACCESS_MASK kFileAccess = FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES;
  HANDLE h = nullptr;
  NTSTATUS st = open_relative(*dir, *name, kFileAccess, FILE_CREATE, FILE_NON_DIRECTORY_FILE, FILE_ATTRIBUTE_NORMAL,
                              impl_->private_access.descriptor(), &h);
  if (st == kObjectNameCollision) {
    // An earlier entry of the same name (perhaps a link to a file elsewhere)
    // is removed, never written through.
    HANDLE old = nullptr;
    const NTSTATUS o = open_relative(*dir, *name, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_NON_DIRECTORY_FILE,
                                     0, nullptr, &old);
    if (o < 0) return std::unexpected(nt_text("replace", rel, o));
    FILE_DISPOSITION_INFO gone{TRUE};
    const BOOL deleted = ::SetFileInformationByHandle(old, FileDispositionInfo, &gone, sizeof gone);
    const DWORD err = ::GetLastError();
    ::CloseHandle(old);
    if (!deleted) return std::unexpected(win32::error_text(("replace " + std::string(rel)).c_str(), err));
    st = open_relative(*dir, *name, kFileAccess, FILE_CREATE, FILE_NON_DIRECTORY_FILE, FILE_ATTRIBUTE_NORMAL,
                       impl_->private_access.descriptor(), &h);
  }
  if (st < 0) return std::unexpected(nt_text("create", rel, st));
  impl_->file.reset(h);
  impl_->file_rel.assign(rel);
  return {};
}

std::expected<void, std::string> UnpackTarget::write(std::span<const std::uint8_t> bytes) {
  if (!impl_->file) return std::unexpected(std::string("write: no file is open"));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD put = 0;
    if (!::WriteFile(impl_->file.get(), bytes.data() + done, want, &put, nullptr) || put == 0)
      return std::unexpected(win32::last_error_text(("write " + impl_->file_rel).c_str()));
    done += put;
  }
  return {};
}

std::expected<void, std::string> UnpackTarget::end_file(Time last_write) {
  if (!impl_->file) return std::unexpected(std::string("close: no file is open"));
  set_mtime(impl_->file.get(), last_write);  // a time that cannot be set is left alone
  HANDLE h = impl_->file.release();
  if (!::CloseHandle(h)) return std::unexpected(win32::last_error_text(("close " + impl_->file_rel).c_str()));
  return {};
}

std::expected<void, std::string> UnpackTarget::set_folder_time(std::string_view rel, Time last_write) {
  if (rel.empty()) {
    set_mtime(impl_->root.get(), last_write);
    return {};
  }
  auto h = impl_->folder(rel, false);
  if (!h) return std::unexpected(h.error());
  set_mtime(*h, last_write);
  return {};
}

}  // namespace kv::platform
