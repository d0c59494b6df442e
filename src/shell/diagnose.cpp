/*
 * Builds a plain-text support report about one installation and writes it to a file or to standard
 * output. Gathering fills a DiagnoseFacts from the disk, processes, ports and the database;
 * composing turns those facts into text without touching the system; redacting then replaces known
 * secrets in the finished text. Settings are masked while gathering, before they enter the facts.
 * A fact that cannot be had becomes a short text or an empty optional, so that one missing piece
 * does not end the report.
 */
#include "shell/diagnose.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "database/backup.h"
#include "database/mariadb_commands.h"
#include "database/pair_state.h"
#include "database/process_cleanup.h"
#include "database/replication_look.h"
#include "foundation/child_processes.h"
#include "foundation/ports_file.h"
#include "foundation/ports.h"
#include "foundation/runtime_env.h"
#include "foundation/server_log.h"
#include "foundation/settings.h"
#include "foundation/text_util.h"
#include "foundation/user_folders.h"
#include "foundation/version.h"
#include "platform/private_dir.h"
#include "platform/process.h"
#include "platform/secure_memory.h"
#include "platform/system.h"
#include "supervision/startup_sequence.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLogLines = 200;
// With 200 lines to show, this allows about 2,600 bytes a line (524,288 / 200); a log with longer
// lines shows fewer of them.
constexpr std::uint64_t kLogTailBytes = 512 * 1024;
constexpr std::size_t kBackupsShown = 10;


std::string section(std::string_view title) { return "\n== " + std::string(title) + "\n"; }

// The end of a file without reading all of a large one.
std::optional<std::string> file_tail(const Path& p, std::uint64_t max_bytes) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(std::max<std::streamoff>(0, in.tellg()));
  // With a limit of 512 KiB, a file of 600 KiB is read from byte 90,112 (614,400 - 524,288) and a
  // smaller one from 0. A failed tellg() gives -1, which the line above turns into size 0, so the
  // text comes back empty.
  const std::uint64_t from = size > max_bytes ? size - max_bytes : 0;
  in.seekg(static_cast<std::streamoff>(from));
  std::string text(static_cast<std::size_t>(size - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The file can shrink between the size check and the read, so only the bytes actually read are
  // kept.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (from > 0) {
    const auto nl = text.find('\n');  // drop the cut first line
    // Without a newline in the tail nothing is kept, as the whole text is then part of one cut
    // line.
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return text;
}

std::string first_output_line(const Path& program, const std::vector<std::string>& args) {
  std::error_code ec;
  if (fs::symlink_status(program, ec).type() == fs::file_type::not_found) return "not found at " + program.string();
  RunOptions o;
  o.err = Stream::discard;
  auto r = run_hidden(program, args, o);
  if (!r) return "cannot be run: " + r.error();
  std::string line = utf8_lossy(r->out.substr(0, r->out.find('\n')));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.empty()) return "no version given (exit status " + std::to_string(r->exit_code) + ")";
  return line;
}

std::string program_file_name(std::uint32_t pid) {
  for (const auto& p : platform::list_processes())
    if (p.pid == pid) {
      if (!p.exe.empty()) return p.exe.filename().string();
      if (!p.args.empty()) return Path(p.args.front()).filename().string();
    }
  return "unknown program";
}

// A free port returns early with no owner, and a taken one whose listener cannot be determined
// gets a text without a pid; compose_report() tells the three cases apart by "free" and
// "owner_pid".
PortFact port_fact(const Path& root, std::string source, std::uint16_t port) {
  PortFact f;
  f.source = std::move(source);
  f.port = port;
  f.free = port_is_free(port);
  if (f.free) return f;
  f.owner_pid = platform::tcp_listener_pid(port);
  if (!f.owner_pid) {
    f.owner = "taken by a process this user cannot see";
    return f;
  }
  f.owner = program_file_name(*f.owner_pid);
  const auto servers = installation_servers(root);
  const auto php = installation_php(root);
  for (const auto& p : platform::list_processes()) {
    if (p.pid != *f.owner_pid) continue;
    if (belongs_to_installation(p, servers)) f.owner += ", this installation's MariaDB";
    else if (php_belongs_to_installation(p, php)) f.owner += ", this installation's PHP";
    else f.owner += ", not this installation's";
  }
  return f;
}

