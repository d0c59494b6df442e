/*
 * Wraps the Win32 calls for text conversion, system error messages, Winsock start-up and
 * owner-only access rules. The conversions call the system twice, first for the length and then to
 * fill a string of exactly that size. For access rules, make_owner_only builds a short-lived
 * OwnerOnlySecurity, whose constructor puts the text from current_user_sid into a security
 * descriptor, and copies that descriptor's access list onto the path. A system call that fails
 * shows as nullopt, false, a null descriptor or an empty or generic text.
 */
#include "platform/win32/win32_util.h"

#include "platform/os_error.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <mutex>

namespace kv::platform::win32 {

std::optional<std::wstring> widen_strict(std::string_view utf8) {
  // MultiByteToWideChar fails for a length of zero, so without this line an empty text would be
  // reported as invalid UTF-8.
  if (utf8.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                      nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  // A failed conversion gives the same empty string as empty input; a caller that must tell them
  // apart needs widen_strict.
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return std::string();
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

bool valid_utf16(std::wstring_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned>(s[i]);
    // A high surrogate must be followed at once by a low one: D83D DE00 passes, D83D at the end of
    // the text fails the bounds check, and DE00 without a high half before it ends in the else
    // branch.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= s.size()) return false;
      const auto d = static_cast<unsigned>(s[i + 1]);
      if (d < 0xDC00 || d > 0xDFFF) return false;
      // Steps over the low half just checked; otherwise the next round would take it for an
      // unpaired one.
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

std::string error_text(const char* what, DWORD err) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // cast of &buf. IGNORE_INSERTS leaves placeholders such as %1 alone, since no arguments are
  // passed for them.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n > 0 && buf != nullptr ? std::wstring(buf, n) : std::wstring();
  if (buf != nullptr) ::LocalFree(buf);
  // System messages end in a full stop and a line break, which would split the line before the
  // code is added: "Access is denied.\r\n" with code 5 becomes "what: Access is denied (os error
  // 5)".
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  std::string out = std::string(what) + ": ";
  out += text.empty() ? "error" : narrow(text);
  out += " (os error " + std::to_string(err) + ")";
  return out;
}

bool winsock_ready() {
  // A local static is initialised once even when threads race for it, the others waiting for the
  // result. A failure is kept as well: later calls return false without trying again.
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

namespace {

// The current user's SID in its text form ("S-1-5-21-...").
std::wstring current_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  // From here on each return closes the token.
  Handle owned(token);
  // This first call only asks for the size and is expected to fail, so the size is checked and not
  // the return value.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  auto buf = std::make_unique<unsigned char[]>(size);
  if (!::GetTokenInformation(token, TokenUser, buf.get(), size, &size)) return {};
  wchar_t* text = nullptr;
  // The SID lies inside buf, so buf has to live until the text form has been made.
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, &text)) return {};
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

}  // namespace

OwnerOnlySecurity::OwnerOnlySecurity() {
  const std::wstring sid = current_user_sid();
  // sd_ stays null, and descriptor() and attributes() then both return null; that is how a caller
  // learns that the rules could not be built.
  if (sid.empty()) return;
  // Protected (nothing inherited from the parent); full access for this user
  // and for the operating system itself, inherited by what is created below.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid + L")(A;OICI;FA;;;SY)";
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr)) {
    sd_ = nullptr;
    return;
  }
  sa_.nLength = sizeof sa_;
  sa_.lpSecurityDescriptor = sd_;
  sa_.bInheritHandle = FALSE;
}

OwnerOnlySecurity::~OwnerOnlySecurity() {
  // The conversion call allocates the descriptor with LocalAlloc, so LocalFree is its counterpart.
  if (sd_ != nullptr) ::LocalFree(sd_);
}

bool make_owner_only(const std::wstring& path) {
  OwnerOnlySecurity sec;
  if (sec.descriptor() == nullptr) return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // dacl points into the descriptor that sec owns, so sec must outlive the call below.
  if (!::GetSecurityDescriptorDacl(sec.descriptor(), &present, &dacl, &defaulted) || !present) return false;
  // Only the access list is replaced; owner, group and audit list are passed as null and stay as
  // they are. The PROTECTED flag is needed because the bare list does not carry the descriptor's
  // "nothing inherited" mark.
  const DWORD rc = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, dacl, nullptr);
  return rc == ERROR_SUCCESS;
}

}  // namespace kv::platform::win32

namespace kv::platform {

std::string os_error_text(const OsError& error) {
  return win32::error_text(error.operation.c_str(), static_cast<DWORD>(error.code));
}

}  // namespace kv::platform
