// Throw-away Install roots that run Debian's MariaDB programs, a provisioned
// data directory template shared by the tests of one build, and scripted
// stand-ins for the MariaDB client and admin tool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace kv::test {

// Whether Debian's MariaDB server, client, admin tool and installer exist.
bool debian_mariadb_present();

// The password of the template data directory.
inline constexpr const char* kTemplatePassword = "TmplPassw0rdKestavion23";

enum class Tools { all, server_only, none };

// An Install root in a scratch folder: mariadb/bin with links to Debian's
// programs (as chosen), tmp/, kestavion.conf holding `password`, and a "db"
// port memo naming a port the system just handed out. At its end every
// MariaDB server still running on its data directory is killed.
class DbRoot {
 public:
  explicit DbRoot(const std::string& password = kTemplatePassword, Tools tools = Tools::all);
  ~DbRoot();
  DbRoot(const DbRoot&) = delete;
  DbRoot& operator=(const DbRoot&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path data_dir() const;
  std::filesystem::path log_file() const;
  std::string log_text() const;
  // Copies the provisioned template (password kTemplatePassword, marker present).
  void use_template();
  // Writes kestavion.conf with this password.
  void set_password(const std::string& password);
  // Runs SQL as root over TCP with the given password; stdout, or the error output.
  std::expected<std::string, std::string> query(std::uint16_t port, const std::string& sql,
                                                const std::string& password = kTemplatePassword) const;

 private:
  TempDir dir_;
};

// The provisioned data directory, built once per build tree (first use).
std::filesystem::path template_data_dir();

// Kills every MariaDB server whose command line names `data_dir`; returns how many.
int kill_servers_on(const std::filesystem::path& data_dir);

// Starts Debian's server program itself (not an Install root's link) with
// "--datadir=" + datadir_arg (the server takes a relative one as relative to
// its base folder, "--basedir=" + basedir when given), its socket at `socket`,
// and the given port.
std::expected<platform::Process, std::string> spawn_plain_server(const std::string& datadir_arg, std::uint16_t port,
                                                                 const std::filesystem::path& socket,
                                                                 const std::optional<std::filesystem::path>& basedir = {});
// A loopback port free right now.
std::uint16_t free_port();

// One answer of a scripted tool: its error output and exit code. The last
// answer repeats for every later call.
struct FakeAnswer {
  int exit_code = 0;
  std::string stderr_text;
};
// Writes mariadb/bin/<name> as a script giving these answers in turn. Each
// call appends its arguments as one line to <name>.calls and, when MYSQL_PWD
// is set, its value to <name>.pwd beside the script.
void write_fake_tool(const std::filesystem::path& install_root, const std::string& name,
                     const std::vector<FakeAnswer>& answers);
// The calls a fake tool recorded, one line each.
std::vector<std::string> fake_tool_calls(const std::filesystem::path& install_root, const std::string& name);

// Occurrences of `needle` in `haystack`.
int count_of(const std::string& haystack, const std::string& needle);

}  // namespace kv::test
