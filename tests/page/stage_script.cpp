// Prints the script the supervisor sends to the splash page, so that page
// tests evaluate exactly what the program would.
//   kv_stage_script stage|error|ready TEXT
//   kv_stage_script attempt true|false NUMBER
//   kv_stage_script failure KIND MESSAGE [log]     (Open log offered with "log")
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "shell/splash_state.h"
#include "shell/stage_protocol.h"

namespace {

// Compares the name with failure_kind_name for each listed kind, so the spelling has one source. A
// kind absent from this list gives nullopt even when the enum has it, so a new kind must be added
// here too.
std::optional<kv::FailureKind> kind_named(std::string_view name) {
  using kv::FailureKind;
  for (auto k : {FailureKind::mariadb_missing, FailureKind::php_missing, FailureKind::app_missing,
                 FailureKind::install_not_writable, FailureKind::data_not_writable, FailureKind::settings_unreadable,
                 FailureKind::database_failed, FailureKind::php_failed, FailureKind::not_ready,
                 FailureKind::fenced, FailureKind::install_not_prepared, FailureKind::internal})
    if (kv::failure_kind_name(k) == name) return k;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit status 2 stands for wrong arguments, 1 for output that could not be written.
  if (argc < 3) {
    std::fputs("usage: kv_stage_script stage|error|ready|attempt|failure TEXT...\n", stderr);
    return 2;
  }
  const std::string_view kind = argv[1];
  const std::string_view text = argv[2];
  std::string script;
  if (kind == "stage") {
    script = kv::stage_script(text);
  } else if (kind == "error") {
    script = kv::error_script(text);
  } else if (kind == "ready") {
    script = kv::ready_script(text);
  } else if (kind == "attempt" && argc == 4) {
    // Only the exact word "true" counts as true; any other text is sent as false.
    script = kv::attempt_script(text == "true", std::stoi(argv[3]));
  } else if (kind == "failure" && argc >= 4) {
    auto k = kind_named(text);
    if (!k) {
      std::fputs("unknown failure kind\n", stderr);
      return 2;
    }
    kv::PageFailure f;
    f.kind = *k;
    f.message = argv[3];
    f.can_retry = kv::retry_can_help(*k);
    f.log_available = argc >= 5 && std::string_view(argv[4]) == "log";
    kv::DetailsInput in;
    // The details are built from f itself, so its kind, message and flags must be filled in first;
    // only then is the result stored back in f.details.
    in.failure = &f;
    in.last_stage = "db_ready";
    in.log_path = "/srv/kv/tmp/kestavion_server.log";
    in.log_available = f.log_available;
    const std::string tail = "[1] FATAL: " + f.message + "\n";
    in.log_tail = tail;
    f.details = kv::failure_details(in);
    script = kv::failure_script(f);
  } else {
    std::fputs("unknown kind\n", stderr);
    return 2;
  }
  std::fwrite(script.data(), 1, script.size(), stdout);
  // stdout is buffered, so a failed write may show only at the flush. The exit status reports it
  // to the calling test.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
