// The process table on Windows: a Toolhelp snapshot, each process's image
// and command line, the TCP tables with their owners.
#include "platform/win32/win32_util.h"  // <windows.h> first

#include <iphlpapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cstring>
#include <memory>
#include <optional>

#include "platform/portable/process_primitives.h"
#include "platform/process_table.h"
#include "platform/win32/command_line.h"

namespace kv::platform {

using win32::Handle;

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

namespace {

// ProcessCommandLineInformation (Windows 8.1 and later): the command line of
// a process opened for limited query access.
constexpr int kProcessCommandLineInformation = 60;

using QueryProcess = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

QueryProcess query_process() {
  static const QueryProcess query = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr ? reinterpret_cast<QueryProcess>(
                                  reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryInformationProcess")))
                            : nullptr;
  }();
  return query;
}

// The command line as the process got it, asked of the system (Windows 8.1
// and later) with limited query access.
std::optional<std::wstring> command_line_by_query(HANDLE h) {
  const QueryProcess query = query_process();
  if (query == nullptr) return std::nullopt;
  ULONG size = 0;
  const auto cls = static_cast<PROCESSINFOCLASS>(kProcessCommandLineInformation);
  query(h, cls, nullptr, 0, &size);
  if (size < sizeof(UNICODE_STRING) || size > (1u << 20)) return std::nullopt;
  auto buf = std::make_unique<unsigned char[]>(size);
  if (query(h, cls, buf.get(), size, &size) < 0) return std::nullopt;
  const auto* us = reinterpret_cast<const UNICODE_STRING*>(buf.get());
  if (us->Buffer == nullptr) return std::nullopt;
  return std::wstring(us->Buffer, us->Length / sizeof(wchar_t));
}

// The same read from the process's own parameter block, for systems that do
// not answer the query above (Wine among them). Needs read access to its
// memory, which a process of the same user grants.
std::optional<std::wstring> command_line_from_memory(DWORD pid) {
  const QueryProcess query = query_process();
  if (query == nullptr) return std::nullopt;
  Handle h(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!h) return std::nullopt;
  PROCESS_BASIC_INFORMATION pbi{};
  ULONG len = 0;
  if (query(h.get(), ProcessBasicInformation, &pbi, sizeof pbi, &len) < 0 || pbi.PebBaseAddress == nullptr)
    return std::nullopt;
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS params{};
  if (!::ReadProcessMemory(h.get(), pbi.PebBaseAddress, &peb, sizeof peb, nullptr) ||
      peb.ProcessParameters == nullptr ||
      !::ReadProcessMemory(h.get(), peb.ProcessParameters, &params, sizeof params, nullptr))
    return std::nullopt;
  const USHORT bytes = params.CommandLine.Length;
  if (params.CommandLine.Buffer == nullptr || bytes == 0) return std::nullopt;
  std::wstring line(bytes / sizeof(wchar_t), L'\0');
  if (!::ReadProcessMemory(h.get(), params.CommandLine.Buffer, line.data(), bytes, nullptr)) return std::nullopt;
  return line;
}

std::vector<std::string> command_line_of(HANDLE h, DWORD pid) {
  auto line = command_line_by_query(h);
  if (!line) line = command_line_from_memory(pid);
  if (!line) return {};
  std::vector<std::string> args;
  for (const auto& a : win32::split_command_line(*line)) args.push_back(win32::narrow(a));
  return args;
}

}  // namespace

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> list;
  Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return list;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more; more = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == 0) continue;
    Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID));
    if (!h) continue;  // another user's, or a protected process
    std::wstring image(32768, L'\0');
    DWORD len = static_cast<DWORD>(image.size());
    if (!::QueryFullProcessImageNameW(h.get(), 0, image.data(), &len)) continue;
    image.resize(len);
    // A path that is not Unicode text has no UTF-8 form to compare with.
    if (!win32::valid_utf16(image)) continue;
    ProcessInfo info;
    info.pid = e.th32ProcessID;
    info.exe = std::filesystem::path(image);
    info.args = command_line_of(h.get(), e.th32ProcessID);
    list.push_back(std::move(info));
  }
  return list;
}

namespace sys {

std::expected<void, OsError> kill_process(std::uint32_t pid) {
  Handle h(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!h) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_INVALID_PARAMETER) return {};  // no such process
    return std::unexpected(OsError{"OpenProcess", err});
  }
  if (::TerminateProcess(h.get(), 1)) return {};
  const DWORD err = ::GetLastError();
  if (::WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0) return {};
  return std::unexpected(OsError{"TerminateProcess", err});
}

}  // namespace sys

namespace {
struct CloseRequest {
  DWORD pid;
  bool posted = false;
};
BOOL CALLBACK post_close(HWND wnd, LPARAM param) {
  auto* req = reinterpret_cast<CloseRequest*>(param);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(wnd, &owner);
  if (owner == req->pid && ::GetWindow(wnd, GW_OWNER) == nullptr && ::IsWindowVisible(wnd)) {
    if (::PostMessageW(wnd, WM_CLOSE, 0, 0)) req->posted = true;
  }
  return TRUE;
}
}  // namespace

namespace sys {

std::expected<void, OsError> ask_process_to_end(std::uint32_t pid) {
  if (!process_running(pid)) return {};
  // A windowed program is asked by closing its windows; a console program
  // started in a process group of its own on this console gets Ctrl-Break.
  CloseRequest req{pid};
  ::EnumWindows(post_close, reinterpret_cast<LPARAM>(&req));
  if (req.posted) return {};
  if (::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid)) return {};
  return std::unexpected(OsError{"GenerateConsoleCtrlEvent", ::GetLastError()});
}

bool process_running(std::uint32_t pid) {
  Handle h(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to look at
  return ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace sys

std::optional<std::uint32_t> tcp_listener_pid(std::uint16_t port) {
  // The system's TCP tables with each socket's owner; ports in network order.
  // An owner of 0 (the idle process: never a listener) means it is not shown.
  const DWORD want = ::htons(port);
  for (ULONG family : {AF_INET, AF_INET6}) {
    std::vector<unsigned char> buf;
    DWORD size = 0;
    DWORD r = ERROR_INSUFFICIENT_BUFFER;
    for (int tries = 0; tries < 4 && r == ERROR_INSUFFICIENT_BUFFER; ++tries) {
      buf.resize(size);
      r = ::GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family,
                                TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (r != NO_ERROR) continue;
    if (family == AF_INET) {
      const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const auto& row = t->table[i];
        const DWORD addr = ::ntohl(row.dwLocalAddr);
        if ((row.dwLocalPort & 0xFFFF) == want && (addr == 0 || (addr >> 24) == 127) && row.dwOwningPid != 0)
          return row.dwOwningPid;
      }
    } else {
      const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
      static const unsigned char any[16] = {};
      static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const auto& row = t->table[i];
        if ((row.dwLocalPort & 0xFFFF) == want && row.dwOwningPid != 0 &&
            (std::memcmp(row.ucLocalAddr, any, 16) == 0 || std::memcmp(row.ucLocalAddr, loopback, 16) == 0))
          return row.dwOwningPid;
      }
    }
  }
  return std::nullopt;
}

}  // namespace kv::platform