// "raw" may be null. It is left as it was when the file cannot be read, which is how the report
// later knows to say that there is no kestavion.conf.
ParsedSettings parsed_settings_file(const Path& root, std::optional<std::string>* raw) {
  auto text = platform::read_file(layout::settings_file(root));
  if (!text) return {};
  ParsedSettings parsed = parse_settings_text(*text);
  if (raw) *raw = std::move(*text);
  return parsed;
}

}  // namespace

// --- pure ------------------------------------------------------------------------------------

std::string mask_settings(std::string_view text) {
  // The result is built anew, so that only a checked key, a blank line, a bare comment sign or a
  // fixed marker can reach it. For example, "db_root_password = abc" becomes "db_root_password =
  // <set>", and "name =" becomes "name = <empty>".
  std::string out;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    std::string_view t = line;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
    if (t.empty()) {
      out += "\n";
      continue;
    }
    if (t.front() == '#') {
      // The comment's text is dropped, since it may hold a setting that was commented out together
      // with its value.
      out += "#\n";
      continue;
    }
    const auto eq = t.find('=');
    std::string_view key = eq == std::string_view::npos ? std::string_view{} : t.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    // The key is empty for a line without "=" as well as for one that starts with it. Other
    // characters in it mean that the line may be part of something else, such as a value broken
    // over two lines, so none of it is repeated. Past this check "eq" is a real position, which
    // the substr below relies on.
    bool key_ok = !key.empty();
    for (char c : key)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
            c == '.'))
        key_ok = false;
    if (!key_ok) {
      out += "<not a setting>\n";
      continue;
    }
    std::string_view value = t.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    out += std::string(key) + " = " + (value.empty() ? "<empty>" : "<set>") + "\n";
  }
  return out;
}

// Walks back from the end and stops just after the n-th newline it meets, not counting a final
// one. With "a\nb\nc\n" and n = 2, end is 5, the newlines at 3 and 1 are counted, and the text
// from 2, "b\nc\n", is returned with its final newline. A text of n lines or fewer comes back
// whole.
std::string last_lines(std::string_view text, std::size_t n) {
  if (n == 0) return {};
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  std::size_t pos = end, count = 0;
  while (pos > 0) {
    if (text[pos - 1] == '\n' && ++count == n) break;
    --pos;
  }
  return std::string(text.substr(pos));
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // A text of three bytes or fewer is not searched for, as it would match unrelated parts of the
    // report.
    if (s.size() < 4) continue;
    for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at)) text.replace(at, s.size(), "<hidden>");
  }
  return text;
}

std::string diagnose_file_name(std::int64_t unix_seconds) {
  // These separators leave out the colons and the space that the report's own "Generated" line
  // uses; a colon cannot stand in a Windows file name.
  return "kestavion-diagnose-" + utc_time_text(unix_seconds, "", "-", "") + ".txt";
}

std::string private_entry_line(const PrivateEntryFact& e) {
  if (!e.mode) return e.name + ": not there";
  char buf[8];
  // 07777 leaves out the file type bits: a mode of 0100640 prints as 0640, and 0640 & 077 is 040,
  // so the entry is marked too wide, while 0600 is not. Four octal digits and the end byte fit in
  // the buffer.
  std::snprintf(buf, sizeof buf, "%04o", *e.mode & 07777);
  std::string line = e.name + ": " + buf;
  if ((*e.mode & 077) != 0) line += "  TOO WIDE (group or others have access)";
  return line;
}

