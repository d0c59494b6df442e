// A demo Install root for whole-program tests: the demo application, links to
// Debian's PHP and MariaDB programs and a copy of the program itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "support/mariadb_fixture.h"
#include "support/temp_dir.h"

namespace kv::test {

struct DemoOptions {
  bool bundle = false;        // ship the code as app_bundle.kvpk
  bool warm_database = true;  // start from the provisioned data directory template
  const char* folder = "kv-demo";  // the Install root's folder name (a prefix)
};

// Waits until the program `pid` takes termination requests itself (its
// handler is in place), so that a stop request tests the program's own stop
// and not the system's default end of a program still loading.
bool wait_until_it_takes_stop_requests(std::uint32_t pid, std::chrono::seconds limit);

class DemoRoot {
 public:
  explicit DemoRoot(DemoOptions o = {});
  ~DemoRoot();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::string log() const { return read_text(dir_.path() / "tmp/kestavion_server.log"); }
  // Waits until the Server log holds `needle` after byte `from`.
  bool wait_for_log(const std::string& needle, std::chrono::seconds limit, std::size_t from = 0) const;

  // Starts the program headless with LAN exposure off.
  platform::Process start(const std::vector<std::string>& args = {},
                          const std::vector<std::pair<std::string, std::string>>& env = {}) const;
  // Runs the program to its end, output captured; `program` another copy of
  // it than the one in this Install root.
  platform::RunResult run_to_end(const std::vector<std::string>& args = {}) const;
  platform::RunResult run_to_end(const std::filesystem::path& program, const std::vector<std::string>& args) const;
  // Every process whose command line names this Install root.
  std::vector<platform::ProcessInfo> own_processes() const;
  // Runs `statement` as root on this installation's running database (its
  // remembered port): the rows tab-separated, "error: ..." or "no port".
  std::string sql(const std::string& statement) const;

 private:
  TempDir dir_;
};

}  // namespace kv::test
