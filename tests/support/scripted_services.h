// The Services double: each start, the schema step and the backup run the
// test's script; without one a start fails (as a server that cannot start
// would), the schema step succeeds and no backup is made. Looks and stops are
// the real ones, so the scripted children (listeners and HTTP answerers of
// the helper child program) are probed and ended as real servers are.
#pragma once

#include <functional>

#include "supervision/services.h"

namespace kv::test {

class ScriptedServices final : public RealServices {
 public:
  std::function<std::expected<RunningDatabase, DatabaseStartError>(const Installation&, std::stop_token)> database;
  std::function<bool(const Installation&, std::uint16_t db_port)> schema;
  std::function<std::expected<platform::Process, PhpStartError>(const Installation&, std::uint16_t php_port,
                                                                std::uint16_t db_port, std::stop_token)>
      php;
  std::function<std::expected<BackupDone, BackupFailure>(const BackupJob&, std::stop_token)> backup;
  // A standby's replica moved to its main's database; without a script the
  // real move runs.
  std::function<std::expected<MoveOutcome, std::string>(std::uint16_t db_port, const std::string& host,
                                                        std::uint16_t main_db_port)>
      follow_database;

  std::expected<RunningDatabase, DatabaseStartError> start_database(const Installation& inst,
                                                                    std::stop_token stop) override {
    if (!database) return std::unexpected(DatabaseStartError{});
    return database(inst, std::move(stop));
  }
  bool init_database(const Installation& inst, std::uint16_t db_port) override {
    return schema ? schema(inst, db_port) : true;
  }
  std::expected<platform::Process, PhpStartError> start_php(const Installation& inst, std::uint16_t php_port,
                                                            std::uint16_t db_port, std::stop_token stop) override {
    if (!php) return std::unexpected(PhpStartError{PhpStartFailure::gave_up, php_gave_up_text(5)});
    return php(inst, php_port, db_port, std::move(stop));
  }
  std::expected<BackupDone, BackupFailure> back_up(const BackupJob& job, std::stop_token stop) override {
    if (!backup) return std::unexpected(BackupFailure{BackupError::dump_failed, "no backup in this test"});
    return backup(job, std::move(stop));
  }
  std::expected<MoveOutcome, std::string> follow_main_database(const Installation& inst, std::uint16_t db_port,
                                                               const std::string& host,
                                                               std::uint16_t main_db_port) override {
    if (!follow_database) return RealServices::follow_main_database(inst, db_port, host, main_db_port);
    return follow_database(db_port, host, main_db_port);
  }
};

// A PHP start that failed with these words.
inline PhpStartError php_failure(std::string text) { return {PhpStartFailure::gave_up, std::move(text)}; }

}  // namespace kv::test
