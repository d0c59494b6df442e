/*
 * Turns the program's arguments into one typed command, or into an error text that ends with the
 * usage. CLI11 writes what it reads into a flat Parsed record, and parse_invocation then applies
 * the rules that concern several options at once before it builds the Invocation. Problems come
 * back as values: nothing here prints or exits. The folder given with --root is only converted
 * during parsing; chosen_install_root later makes it absolute and checks it, so the two are called
 * one after the other.
 */
#include "shell/command_line.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <system_error>

namespace kv {

namespace {

constexpr const char* kProgram = "kestavion-server";

const char* kFooter =
    "Without an option the program starts the shop's services as usual.\n"
    "Exit status: 0 done (or a clean stop), 1 failed, 2 bad command line,\n"
    "3 another instance runs (--restore) or none runs (--status, --stop),\n"
    "4 the step needs an administrator (--allow-other-tills, --disallow-other-tills).";

// The targets CLI11 writes to by reference, so a Parsed must live until app.parse has returned. A
// flag can be judged by its value, but an empty string does not tell an absent option from one
// given without text; for those the option's count() is asked.
struct Parsed {
  bool version = false;
  bool backup_now = false;
  std::string restore;
  std::string diagnose_out;
  bool status = false;
  bool stop = false;
  bool allow_other_tills = false;
  bool disallow_other_tills = false;
  bool as_administrator = false;
  std::string root;
  std::string pair_out;
  std::string standby_address;
  std::string main_address;
  std::string join_file;
  bool promote = false;
  bool force = false;
};

// Options whose presence is asked for after parsing. The pointers belong to the CLI::App and are
// valid only while it lives.
struct PairOptions {
  CLI::Option* join = nullptr;
  CLI::Option* pair = nullptr;
  CLI::Option* standby = nullptr;
  CLI::Option* main = nullptr;
};

// Registers the options on `app`, binds them to `p` and hands back those whose count() the caller
// needs. How options depend on each other is not told to CLI11; parse_invocation checks it
// afterwards, so a new dependent option needs a rule there too.
void describe_options(CLI::App& app, Parsed& p, CLI::Option*& restore, CLI::Option*& diagnose, PairOptions& pair) {
  app.footer(kFooter);
  auto* version = app.add_flag("--version", p.version, "Print the program's version and exit");
  auto* backup = app.add_flag("--backup-now", p.backup_now,
                              "Back up the shop's databases now (MariaDB is started for it when nothing runs)");
  restore = app.add_option("--restore", p.restore,
                           "Load FILE (a backup, gzip or plain SQL) into the databases after a safety backup; "
                           "only while Kestavion is not running")
                ->type_name("FILE");
  // Takes no value or one, so a bare --diagnose is accepted: it counts as given while diagnose_out
  // stays empty.
  diagnose = app.add_option("--diagnose", p.diagnose_out,
                            "Write a report for support (versions, checks, logs; never a password) to OUT")
                 ->type_name("[OUT]")
                 ->expected(0, 1);
  auto* status = app.add_flag("--status", p.status, "Tell whether Kestavion runs for this installation");
  auto* stop = app.add_flag("--stop", p.stop,
                            "Ask Kestavion, running for this installation, to stop and wait until it has stopped");
  auto* allow = app.add_flag("--allow-other-tills", p.allow_other_tills,
                             "Windows: let other tills on private networks reach this installation through the "
                             "firewall (adds its inbound rules; needs an administrator)");
  auto* disallow = app.add_flag("--disallow-other-tills", p.disallow_other_tills,
                                "Windows: remove the firewall rules --allow-other-tills added");
  // The run the step starts with an administrator's rights (not in --help).
  app.add_flag("--as-administrator", p.as_administrator)->group("");
  auto* root = app.add_option("--root", p.root,
                              "Use the installation in DIR instead of the program's own folder")
                   ->type_name("DIR");
  pair.pair = app.add_option("--pair-standby", p.pair_out,
                              "On the main till: write a pairing file for a standby till to OUT (keep it private; "
                              "it holds the standby's database password); needs --standby-address")
                  ->type_name("OUT");
  pair.standby = app.add_option("--standby-address", p.standby_address,
                                "With --pair-standby: the standby till's IPv4 address, the only one its account "
                                "may connect from")
                     ->type_name("IP");
  pair.main = app.add_option("--main-address", p.main_address,
                             "With --pair-standby: this till's IPv4 address on the shop's network (default: the one "
                             "discovery finds)")
                  ->type_name("IP");
  pair.join = app.add_option("--join", p.join_file,
                             "On a second till: make this installation the standby of the main till that wrote "
                             "FILE with --pair-standby (copies the main's database, then follows it); only while "
                             "Kestavion is not running here")
                  ->type_name("FILE");
  app.add_flag("--promote", p.promote,
               "On a standby till whose main till is gone: make this till the main till (applies what it "
               "received, ends replication, serves from its next start); only while Kestavion is not running here");
  app.add_flag("--force", p.force,
               "With --promote: promote even though the main till still answers (it must not be used again)");
  (void)stop;
  (void)allow;
  (void)disallow;
  (void)root;
  (void)version;
  (void)backup;
  (void)status;
}

std::string usage() {
  return std::string("Usage: ") + kProgram + " [--root DIR] [--version | --help | --backup-now | --restore FILE | --diagnose [OUT] | --status | --stop |\n"
         "       --allow-other-tills | --disallow-other-tills |\n"
         "       --pair-standby OUT --standby-address IP [--main-address IP] | --join FILE |\n"
         "       --promote [--force]]\n"
         "Try " + kProgram + " --help for more.\n";
}

// Puts the program's name before `what` and the usage after it, so callers pass a bare phrase
// without a line end.
CommandLineError bad(const std::string& what) { return CommandLineError{std::string(kProgram) + ": " + what + "\n" + usage()}; }

}  // namespace

// Parses first, then refuses combinations that make no sense, then builds the command. The
// refusals must come before the building, which relies on at most one command being chosen.
std::expected<Invocation, CommandLineError> parse_invocation(const std::vector<std::string>& args) {
  CLI::App app("Kestavion Server: runs a shop's point-of-sale services from this installation folder.", kProgram);
  Parsed p;
  CLI::Option* restore = nullptr;
  CLI::Option* diagnose = nullptr;
  PairOptions pair;
  describe_options(app, p, restore, diagnose, pair);
  // CLI11 expects the layout of main's argv, with the program's name first. The pointers refer to
  // the strings in `args`, which must stay unchanged until the parse is over.
  std::vector<const char*> argv{kProgram};
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    // CLI11 reports --help by throwing. CallForHelp derives from ParseError, so it has to be
    // caught first, or a request for help would end as a bad command line. The rules below are not
    // applied to it.
    return Invocation{command::Help{app.help()}, std::nullopt};
  } catch (const CLI::ParseError& e) {
    return std::unexpected(bad(e.what()));
  }
  // Each command option adds 0 or 1: "--status --stop" gives 2 and is refused, "--promote --force"
  // gives 1. Options that only modify a command, or go with any, are left out of the sum. A new
  // command must be added here as well.
  const int chosen = int{p.version} + int{p.backup_now} + int{restore->count() > 0} + int{diagnose->count() > 0} +
                     int{p.status} + int{p.stop} + int{p.allow_other_tills} + int{p.disallow_other_tills} +
                     int{pair.pair->count() > 0} + int{pair.join->count() > 0} + int{p.promote};
  if (chosen > 1) return std::unexpected(bad("give one option at a time"));
  if (p.as_administrator && !p.allow_other_tills && !p.disallow_other_tills)
    return std::unexpected(bad("--as-administrator goes with --allow-other-tills or --disallow-other-tills"));
  const bool pairing = pair.pair->count() > 0;
  if (pairing && pair.standby->count() == 0)
    return std::unexpected(bad("--pair-standby needs --standby-address IP (the standby till's address)"));
  if (!pairing && (pair.standby->count() > 0 || pair.main->count() > 0))
    return std::unexpected(bad("--standby-address and --main-address go with --pair-standby only"));
  if (p.force && !p.promote) return std::unexpected(bad("--force goes with --promote only"));
  // Run stands unless one of the lines below replaces it. Since `chosen` is at most 1, no two of
  // them compete and their order does not matter.
  Invocation inv{command::Run{}, std::nullopt};
  // An empty value counts as no --root at all.
  if (!p.root.empty()) inv.root = path_from_utf8(p.root);
  if (p.version) inv.command = command::Version{};
  if (p.backup_now) inv.command = command::BackupNow{};
  if (restore->count() > 0) inv.command = command::Restore{path_from_utf8(p.restore)};
  // "--diagnose" alone gives nullopt, "--diagnose report.txt" gives that path.
  if (diagnose->count() > 0)
    inv.command = command::Diagnose{p.diagnose_out.empty() ? std::nullopt
                                                           : std::optional<Path>(path_from_utf8(p.diagnose_out))};
  if (p.status) inv.command = command::Status{};
  if (p.stop) inv.command = command::Stop{};
  if (p.allow_other_tills) inv.command = command::AllowOtherTills{p.as_administrator};
  if (p.disallow_other_tills) inv.command = command::DisallowOtherTills{p.as_administrator};
  if (p.promote) inv.command = command::Promote{p.force};
  if (pair.join->count() > 0) inv.command = command::JoinStandby{path_from_utf8(p.join_file)};
  // Without --main-address the field stays nullopt, which leaves the choice to the address
  // discovery when the command runs.
  if (pairing)
    inv.command = command::PairStandby{path_from_utf8(p.pair_out), p.standby_address,
                                       pair.main->count() > 0 ? std::optional<std::string>(p.main_address)
                                                              : std::nullopt};
  return inv;
}

std::expected<Path, CommandLineError> chosen_install_root(const std::optional<Path>& given) {
  if (!given) return resolve_install_root();
  std::error_code ec;
  Path root = std::filesystem::absolute(*given, ec);
  // When the path cannot be made absolute it is used as given, and the folder test below decides.
  if (ec) root = *given;
  root = root.lexically_normal();
  // A normalised "/srv/shop/" still ends in a separator and so has no filename; its parent path is
  // "/srv/shop". A bare "/" has no relative part and is kept, as it has nothing to strip.
  if (root.has_relative_path() && !root.has_filename()) root = root.parent_path();  // no trailing separator
  // With `ec` passed, a path that cannot be examined counts as no folder instead of throwing.
  if (!std::filesystem::is_directory(root, ec)) return std::unexpected(bad("--root: no such folder: " + given->string()));
  return root;
}

// Drops --root without a word; a caller that must honour it uses parse_invocation.
std::expected<Command, CommandLineError> parse_command_line(const std::vector<std::string>& args) {
  auto inv = parse_invocation(args);
  if (!inv) return std::unexpected(inv.error());
  return std::move(inv->command);
}

}  // namespace kv
