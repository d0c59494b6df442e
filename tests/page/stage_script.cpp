// Prints the script the supervisor sends to the splash page, so that page
// tests evaluate exactly what the program would.
//   kv_stage_script stage|error|ready TEXT
#include <cstdio>
#include <string>
#include <string_view>

#include "shell/stage_protocol.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: kv_stage_script stage|error|ready TEXT\n", stderr);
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
  } else {
    std::fputs("unknown kind\n", stderr);
    return 2;
  }
  std::fwrite(script.data(), 1, script.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
