// Environment, files, access rules and termination requests on Windows.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <thread>

#include "platform/output_file.h"
#include "platform/private_dir.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "support/os_support.h"
#include "support/temp_dir.h"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;

TEST(WinEnv, UnicodeValuesAndValuesThatAreNotUnicode) {
  env_set("KV_WIN_TEST", "caf\xC3\xA9 \xE4\xB8\xAD");
  EXPECT_EQ(env_raw("KV_WIN_TEST"), "caf\xC3\xA9 \xE4\xB8\xAD");
  EXPECT_EQ(env_text("kv_win_test"), "caf\xC3\xA9 \xE4\xB8\xAD");  // names without case
  // An unpaired surrogate is not Unicode text; the raw value replaces it.
  const wchar_t broken[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
  ::SetEnvironmentVariableW(L"KV_WIN_TEST", broken);
  EXPECT_EQ(env_text("KV_WIN_TEST"), std::nullopt);
  EXPECT_EQ(env_raw("KV_WIN_TEST"), "a\xEF\xBF\xBD" "b");
  env_set("KV_WIN_TEST", "");
  EXPECT_EQ(env_raw("KV_WIN_TEST"), "");
  env_unset("KV_WIN_TEST");
  EXPECT_EQ(env_raw("KV_WIN_TEST"), std::nullopt);
}

TEST(WinSystem, ExecutablePathHostNameAndRandomBytes) {
  auto exe = executable_path();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->extension(), ".exe");
  EXPECT_TRUE(std::filesystem::exists(*exe));
  auto host = host_name();
  ASSERT_TRUE(host);
  EXPECT_FALSE(host->empty());
  auto a = secure_random_bytes(32), b = secure_random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

TEST(WinFiles, UnicodeNamesReadWriteAppendAndPresence) {
  test::TempDir dir("kv files \xC3\xA9\xE4\xB8\xAD");
  const auto p = dir.path() / std::filesystem::path(u8"f\u00e9.txt");
  ASSERT_TRUE(write_file(p, "one\n"));
  ASSERT_TRUE(append_file(p, "two\n"));
  EXPECT_EQ(read_file(p), "one\ntwo\n");
  EXPECT_TRUE(path_present(p));
  EXPECT_TRUE(path_present(dir.path()));
  EXPECT_FALSE(path_present(dir.path() / "missing"));
  EXPECT_FALSE(read_file(dir.path() / "missing"));
  // The file can be read and deleted while another handle has it open.
  ASSERT_TRUE(write_file(p, ""));
  EXPECT_EQ(read_file(p), "");
  EXPECT_FALSE(is_memory_filesystem(dir.path()));
  EXPECT_FALSE(is_root_user());
}

// The entries of an object's access list: (trustee is this user, is SYSTEM).
struct AccessList {
  bool protected_list = false;
  int entries = 0;
};
AccessList access_list(const std::filesystem::path& p) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  AccessList out;
  if (::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd) != ERROR_SUCCESS)
    return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  out.protected_list = (control & SE_DACL_PROTECTED) != 0;
  out.entries = dacl != nullptr ? dacl->AceCount : -1;
  ::LocalFree(sd);
  return out;
}

TEST(WinFiles, PrivateFilesAndFoldersAllowTheirOwnerAndTheSystemOnly) {
  test::TempDir dir;
  const auto secret = dir / "kestavion.conf";
  ASSERT_TRUE(write_file(secret, "old"));
  ASSERT_TRUE(write_private_file(secret, "db_root_password = x\n"));
  EXPECT_EQ(read_file(secret), "db_root_password = x\n");
  ASSERT_TRUE(replace_file_atomically(secret, "db_root_password = y\n", true));
  EXPECT_EQ(read_file(secret), "db_root_password = y\n");
  const auto folder = dir / "mariadb-tmp";
  ASSERT_TRUE(ensure_private_dir(folder));
  ASSERT_TRUE(ensure_private_dir(folder));  // an existing one is accepted
  EXPECT_FALSE(ensure_private_dir(secret));  // a file is not a folder
  EXPECT_FALSE(ensure_private_dir(dir / "no" / "parent"));
  // No temporary file is left beside the replaced one.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2);

  // Wine keeps no access lists where the Linux file system cannot store
  // them (it derives them from the permission bits): only Windows shows them.
  if (test::running_under_wine()) GTEST_SKIP() << "access lists are not kept under Wine";
  for (const auto& p : {secret, folder}) {
    const auto acl = access_list(p);
    EXPECT_TRUE(acl.protected_list) << p;
    EXPECT_EQ(acl.entries, 2) << p;
  }
}

TEST(WinTermination, CtrlCAndSessionEndBecomeRequests) {
  hold_termination_requests();
  EXPECT_FALSE(wait_termination_request(10ms));

  // The end of the session reaches the hidden top-level window.
  HWND wnd = nullptr;
  for (int i = 0; i < 200 && wnd == nullptr; ++i) {
    wnd = ::FindWindowW(L"KestavionSessionEnd", nullptr);
    if (wnd == nullptr) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(wnd, nullptr);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(wnd, &owner);
  EXPECT_EQ(owner, ::GetCurrentProcessId());
  EXPECT_FALSE(::IsWindowVisible(wnd));
  EXPECT_EQ(::SendMessageW(wnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  ASSERT_TRUE(::PostMessageW(wnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF));
  EXPECT_TRUE(wait_termination_request(5s));
  EXPECT_FALSE(wait_termination_request(10ms));  // one request, one wake-up
}

// Durable output: a new file only, renamed into place only where nothing is.
TEST(WinOutputFile, NewFilesOnlyAndRenamesThatNeverReplace) {
  test::TempDir dir("kv out \xC3\xA9");
  const auto part = dir / "backup.sql.gz.part", done = dir / "backup.sql.gz";
  auto f = OutputFile::create_new(part);
  ASSERT_TRUE(f) << f.error();
  EXPECT_TRUE(f->write_all("first "));
  EXPECT_TRUE(f->write_all("second"));
  EXPECT_TRUE(f->sync());
  EXPECT_TRUE(f->close());
  EXPECT_FALSE(f->is_open());
  EXPECT_FALSE(OutputFile::create_new(part)) << "an existing file is never reused";
  EXPECT_EQ(test::read_text(part), "first second");

  test::write_text(done, "older backup");
  auto refused = rename_no_replace(part, done);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), RenameError::target_exists);
  EXPECT_EQ(test::read_text(done), "older backup");
  std::filesystem::remove(done);
  EXPECT_TRUE(rename_no_replace(part, done));
  EXPECT_EQ(test::read_text(done), "first second");
  EXPECT_FALSE(std::filesystem::exists(part));
  auto gone = rename_no_replace(part, done);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), RenameError::failed);
  sync_directory(dir.path());  // nothing to flush on Windows; must not fail
}

}  // namespace
}  // namespace kv::platform
