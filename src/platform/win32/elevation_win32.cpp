// Running one program with an administrator's rights: ShellExecuteEx with
// the "runas" verb makes the system ask the user (the consent prompt), then
// starts the program elevated; this process waits for its end.
#include "platform/win32/win32_util.h"  // <windows.h> first

#include <objbase.h>
#include <shellapi.h>

#include "platform/process.h"
#include "platform/win32/command_line.h"

namespace kv::platform {

std::expected<ExitCode, ElevatedRunFailure> run_elevated(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args) {
  std::wstring params;
  for (const auto& a : args) {
    auto wide = win32::widen_strict(a);
    if (!wide) return std::unexpected(ElevatedRunFailure{ElevatedRunError::failed, "an argument is not UTF-8 text"});
    if (!params.empty()) params.push_back(L' ');
    params += win32::quote_argument(*wide);
  }
  // The shell may use COM for the verb; the thread's own choice stays.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = program.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_HIDE;
  const BOOL ok = ::ShellExecuteExW(&info);
  const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (!ok) {
    if (error == ERROR_CANCELLED)
      return std::unexpected(ElevatedRunFailure{ElevatedRunError::declined, win32::error_text("ShellExecuteEx", error)});
    return std::unexpected(ElevatedRunFailure{ElevatedRunError::failed, win32::error_text("ShellExecuteEx", error)});
  }
  if (info.hProcess == nullptr)
    return std::unexpected(ElevatedRunFailure{ElevatedRunError::failed, "the system started no process"});
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  const BOOL got = ::GetExitCodeProcess(info.hProcess, &code);
  ::CloseHandle(info.hProcess);
  if (!got) return std::unexpected(ElevatedRunFailure{ElevatedRunError::failed, win32::last_error_text("GetExitCodeProcess")});
  return static_cast<ExitCode>(code);
}

}  // namespace kv::platform
