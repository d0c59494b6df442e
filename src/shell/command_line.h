// The program's command line: what it asks for, as a typed command.
//
//   kestavion-server                  run the program (windows, or headless)
//   kestavion-server --version
//   kestavion-server --help
//   kestavion-server --backup-now
//   kestavion-server --restore FILE
//   kestavion-server --diagnose [OUT]
//   kestavion-server --status
//   kestavion-server --stop
//   kestavion-server --pair-standby OUT --standby-address IP [--main-address IP]
//   kestavion-server --join FILE
//   kestavion-server --promote [--force]
//   kestavion-server --allow-other-tills     (Windows Firewall; as an administrator)
//   kestavion-server --disallow-other-tills
//
// `--root DIR` goes with any of them (or none): the Install root to use
// instead of the program's own folder.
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
struct Stop {};
// A main till pairs a standby: OUT gets the pairing file; the replication
// account may connect from the standby's address only.
struct PairStandby {
  Path out;
  std::string standby_address;
  std::optional<std::string> main_address;  // none: this till's LAN address as discovery finds it
};
// The second till becomes the standby of the main that wrote FILE (a
// pairing file): only while Kestavion is not running for it.
struct JoinStandby {
  Path file;
};
// The standby becomes the main: only while Kestavion is not running for it,
// and, without `force`, only when the main no longer answers.
struct Promote {
  bool force = false;
};
// Adds this installation's inbound firewall rules (see foundation/firewall.h).
// `as_administrator`: this run was started with an administrator's rights
// asked for (the hidden option --as-administrator), and never asks again.
struct AllowOtherTills {
  bool as_administrator = false;
};
// Removes them.
struct DisallowOtherTills {
  bool as_administrator = false;
};
}  // namespace command

using Command = std::variant<command::Run, command::Version, command::Help, command::BackupNow, command::Restore,
                             command::Diagnose, command::Status, command::Stop, command::AllowOtherTills,
                             command::DisallowOtherTills, command::PairStandby, command::JoinStandby, command::Promote>;

struct Invocation {
  Command command;
  std::optional<Path> root;  // --root DIR
};

struct CommandLineError {
  std::string message;  // what was wrong, then the usage, for standard error
};

// `args` without the program's own name. At most one command option (and
// `--root DIR` besides); none means Run.
std::expected<Invocation, CommandLineError> parse_invocation(const std::vector<std::string>& args);
// The Install root to use: `given` (--root) made absolute, which must be a
// folder; without it the program's own folder.
std::expected<Path, CommandLineError> chosen_install_root(const std::optional<Path>& given);
// The command alone.
std::expected<Command, CommandLineError> parse_command_line(const std::vector<std::string>& args);

}  // namespace kv
