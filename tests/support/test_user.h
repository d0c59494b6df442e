// Throwaway users for tests of files, folders and permissions (POSIX; the
// test program must run as root, as CI does). Each user is a uid and gid of
// its own that no account on the machine uses; nothing is added to the user
// database, and programs run as it through `setpriv`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace kv::test {

class TestUser {
 public:
  // A new user, or nullopt with the reason in `why` (not root, no setpriv,
  // not a POSIX system).
  static std::optional<TestUser> make(std::string* why);

  std::uint32_t uid() const { return uid_; }

  // The command line that runs `program args` as this user, with no
  // supplementary groups and the variables in `unset` removed from the
  // environment it inherits.
  std::vector<std::string> command(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const std::vector<std::string>& unset = {}) const;
  // Starts / runs `program args` as this user (the launcher is setpriv).
  platform::Process start(const std::filesystem::path& program, const std::vector<std::string>& args,
                          platform::LaunchOptions options, const std::vector<std::string>& unset = {}) const;
  platform::RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
                          platform::LaunchOptions options = {}, const std::vector<std::string>& unset = {}) const;

  // Hands `p` and everything below it to this user.
  void take(const std::filesystem::path& p) const;
  // A folder of this user's own (mode 0700) below `parent`.
  std::filesystem::path make_folder(const std::filesystem::path& parent, const std::string& name,
                                    unsigned mode = 0700) const;

  // What this user can do: list a folder's names, read a file's bytes.
  bool can_list(const std::filesystem::path& dir) const;
  bool can_read(const std::filesystem::path& file) const;

 private:
  explicit TestUser(std::uint32_t uid) : uid_(uid) {}
  std::uint32_t uid_ = 0;
};

}  // namespace kv::test
