// The program's command line: what it asks for, as a typed command.
//
//   kestavion-server                  run the program (windows, or headless)
//   kestavion-server --version
//   kestavion-server --help
//   kestavion-server --backup-now
//   kestavion-server --restore FILE
//   kestavion-server --diagnose [OUT]
//   kestavion-server --status
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/install_layout.h"

namespace kv {

namespace command {
struct Run {};
struct Version {};
struct Help {
  std::string text;
};
struct BackupNow {};
struct Restore {
  Path file;
};
struct Diagnose {
  std::optional<Path> out;  // none: a file named by the time, in the current folder
};
struct Status {};
}  // namespace command

using Command = std::variant<command::Run, command::Version, command::Help, command::BackupNow, command::Restore,
                             command::Diagnose, command::Status>;

struct CommandLineError {
  std::string message;  // what was wrong, then the usage, for standard error
};

// `args` without the program's own name. At most one option; none means Run.
std::expected<Command, CommandLineError> parse_command_line(const std::vector<std::string>& args);

}  // namespace kv