std::string compose_report(const DiagnoseFacts& f) {
  std::string r = "Kestavion Server support report\n";
  r += "Generated: " + f.generated_at + "\n";
  r += "Passwords, keys and session contents are never part of this report.\n";

  r += section("Versions");
  r += "Kestavion Server: " + f.program_version + "\n";
  r += "PHP: " + f.php_version + "\n";
  r += "MariaDB: " + f.mariadb_version + "\n";

  r += section("Installation");
  r += "Install root: " + f.install_root.string() + "\n";
  r += "Layout check: " + f.layout_check + "\n";
  r += "Instance: " + f.instance + "\n";

  if (!f.private_entries.empty()) {
    r += section("Private folders and files (owner only: 0700 / 0600)");
    for (const auto& e : f.private_entries) r += private_entry_line(e) + "\n";
  }

  r += section("Replication");
  for (const auto& line : f.replication) r += line + "\n";

  r += section("Ports file and markers");
  r += f.ports_file ? *f.ports_file : std::string("(no Ports file)\n");
  // The file's text is taken as it is and may lack a final newline; without this the first marker
  // would run on from its last line.
  if (!r.ends_with('\n')) r += '\n';
  for (const auto& [name, present] : f.markers) r += name + ": " + (present ? "present" : "absent") + "\n";

  r += section("Remembered ports");
  if (f.ports.empty()) r += "(none remembered)\n";
  for (const auto& p : f.ports) {
    r += p.source + " = " + std::to_string(p.port) + ": ";
    if (p.free) r += "free\n";
    else if (p.owner_pid) r += "in use by pid " + std::to_string(*p.owner_pid) + " (" + p.owner + ")\n";
    else r += p.owner + "\n";
  }

  r += section("Free disk space");
  for (const auto& [path, bytes] : f.free_space)
    r += path.string() + ": " + (bytes ? backupmsg::human_size(*bytes) : std::string("unknown")) + "\n";
  for (const auto& note : f.disk_notes) r += note + "\n";

  r += section("Backups");
  r += "Folder: " + f.backup_folder.string() + "\n";
  if (f.backups.empty()) r += "(no backups)\n";
  for (const auto& b : f.backups) r += b.name + "  " + backupmsg::human_size(b.bytes) + "\n";

  for (const auto& log : f.logs) {
    r += section(log.title + " (last " + std::to_string(kLogLines) + " lines of " + log.path.string() + ")");
    if (!log.text) r += "(not there)\n";
    else {
      r += last_lines(*log.text, kLogLines);
      if (!r.ends_with('\n')) r += '\n';
    }
  }

  r += section("kestavion.conf (values masked)");
  r += f.settings ? *f.settings : std::string("(no kestavion.conf)\n");
  return r;
}

// --- gathering ---------------------------------------------------------------------------------

std::vector<std::string> installation_secrets(const Path& root) {
  std::vector<std::string> secrets;
  const ParsedSettings parsed = parsed_settings_file(root, nullptr);
  for (const char* name : {"db_root_password", "bundle_key"}) {
    auto it = parsed.values.find(name);
    if (it == parsed.values.end() || it->second.empty()) continue;
    secrets.push_back(it->second);
    // A password or key may be printed elsewhere in another case, so "aB3f" is listed as written,
    // as "ab3f" and as "AB3F".
    std::string lower = ascii_lower(it->second), upper = it->second;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    secrets.push_back(lower);
    secrets.push_back(upper);
  }
  return secrets;
}

std::vector<std::string> low_space_lines(const Path& root, const SpaceThresholds& thresholds,
                                         const SpaceWatch::Reader& read) {
  const BackupSettings b = backup_settings_from(parsed_settings_file(root, nullptr).values);
  const std::vector<std::pair<std::string, Path>> places{{"the Install root", root},
                                                         {"the backup folder", backup_folder(root, b, local_data_home())}};
  std::vector<std::string> lines;
  for (const auto& [what, path] : places) {
    // A reader passed in takes the place of the real measurement. A place that cannot be read
    // yields no line here.
    const auto reading = read ? read(path) : read_space(path);
    if (reading && space_is_low(*reading, thresholds)) lines.push_back(low_space_warning(what, path, *reading));
  }
  return lines;
}

DiagnoseFacts gather_diagnose_facts(const Path& root) {
  DiagnoseFacts f;
  f.generated_at = utc_time_text(unix_seconds_now(), "-", " ", ":") + " UTC";
  f.program_version = kProductVersion;
  f.install_root = root;
  f.php_version = first_output_line(layout::php_program(root), {"-n", "-v"});
  if (auto server = find_mariadb_tool(root, ToolKind::server))
    f.mariadb_version = first_output_line(*server, {"--no-defaults", "--version"});
  else
    f.mariadb_version = "no server program in " + layout::mariadb_bin(root).string();
  auto pre = preflight_check(root);
  f.layout_check = pre ? std::string("OK") : pre.error();

  const InstanceProbe probe = probe_instance(root, false);
  // A main that stood down keeps running (its database, its window) but
  // serves nothing and has no Ports file.
  std::optional<Fencing> stood_down;
  if (auto pair = load_pair_state(root)) {
    platform::secure_wipe(pair->pair_key);
    stood_down = pair->fenced;
  }
  const std::string took_over =
      stood_down ? "the till at " + stood_down->host + " took over as the main till (generation " +
                       std::to_string(stood_down->generation) + ")"
                 : std::string();
  // The order matters. A missing Ports file means "stood down" before it means "starting", and
  // php_port 0 marks a standby till, which the general case after it would report as running at an
  // address.
  if (!probe.running)
    f.instance = "not running";
  else if (!probe.ports && stood_down)
    f.instance = "running, but this till stood down and serves nothing: " + took_over;
  else if (probe.ports && probe.ports->php_port == 0)
    f.instance = "running as a standby till (pid " + std::to_string(probe.ports->pid) +
                 "; its window shows the main till's application)";
  else if (probe.ports)
    f.instance = "running (pid " + std::to_string(probe.ports->pid) + ", at " + address_of(*probe.ports) + ")";
  else
    f.instance = "running (starting: no Ports file yet)";

  if (platform::has_owner_and_mode()) {
    // The paths are relative to the Install root and are reported that way. An entry without facts
    // stays in the list with no mode, so that its absence shows.
    std::vector<Path> entries = private_install_entries();
    for (const char* file : {".kestavion_ports", ".kestavion_port_db", ".kestavion_port_php", "kestavion.conf",
                             "tmp/kestavion_server.log", "tmp/php_errors.log"})
      entries.emplace_back(file);
    for (const Path& rel : entries) {
      const auto facts = platform::entry_facts(root / rel);
      f.private_entries.push_back({rel.generic_string(), facts ? std::optional<unsigned>(facts->mode) : std::nullopt});
    }
  }

  if (auto text = read_ports_file(root)) f.ports_file = utf8_lossy(*text);
  const std::vector<std::pair<std::string, Path>> markers{
      {".kestavion_ports", layout::ports_file(root)},
      {"public/.kv_ready", layout::readiness_marker(root)},
      {"mariadb/data/mysql (data directory initialised)", layout::data_dir(root) / "mysql"},
      {"mariadb/data/.kestavion_pw_ok", layout::password_marker(root)},
      {"mariadb/data/.kv_schema_ok", layout::schema_marker(root)},
      {"app_bundle.kvpk", layout::app_bundle(root)},
      {"tmp/kestavion_lan_disabled", layout::tmp_dir(root) / "kestavion_lan_disabled"},
      {"tmp/kestavion_lan_enabled", layout::tmp_dir(root) / "kestavion_lan_enabled"},
      {"tmp/kestavion_lang", layout::language_file(root)}};
  for (const auto& [name, path] : markers) f.markers.emplace_back(name, platform::path_present(path));

  // A memo that is missing, does not parse as a port or holds 0 is skipped. A port named by both
  // its memo and the Ports file is listed once under each source.
  for (const char* service : {"db", "php"})
    if (auto text = platform::read_file(port_memo_path(root, service)))
      if (auto port = parse_port_memo(*text); port && *port != 0)
        f.ports.push_back(port_fact(root, ".kestavion_port_" + std::string(service), *port));
  if (f.ports_file)
    if (auto ports = parse_ports_file(*f.ports_file)) {
      f.ports.push_back(port_fact(root, ".kestavion_ports db_port", ports->db_port));
      f.ports.push_back(port_fact(root, ".kestavion_ports php_port", ports->php_port));
    }

  std::optional<std::string> raw;
  const ParsedSettings parsed = parsed_settings_file(root, &raw);
  f.backup_folder = backup_folder(root, backup_settings_from(parsed.values), local_data_home());

  for (const Path& p : {root, f.backup_folder, local_data_base()}) {
    const auto space = read_space(p);
    f.free_space.emplace_back(p, space ? std::optional<std::uint64_t>(space->available) : std::nullopt);
  }
  f.disk_notes = low_space_lines(root);
  for (const auto& b : list_backups(f.backup_folder)) {
    if (f.backups.size() >= kBackupsShown) break;
    std::error_code ec;
    const auto size = fs::file_size(b, ec);
    // On an error file_size returns the largest value of its type, which would print as a huge
    // backup, so 0 is stored instead.
    f.backups.push_back({b.filename().string(), ec ? 0 : size});
  }

  auto add_log = [&](std::string title, const Path& p) {
    LogTail t{std::move(title), p, std::nullopt};
    if (auto text = file_tail(p, kLogTailBytes)) t.text = utf8_lossy(*text);
    f.logs.push_back(std::move(t));
  };
  add_log("Server log", layout::server_log(root));
  add_log("PHP error log", layout::php_error_log(root));
  // The server's error log (mariadb.err in the data directory), or the
  // newest other .err file there.
  Path mariadb_log = server_error_log(layout::data_dir(root));
  // Among the .err files whose time can be read, the latest replaces the default path. A data
  // directory that is missing or cannot be listed ends the loop through ec and leaves the default,
  // which the report shows as "(not there)" if it cannot be opened.
  std::error_code ec;
  auto newest = fs::file_time_type::min();
  for (fs::directory_iterator it(layout::data_dir(root), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".err") continue;
    // Kept apart from ec, so that a file removed during the listing is passed over instead of
    // ending the loop.
    std::error_code tec;
    const auto t = fs::last_write_time(it->path(), tec);
    if (!tec && t >= newest) {
      newest = t;
      mariadb_log = it->path();
    }
  }
  add_log("MariaDB error log", mariadb_log);

  const ReplicationRole role = replication_role_of(root, parsed.values);
  const auto password = parsed.values.find("db_root_password");
  const auto client = find_mariadb_tool(root, ToolKind::client);
  if (role == ReplicationRole::none) {
    f.replication = replication_fact_lines(ReplicationLook{});
  } else if (!probe.running || !probe.ports || !client || password == parsed.values.end()) {
    ReplicationLook look;
    look.role = role;
    // The reasons are tested in the order of the condition above, so the last one, the missing
    // password, is what remains when the other three do not apply.
    look.unreadable = !probe.running ? "Kestavion is not running"
                      : !probe.ports ? (stood_down ? "no Ports file: this till stood down" : "no Ports file yet")
                      : !client      ? "no MariaDB client"
                                     : "no database password in kestavion.conf";
    f.replication = replication_fact_lines(look);
  } else {
    // In this branch the client, the Ports file and the password are all known to be there, which
    // the dereferences rely on.
    f.replication = replication_fact_lines(look_at_replication(role, *client, probe.ports->db_port, password->second));
  }
  if (stood_down) f.replication.push_back("Stood down: " + took_over);

  if (raw) f.settings = mask_settings(*raw);
  return f;
}

std::expected<Path, std::string> write_diagnose_report(const Path& root, const std::optional<Path>& out) {
  // Redaction comes last and covers the whole report, because log lines and program output can
  // carry a secret that masking the settings does not reach.
  std::string report = redact(compose_report(gather_diagnose_facts(root)), installation_secrets(root));
  if (out && out->string() == "-") {
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fflush(stdout);
    return Path("-");
  }
  std::error_code ec;
  // If the current folder cannot be determined, its path is empty and the bare file name is used.
  // A target that is an existing folder gets the dated name inside it; anything else is taken as
  // the file itself.
  Path target = out ? *out : fs::current_path(ec) / diagnose_file_name(unix_seconds_now());
  if (fs::is_directory(target, ec)) target /= diagnose_file_name(unix_seconds_now());
  if (auto w = platform::write_private_file(target, report); !w) return std::unexpected(w.error());
  return fs::absolute(target, ec);
}

}  // namespace kv
