/*
 * Turns a till into the standby of a main till, and holds the helpers for asking the local server
 * and judging its replica. join_standby checks the pairing file and this till's own state, moves a
 * stood-down main's database aside, starts the local server, streams the main's database into it,
 * starts replication from the position the copy names and waits until it runs. Only then are the
 * state files and the role written. Failures after the first change go through undo steps that put
 * back files and database, and each outcome is a JoinError that join_error_message puts into
 * words.
 */
#include "database/standby_join.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "database/backup.h"
#include "database/main_pairing.h"
#include "database/mariadb_commands.h"
#include "database/mariadb_stop.h"
#include "database/pair_state.h"
#include "database/process_cleanup.h"
#include "database/standby_repoint.h"
#include "foundation/child_processes.h"
#include "foundation/server_log.h"
#include "foundation/settings.h"
#include "foundation/stop_wait.h"
#include "platform/private_dir.h"
#include "platform/process.h"
#include "platform/secure_memory.h"
#include "platform/system.h"
#include "platform/tls_material.h"
#include "foundation/text_util.h"

namespace kv {

namespace fs = std::filesystem;

namespace replication_files {
Path main_ca_cert(const Path& root) { return layout::replication_dir(root) / "main-ca.pem"; }
Path standby_state(const Path& root) { return layout::replication_dir(root) / "standby.state"; }
}  // namespace replication_files

namespace {

// Removes all line ends at the end, so a value stored as "abc\r\n" compares equal to "abc".
std::string trimmed_line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Leading line ends are skipped first, so output that begins with an empty line still yields its
// first real message. From "\nERROR 1045 x\r\ny" comes "ERROR 1045 x": the cut is at the newline
// and trimmed_line takes the carriage return.
std::string first_line(std::string_view text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
  std::string line(text.substr(0, text.find('\n')));
  return trimmed_line(std::move(line));
}

// Leaves the pairing problem at its default; a refusal of the file itself needs that field and is
// built by hand in join_standby.
std::unexpected<JoinError> fail(JoinFailure kind, std::string detail = {}) {
  return std::unexpected(JoinError{kind, {}, std::move(detail)});
}

// The bytes of the regular files below `dir` (what a copy of it would take).
std::uint64_t folder_bytes(const Path& dir) {
  // An entry whose type or size cannot be read is left out, and an error of the walk itself ends
  // it with the sum so far. The result is therefore an estimate for the space check, not an exact
  // size.
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec)) {
      const auto n = it->file_size(fec);
      if (!fec) total += n;
    }
  }
  return total;
}

// A re-joining till's database as it was, moved aside, and its main
// pairing; put back when the join fails.
struct KeptMain {
  Path data;                    // the data directory's own place
  // Also decides how a failed join is undone: with a folder here it is renamed back, without one
  // there is no database to restore.
  std::optional<Path> kept;     // where it is now (none: there was none)
  // The text of the main's pairing state, held in memory because the file is deleted once the
  // database has been moved; without it the till could not become a main again after a failed
  // join.
  std::optional<std::string> main_state;
};

// Each failure is returned before the rename has taken effect and before the pairing state is
// removed, so the caller has no database to put back when this fails.
std::expected<KeptMain, JoinError> keep_old_database(const Installation& inst, const JoinOptions& options,
                                                     const Fencing& stood_down_for) {
  const Path& root = inst.root;
  KeptMain k;
  k.data = layout::data_dir(root);
  // No server of this installation may still work on it (one left by a
  // program that was killed).
  kill_stale_mariadb(root, options.start.cleanup);
  std::error_code ec;
  if (fs::is_directory(k.data, ec)) {
    // The copy of the main's database takes about what this one does.
    const std::uint64_t bytes = folder_bytes(k.data);
    // A disk whose free space cannot be read does not stop the join; only a known shortage does.
    if (const auto disk = read_space(layout::mariadb_dir(root)); disk && !room_for_copy(*disk, bytes))
      return fail(JoinFailure::no_space, size_text(disk->available) + " free, this till's database takes " +
                                             size_text(bytes));
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 platform::wall_now().time_since_epoch()).count();
    const std::string name = kept_data_folder_name(now);
    Path kept = layout::mariadb_dir(root) / name;
    // Two joins within one second would give the same folder name. The first free suffix is taken,
    // beginning with -2, so an earlier kept database is not replaced.
    for (int n = 2; platform::path_present(kept); ++n) kept = layout::mariadb_dir(root) / (name + "-" + std::to_string(n));
    // The new place is in the MariaDB folder beside the data directory, so this is a rename and
    // not a copy, however large the database is.
    fs::rename(k.data, kept, ec);
    if (ec) return fail(JoinFailure::data_not_kept, k.data.string() + ": " + ec.message());
    (void)platform::narrow_to_owner(kept);
    k.kept = kept;
  }
  const Path main_state = replication_files::main_state(root);
  k.main_state = read_text_if_present(main_state);
  // Removed only after the database has been moved: a failure before this point leaves the till's
  // pairing as it was.
  if (k.main_state) fs::remove(main_state, ec);
  append_server_log(root, "[replication] re-joining as a standby: " +
                              (k.kept ? kept_data_message(*k.kept, stood_down_for)
                                      : std::string("this till had no database to keep")));
  return k;
}

// The database as it was back in its place (the new one, made by the
// failed join, removed); the folder it is left in when that fails.
std::optional<Path> put_old_database_back(const Path& root, const KeptMain& k) {
  // The pairing state is written back before the test for a kept folder, since a till without a
  // data directory can still have had one.
  std::error_code ec;
  if (k.main_state) (void)platform::replace_file_atomically(replication_files::main_state(root), *k.main_state, true);
  fs::remove(layout::install_pending_marker(root), ec);
  if (!k.kept) return std::nullopt;
  // The failed join's data directory has to go first, because a rename onto a directory that is
  // not empty fails.
  fs::remove_all(k.data, ec);
  std::error_code rec;
  fs::rename(*k.kept, k.data, rec);
  if (rec) {
    // When the removal failed as well, its error is the one shown, since it is the likelier cause
    // of the failed rename.
    append_server_warning(root, "[replication] WARNING: this till's database could not be put back after the failed "
                                "join; it is kept in " + k.kept->string() + " (" + (ec ? ec : rec).message() + ")");
    return k.kept;
  }
  append_server_log(root, "[replication] this till's database is back in " + k.data.string());
  return std::nullopt;
}

// --no-defaults has to be the first option for the MariaDB programs to accept it. The numeric
// address makes the client use TCP, where the name localhost could select a socket. The password
// is left to the child's environment.
std::vector<std::string> local_root_args(std::uint16_t port) {
  return {"--no-defaults", "--host=127.0.0.1", "--user=root", "--port=" + std::to_string(port),
          "--connect-timeout=10"};
}

// The main's application database, read in one consistent snapshot with the
// binary-log position of that snapshot (as a comment the scanner reads), over
// TLS with the main's certificate checked against the pinned authority.
std::vector<std::string> clone_dump_args(const PairingFile& f, const Path& ca) {
  // The password is not among these arguments; stream_clone passes it through the environment.
  // With --databases the dump creates and selects the database itself, so the loading client is
  // given no database name.
  return {"--no-defaults",
          "--host=" + f.main_address,
          "--port=" + std::to_string(f.replication_port),
          "--user=" + f.clone_account,
          "--ssl-ca=" + ca.string(),
          "--ssl-verify-server-cert",
          "--single-transaction",
          "--gtid",
          "--master-data=2",
          "--triggers",
          "--hex-blob",
          "--max-allowed-packet=64M",
          "--databases",
          std::string(kSchemaDatabase)};
}

// A bounded hand-over of the dump's output to the client's input: the copy
// streams through memory, a few pieces at a time, and never touches a disk.
class PieceQueue {
 public:
  // False once the reading side has gone (the client ended).
  bool push(std::string_view piece) {
    // The test comes before the piece is added, so the limit can be passed by one piece: with 4
    // MiB less one byte queued, a 64 KiB piece is still taken. In return, a single piece larger
    // than the limit cannot block forever on an empty queue.
    std::unique_lock lock(m_);
    room_.wait(lock, [&] { return closed_ || queued_bytes_ < kMaxQueued; });
    if (closed_) return false;
    queued_bytes_ += piece.size();
    pieces_.emplace_back(piece);
    ready_.notify_one();
    return true;
  }
  // Marks the end of the dump's output. Pieces still queued are handed out first; pop reports the
  // end only once the queue is empty.
  void finish() {
    std::lock_guard lock(m_);
    finished_ = true;
    ready_.notify_all();
  }
  // Called when the client has ended. It wakes a producer waiting for room, which nobody would
  // make any more; without it, joining the producer could hang.
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    room_.notify_all();
  }
  // The next piece into `out`; false at the end of the output (or when `stop`).
  bool pop(std::string& out, const std::stop_token& stop) {
    std::unique_lock lock(m_);
    // The wait is cut into steps of 200 ms because a stop request does not signal this condition
    // variable. A cancelled join is therefore noticed here within about that time even when the
    // dump sends nothing.
    while (pieces_.empty() && !finished_) {
      if (stop.stop_requested()) return false;
      ready_.wait_for(lock, std::chrono::milliseconds(200));
    }
    // Reached with an empty queue only after finish: the end of the output.
    if (pieces_.empty()) return false;
    out = std::move(pieces_.front());
    pieces_.pop_front();
    queued_bytes_ -= out.size();
    room_.notify_all();
    return true;
  }

 private:
  // Bounds the memory the copy takes when the main sends faster than the local server loads.
  static constexpr std::size_t kMaxQueued = 4 * 1024 * 1024;
  std::mutex m_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::string> pieces_;
  std::size_t queued_bytes_ = 0;
  bool finished_ = false;
  bool closed_ = false;
};

constexpr std::size_t kErrorKeep = 4096;

// Keeps the beginning and drops the rest, as only the first line is shown later. With 4090 bytes
// kept, a 100-byte piece adds its first 6. The rest is still read from the pipe, so a child with
// much to say does not block.
void keep_error(std::string& kept, std::string_view piece) {
  if (kept.size() < kErrorKeep) kept.append(piece.substr(0, kErrorKeep - kept.size()));
}

struct CloneResult {
  std::string gtid_position;
};

// Runs the dump and the loading client side by side. A producer thread reads the dump's output
// into the queue while this thread feeds the client from it, so both pipes keep moving. The data
// goes into the server as it arrives; after a failure the database may hold part of the copy, and
// the caller has to undo it.
std::expected<CloneResult, JoinError> stream_clone(const Installation& inst, std::uint16_t port,
                                                   const PairingFile& f, const Path& ca, const Path& dump_tool,
                                                   const Path& client_tool, const std::stop_token& stop) {
  platform::LaunchOptions d;
  d.env_add = {{"MYSQL_PWD", f.clone_password}};
  d.stdout_to = platform::OutputTo::capture;
  d.stderr_to = platform::OutputTo::capture;
  auto dump = platform::spawn(dump_tool, clone_dump_args(f, ca), d);
  // The child has been started with its own environment by now, so this copy of the password is no
  // longer needed; it is wiped before the result is looked at, which covers the failure too.
  platform::secure_wipe(d.env_add[0].second);
  if (!dump) return fail(JoinFailure::no_tools, dump_tool.string() + ": " + dump.error());

  platform::LaunchOptions c;
  c.env_add = password_env(inst.root_password());
  c.stdin_from = platform::StdinFrom::pipe;
  c.stdout_to = platform::OutputTo::null_device;
  c.stderr_to = platform::OutputTo::capture;
  std::vector<std::string> client_args = local_root_args(port);
  // The SQL loaded here comes from another machine, so the client is told not to read local files
  // on its behalf. The packet limit equals the dump's, or a large row that could be dumped might
  // fail to load.
  client_args.insert(client_args.end(), {"--local-infile=0", "--max-allowed-packet=64M"});
  auto client = platform::spawn(client_tool, client_args, c);
  platform::secure_wipe(c.env_add[0].second);
  if (!client) {
    (void)end_child(*dump);
    return fail(JoinFailure::no_tools, client_tool.string() + ": " + client.error());
  }

  PieceQueue queue;
  DumpPositionScanner scanner;
  std::string dump_errors;
  // Written by the producer thread, as are the scanner and dump_errors; this thread reads them
  // only after the join below. It starts as failed, so an exchange that reports nothing does not
  // count as a good end.
  platform::ExchangeEnd dump_end = platform::ExchangeEnd::failed;
  std::jthread producer([&](std::stop_token) {
    platform::PipeExchange x;
    x.on_stdout = [&](std::string_view piece) {
      // The scanner sees each piece before the queue does, so the position is found even in a
      // piece the queue no longer takes.
      scanner.feed(piece);
      return queue.push(piece);
    };
    x.on_stderr = [&](std::string_view piece) {
      keep_error(dump_errors, piece);
      return true;
    };
    x.stop_requested = [&] { return stop.stop_requested(); };
    dump_end = platform::exchange_with_child(*dump, x);
    // Also needed when the exchange failed: without it, pop would keep waiting for pieces that do
    // not come.
    queue.finish();
  });

  // What the copy loads is this installation's own: it never goes to the
  // standby's binary log (its transactions would take ids the main's own
  // stream uses next).
  bool first = true;
  // Owns the bytes that `piece` points at, and so has to live outside the callback, until the next
  // call replaces them.
  std::string current;
  std::string client_errors;
  platform::PipeExchange y;
  y.next_input = [&](std::string_view& piece) {
    // The session setting has to be the first statement the client gets, ahead of any byte of the
    // dump.
    if (first) {
      first = false;
      current = "SET SESSION sql_log_bin=0;\n";
    } else if (!queue.pop(current, stop)) {
      // An empty piece stands for the end of the input; clearing is needed because `current` still
      // holds the piece sent before.
      current.clear();
    }
    piece = current;
    return !stop.stop_requested();
  };
  y.on_stderr = [&](std::string_view piece) {
    keep_error(client_errors, piece);
    return true;
  };
  y.stop_requested = [&] { return stop.stop_requested(); };
  const platform::ExchangeEnd client_end = platform::exchange_with_child(*client, y);
  // Closing comes before the join: if the client ended early, the producer may be waiting for room
  // in a full queue.
  queue.close();
  if (client_end != platform::ExchangeEnd::outputs_ended) (void)end_child(*client);
  // After this the producer's results can be read without a lock.
  producer.join();
  if (dump_end != platform::ExchangeEnd::outputs_ended) (void)end_child(*dump);
  const auto dump_code = dump->wait();
  const auto client_code = client->wait();

  // Asked before the exit codes, since children that were ended by a stop also return failing
  // codes and would be reported as a broken copy.
  if (stop.stop_requested()) return fail(JoinFailure::cancelled);
  if (!dump_code || *dump_code != 0) {
    const std::string why = first_line(dump_errors);
    const unsigned n = mariadb_error_number(why);
    // A number in the dump's first error line selects the kind: 1045 becomes main_refused, 2003
    // main_unreachable. Without a number it stays clone_failed.
    const JoinFailure kind = n != 0 ? join_failure_of_main_error(n) : JoinFailure::clone_failed;
    return fail(kind, why.empty() ? "the dump program failed" : why);
  }
  if (!client_code || *client_code != 0 || client_end != platform::ExchangeEnd::outputs_ended) {
    const std::string why = first_line(client_errors);
    return fail(JoinFailure::clone_failed, "loading the copy failed" + (why.empty() ? std::string() : ": " + why));
  }
  // A dump that ended well is still of no use without its position: replication would not know
  // where to go on after the copy.
  if (!scanner.position()) return fail(JoinFailure::clone_failed, "the copy names no replication position");
  return CloneResult{*scanner.position()};
}

}  // namespace

// With -N and -B the output is bare values without column names or a frame. It still ends in a
// line end, so a caller comparing it has to trim it. The SQL is passed as an argument and so must
// not contain a secret; local_root_script is the way for that.
std::expected<std::string, std::string> local_root_query(const Path& client, const Installation& inst, std::uint16_t port,
                                                    const std::string& sql) {
  RunOptions o;
  o.env_add = password_env(inst.root_password());
  std::vector<std::string> args = local_root_args(port);
  for (const char* a : {"-N", "-B", "-e"}) args.emplace_back(a);
  args.push_back(sql);
  auto r = run_hidden(client, args, o);
  platform::secure_wipe(o.env_add[0].second);
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0) return std::unexpected(first_line(r->err));
  return r->out;
}

// The SQL can hold the replication password, so it goes in on standard input and its copies are
// wiped before the result is examined. Output of the statements is not returned, only success or
// the client's first error line.
std::expected<void, std::string> local_root_script(const Path& client, const Installation& inst, std::uint16_t port,
                                              std::string sql) {
  RunOptions o;
  o.env_add = password_env(inst.root_password());
  o.stdin_bytes = std::move(sql);
  platform::secure_wipe(sql);
  auto r = run_hidden(client, local_root_args(port), o);
  platform::secure_wipe(o.env_add[0].second);
  platform::secure_wipe(*o.stdin_bytes);
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0) return std::unexpected(first_line(r->err));
  return {};
}

namespace {

// Waits until both replication threads run. Errors of the link to the main
// (it may still be coming up) are waited out until the time is up; a refusal
// of the account or of the certificate, and an error applying, end it at once.
std::expected<void, JoinError> wait_for_replica(const Path& client, const Installation& inst, std::uint16_t port,
                                                const JoinOptions& opt) {
  // Measured on the monotonic clock, so a change of the till's time neither shortens nor lengthens
  // the wait.
  const auto start = platform::mono_now();
  // What the failure message says when the time runs out; each look that finds a link replaces it
  // with the replica's current state.
  std::string last = "no answer from the main yet";
  unsigned last_io = 0;
  bool stopped = false;
  while (true) {
    auto read = query_replica_status(client, port, inst.root_password());
    // Failing to ask means that the local server is in trouble, not the main, so waiting longer is
    // no help.
    if (!read) return fail(JoinFailure::database_failed, read.error());
    // A server that answers but shows no link is neither success nor an error here: the loop goes
    // on until the time is up.
    if (const auto& st = *read) {
      const ReplicaHealth h = replica_health(*st);
      if (h == ReplicaHealth::healthy) return {};
      last = replica_health_text(*st);
      last_io = replica_io_error_number(*st);
      // An error while applying changes lies in the data or the position and does not pass with
      // waiting, unlike a connection that is still coming up.
      if (st->last_sql_errno != 0) return fail(JoinFailure::replication_failed, last);
      if (last_io != 0) {
        const JoinFailure k = join_failure_of_main_error(last_io);
        if (k == JoinFailure::main_refused || k == JoinFailure::main_untrusted) return fail(k, last);
      }
      // Just after START SLAVE a thread may not have begun yet: stopped
      // counts only when the time is up.
      stopped = h == ReplicaHealth::stopped;
    }
    // Tested after the look, so the replica is examined at least once even with a wait of zero.
    if (platform::mono_now() - start >= opt.replica_wait) {
      // The copy is done by now: an error of no known kind is replication's.
      JoinFailure k = last_io != 0 ? join_failure_of_main_error(last_io)
                      : stopped    ? JoinFailure::replication_failed
                                   : JoinFailure::main_unreachable;
      // The shared table calls unknown numbers clone_failed. An error such as 1236 would then be
      // reported as a failed copy although the copy has succeeded, so it is renamed here.
      if (k == JoinFailure::clone_failed) k = JoinFailure::replication_failed;
      return fail(k, last);
    }
    if (!pause_unless_stopped(opt.start.cancel, opt.replica_poll)) return fail(JoinFailure::cancelled);
  }
}

}  // namespace

// Gives code outside this file the same wait the join uses, with the same rules for what ends it
// early.
std::expected<void, JoinError> await_replica_running(const Path& client, const Installation& inst,
                                                     std::uint16_t port, const JoinOptions& options) {
  return wait_for_replica(client, inst, port, options);
}

// Has three outcomes: an error when the client could not run or the server refused, an empty
// optional when the parser finds no replica, and the status otherwise. Unlike local_root_query it
// leaves out -N, so the column names stay in the output.
std::expected<std::optional<ReplicaStatus>, std::string> query_replica_status(const Path& client, std::uint16_t port,
                                                                             const std::string& root_password) {
  RunOptions o;
  o.env_add = password_env(root_password);
  std::vector<std::string> args = local_root_args(port);
  for (const char* a : {"-B", "-e"}) args.emplace_back(a);
  args.push_back(replica_status_query());
  auto r = run_hidden(client, args, o);
  platform::secure_wipe(o.env_add[0].second);
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0) return std::unexpected(first_line(r->err));
  return parse_replica_status(r->out);
}

// The key names have to stay the same as those parse_standby_state asks for, and every one of them
// is required there; renaming one makes existing state files count as damaged.
std::string standby_state_text(const StandbyState& s) {
  return "# The main till this standby replicates from (written by --join).\n"
         "main_installation_id = " + s.main_installation_id + "\nserial = " + std::to_string(s.serial) +
         "\nmain_address = " + s.main_address + "\nreplication_port = " + std::to_string(s.replication_port) +
         "\naccount = " + s.account + "\n";
}

// All or nothing: one missing or invalid value rejects the whole file, so callers do not have to
// deal with a half-filled link.
std::optional<StandbyState> parse_standby_state(std::string_view text) {
  const ParsedSettings parsed = parse_settings_text(text);
  auto get = [&](const char* n) -> std::string {
    // A missing key becomes an empty string and is left to the checks below.
    auto it = parsed.values.find(n);
    return it == parsed.values.end() ? std::string() : it->second;
  };
  StandbyState s;
  s.main_installation_id = get("main_installation_id");
  const auto serial = plain_decimal(get("serial"), UINT64_MAX);
  s.main_address = get("main_address");
  // The upper limit of 65535 is what makes the narrowing to 16 bits further down lossless; 0 is
  // refused separately.
  const auto port = plain_decimal(get("replication_port"), 65535);
  s.account = get("account");
  if (!is_installation_id(s.main_installation_id) || !serial || *serial == 0 || !is_plain_ipv4(s.main_address) ||
      !port || *port == 0 || !is_replication_account_name(s.account))
    return std::nullopt;
  s.serial = *serial;
  s.replication_port = static_cast<std::uint16_t>(*port);
  return s;
}

// Serials are compared only within one main. With serial 4 stored for one main, a file of another
// main gets no last serial at all, so its serial 1 is not measured against that 4.
std::optional<std::uint64_t> last_joined_serial(const std::optional<StandbyState>& state,
                                                std::string_view main_installation_id) {
  if (!state || state->main_installation_id != main_installation_id) return std::nullopt;
  return state->serial;
}

// Supplies the replication settings for a start of an already joined standby. Damaged state does
// not prevent the start: the till gets a warning in its log and runs without replication.
std::optional<StandbyReplication> standby_replication_for(const Path& root, const StandbySettings& settings) {
  if (settings.role != TillRole::standby) return std::nullopt;
  const auto text = read_text_if_present(replication_files::standby_state(root));
  const auto state = text ? parse_standby_state(*text) : std::nullopt;
  const auto own = read_text_if_present(replication_files::installation_id(root));
  const std::string own_id = own ? trimmed_line(*own) : std::string();
  // Both ids are needed because the server id is derived from the pair of them.
  if (!state || !is_installation_id(own_id)) {
    append_server_warning(root, "[replication] WARNING: this till is a standby (role = standby) but " +
                                    replication_files::standby_state(root).string() +
                                    " is missing or damaged; its database runs without replication until it "
                                    "joins its main again (--join FILE)");
    return std::nullopt;
  }
  return StandbyReplication{standby_server_id(own_id, state->main_installation_id), settings.binlog_expire_days};
}

// Leaves the GTID position unset; join_standby adds the one its copy was taken at.
ChangeMasterRequest link_request(const PairingFile& file, const Path& ca) {
  ChangeMasterRequest cm;
  cm.host = file.main_address;
  cm.port = file.replication_port;
  cm.account = file.account;
  cm.password = file.password;
  cm.ca_file = ca.string();
  return cm;
}

// The stand-down is looked at before the main state, because a main that stood down can still have
// that file and would otherwise be turned away as paired_main. For the same pairing with a
// stand-down at generation 3, a file of generation 2 is older_main, and one of generation 3 or
// later is a rejoin.
JoinAdmission join_admission(bool has_main_state, const std::optional<PairState>& local,
                             std::string_view file_pairing, std::uint64_t file_generation) {
  if (local && local->fenced) {
    if (local->pairing != file_pairing) return JoinAdmission::other_pairing;
    if (file_generation < local->fenced->generation) return JoinAdmission::older_main;
    return JoinAdmission::rejoin;
  }
  return has_main_state ? JoinAdmission::paired_main : JoinAdmission::fresh;
}

// The name is only as fine as one second; keep_old_database adds a suffix when it is taken.
std::string kept_data_folder_name(std::int64_t unix_seconds) {
  return "data-before-join-" + utc_time_text(unix_seconds, "", "-", "");
}

bool room_for_copy(const SpaceReading& disk, std::uint64_t copy_bytes, const SpaceThresholds& thresholds) {
  // Guards the subtraction below: the sizes are unsigned, so 1 GB free less a 2 GB copy would wrap
  // round to a huge value and pass as plenty of room.
  if (disk.available < copy_bytes) return false;
  return !space_is_low(SpaceReading{disk.available - copy_bytes, disk.capacity}, thresholds);
}

std::string kept_data_message(const Path& kept, const Fencing& f) {
  return "this till's database as it was is kept in " + kept.string() +
         ": the sales made on this till after the till at " + f.host +
         " took over are there, not on the new main till (Kestavion never deletes that folder)";
}

// Finds the first number that follows one of the known error prefixes: "ERROR 1045 (28000)" and
// "Got error: 1045" both give 1045. Returns 0 when there is none, which callers read as an error
// without a number.
unsigned mariadb_error_number(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const std::string_view rest = text.substr(at);
    std::size_t skip = 0;
    if (rest.starts_with("ERROR ")) skip = 6;
    else if (rest.starts_with("Errno: ")) skip = 7;
    else if (rest.starts_with("error: ")) skip = 7;
    else if (rest.starts_with("Got error ")) skip = 10;
    // No prefix at this place; the scan moves on by one character, so a prefix may stand anywhere
    // in the text.
    if (skip == 0) continue;
    unsigned n = 0;
    std::size_t digits = 0;
    // Reading stops after six digits, which keeps the value below a million and clear of overflow.
    while (skip + digits < rest.size() && digits < 6 && rest[skip + digits] >= '0' && rest[skip + digits] <= '9')
      n = n * 10 + static_cast<unsigned>(rest[skip + digits++] - '0');
    // Shorter numbers are passed over and the scan goes on: "Got error 12" yields nothing by
    // itself, and a later four-digit number in the same text can still be found.
    if (digits >= 4) return n;
  }
  return 0;
}

// Error 1597 only says that a command to the main failed; the cause is in its text. A text ending
// in "(Errno: 1227)" gives 1227, which counts as main_refused, while 1597 itself would count as an
// unknown error. If no inner number is found, the outer one is returned.
unsigned replica_io_error_number(const ReplicaStatus& s) {
  constexpr unsigned kMasterCommandFailed = 1597;
  if (s.last_io_errno == kMasterCommandFailed) {
    const std::string_view text = s.last_io_error;
    if (const auto at = text.find("(Errno: "); at != std::string_view::npos)
      if (const unsigned inner = mariadb_error_number(text.substr(at + 1)); inner != 0) return inner;
  }
  return s.last_io_errno;
}

// Shared by the dump's errors and the replica's connection errors. The kind matters beyond the
// wording: main_refused and main_untrusted end the wait for the replica at once, the others are
// waited out.
JoinFailure join_failure_of_main_error(unsigned n) {
  switch (n) {
    case 1044:  // access denied to the database
    case 1045:  // access denied (the account is gone, or not for this address)
    case 1130:  // this host may not connect
    case 1227:  // the account lacks a right
      return JoinFailure::main_refused;
    case 2026:  // TLS: the certificate does not hold
      return JoinFailure::main_untrusted;
    case 2002:
    case 2003:  // no connection
    case 2005:
    case 2013:  // lost
    case 2006:
      return JoinFailure::main_unreachable;
    default:
      return JoinFailure::clone_failed;
  }
}

// Builds the message for the operator. When the old database could not be put back, it first makes
// the ordinary message and then swaps the sentence that says nothing was changed for where the
// database is.
std::string join_error_message(const JoinError& e) {
  if (e.old_data_left_in) {
    JoinError put_back = e;
    // Cleared in the copy, so the nested call takes the ordinary path and the recursion ends after
    // one step.
    put_back.old_data_left_in.reset();
    std::string text = join_error_message(put_back);
    // Has to match kNothing below letter for letter, including the leading space; otherwise the
    // search fails and the message would go on saying that nothing was changed.
    const std::string nothing = " Nothing was changed on this till.";
    if (const auto at = text.find(nothing); at != std::string::npos)
      text.replace(at, nothing.size(),
                   " This till's database could not be put back: it is in " + e.old_data_left_in->string() +
                       "; move that folder back to mariadb/data (in place of the one there) before Kestavion starts "
                       "again.");
    return text;
  }
  const std::string detail = e.detail.empty() ? std::string() : " (" + e.detail + ")";
  constexpr const char* kNothing = " Nothing was changed on this till.";
  switch (e.kind) {
    case JoinFailure::refused:
      return pairing_refusal_message(e.problem);
    case JoinFailure::unreadable:
      return "Cannot read the pairing file" + detail + "." + kNothing;
    case JoinFailure::own_pairing:
      // Two cases share this kind: a former main is told which till took over, any other till that
      // it cannot follow itself.
      if (e.stood_down_for)
        return "This pairing file was made on this till while it was the main till; the till at " +
               e.stood_down_for->host + " has taken over since." + kNothing + " Make a new pairing file on the till at " +
               e.stood_down_for->host + " (--pair-standby there), then --join it here.";
      return std::string("This pairing file was made on this till: a till cannot be its own standby.") + kNothing +
             " Copy the file to the standby till and use it there.";
    case JoinFailure::not_stored:
      return "Cannot store the standby's files in this installation" + detail + "." + kNothing;
    case JoinFailure::already_joined:
      // Here the detail is the main's address, not an error text, so it is used bare and not in
      // the parentheses of `detail`. The same holds for other_main.
      return "This till is already the standby of the main till at " + e.detail + " with this pairing file (pairing " +
             std::to_string(e.file_serial) + ")." + kNothing +
             " Start Kestavion here: its database follows the main till's from every start.";
    case JoinFailure::not_empty:
      return std::string("This till's database already holds the shop's tables: a standby starts from an empty "
                         "database.") +
             kNothing + " Use a new installation folder for the standby till.";
    case JoinFailure::paired_main:
      return std::string("This till is a main till with a paired standby: it cannot be a standby itself.") + kNothing;
    case JoinFailure::other_pairing:
      // The question mark only fills the sentence when an error arrives without a host;
      // join_standby passes the stand-down along for this kind.
      return "This till stood down for the till at " + (e.stood_down_for ? e.stood_down_for->host : std::string("?")) +
             ", but the pairing file is of another pairing." + kNothing +
             " Make the pairing file on the till that took over (--pair-standby there), then --join it here.";
    case JoinFailure::older_main:
      return "This till stood down for the main till of generation " +
             std::to_string(e.stood_down_for ? e.stood_down_for->generation : 0) + " at " +
             (e.stood_down_for ? e.stood_down_for->host : std::string("?")) +
             ", but the pairing file is from an older main till (generation " + std::to_string(e.file_generation) +
             ")." + kNothing + " Make a new pairing file on the till at " +
             (e.stood_down_for ? e.stood_down_for->host : std::string("?")) + " with --pair-standby.";
    case JoinFailure::no_space:
      return "There is not enough free disk space to keep this till's database beside the copy of the main till's" +
             detail + "." + kNothing + " Free some space on this disk, then try again.";
    case JoinFailure::data_not_kept:
      return "This till's database could not be moved aside to keep it" + detail + "." + kNothing;
    case JoinFailure::database_failed:
      return "This till's database could not be prepared for the standby" + detail + "." + kNothing;
    case JoinFailure::no_tools:
      return "A MariaDB program the join needs is missing" + detail + "." + kNothing +
             " Repair the installation, then try again.";
    case JoinFailure::main_unreachable:
      return "The main till's database does not answer at its address" + detail + "." + kNothing +
             " Make sure Kestavion runs on the main till, that it was restarted after --pair-standby, and that "
             "this till reaches it on the shop's network; then try again.";
    case JoinFailure::main_refused:
      return "The main till refused this pairing file's accounts" + detail +
             ": it has been paired again since, or for another address." + kNothing +
             " Make a new pairing file on the main till with --pair-standby for this till's address.";
    case JoinFailure::main_untrusted:
      return "The database at the main till's address did not prove to be the paired main till (its certificate "
             "is not of the pairing file's authority)" +
             detail + "." + kNothing + " Make a new pairing file on the main till with --pair-standby.";
    case JoinFailure::clone_failed:
      return "Copying the main till's database failed" + detail + "." + kNothing + " Try again.";
    case JoinFailure::replication_failed:
      return "Replication from the main till did not start" + detail + "." + kNothing + " Try again.";
    case JoinFailure::other_main:
      return "This till is the standby of the main till at " + e.detail +
             "; the pairing file is of another main till." + kNothing + " Use a pairing file made on the till at " +
             e.detail + " (--pair-standby there), or a new installation folder to follow the other till.";
    case JoinFailure::other_authority:
      return std::string("The pairing file names the main till this standby follows, but it is not signed by that "
                         "till's authority (the one this till trusted when it joined): it was not made by that "
                         "till.") +
             kNothing + " Make a new pairing file on the main till with --pair-standby.";
    case JoinFailure::cancelled:
      return std::string("The join was stopped.") + kNothing;
  }
  // The switch has no default, so a compiler can point out a kind added without a message; this
  // line serves a value outside the enumeration.
  return "The join failed" + detail + "." + kNothing;
}

// Runs in three stages. Up to the search for the tools it only reads and decides, apart from
// handing a standby with a newer file of its own main to repoint_standby. Then it changes files
// and database, with every failure undone. Last it records the result, the role in the settings
// being the final write. The local server is started for the join alone and is stopped again on
// success and on failure.
std::expected<JoinDone, JoinError> join_standby(const Installation& inst, const Path& pairing_file,
                                                const JoinOptions& options) {
  const Path& root = inst.root;
  // The file: its size first, then everything in it.
  std::error_code ec;
  const auto size = fs::file_size(pairing_file, ec);
  if (ec) return fail(JoinFailure::unreadable, pairing_file.string() + ": " + ec.message());
  // Checked before reading, so a huge file chosen by mistake is not loaded into memory.
  if (size > kMaxPairingFileBytes)
    return std::unexpected(JoinError{JoinFailure::refused, {PairingRefusal::too_large, 0}, {}});
  auto text = platform::read_file(pairing_file);
  if (!text) return fail(JoinFailure::unreadable, pairing_file.string() + ": " + text.error());
  const auto state_text = read_text_if_present(replication_files::standby_state(root));
  const std::optional<StandbyState> previous = state_text ? parse_standby_state(*state_text) : std::nullopt;
  std::optional<std::uint64_t> last_serial;
  // This first reading only supplies the installation id for looking up the last serial used with
  // that main. Whether the file is accepted is decided by pairing_file_check, which also gets the
  // signature check.
  if (auto read = read_pairing_text(*text)) last_serial = last_joined_serial(previous, read->file.installation_id);
  auto checked = pairing_file_check(*text, platform::signature_matches, last_serial);
  // Wiped before the result is tested, so a refused file's text with its passwords does not stay
  // in memory either.
  platform::secure_wipe(*text);
  if (!checked) return std::unexpected(JoinError{JoinFailure::refused, checked.error(), {}});
  PairingFile file = std::move(*checked);
  // Covers all the return paths below, so none of them has to wipe the file's secrets itself.
  platform::WipeOnExit wipe{&file.password, &file.clone_password, &file.pair_key};
  if (const auto own = read_text_if_present(replication_files::installation_id(root));
      own && trimmed_line(*own) == file.installation_id) {
    // A former main holding the file it made before it stood down is told
    // where the file it needs comes from now.
    JoinError e{JoinFailure::own_pairing};
    // Read only for the name of the till that took over; the key that comes along is wiped
    // straight away.
    if (auto local = load_pair_state(root)) {
      e.stood_down_for = local->fenced;
      platform::secure_wipe(local->pair_key);
    }
    return std::unexpected(std::move(e));
  }

  // What this till is now decides whether it may join at all: a main whose
  // standby took over joins that main; no other main is ever overwritten.
  std::optional<Fencing> stood_down_for;
  JoinAdmission admission = JoinAdmission::fresh;
  {
    auto local = load_pair_state(root);
    std::optional<PairState> known;
    if (local) known = std::move(*local);
    // Both facts are read from this till's disk: whether a main's pairing state exists, and
    // whether the pair state records a stand-down.
    admission = join_admission(platform::path_present(replication_files::main_state(root)), known, file.pairing,
                               file.generation);
    if (known) {
      stood_down_for = known->fenced;
      platform::secure_wipe(known->pair_key);
    }
  }
  switch (admission) {
    case JoinAdmission::paired_main:
      return fail(JoinFailure::paired_main);
    case JoinAdmission::other_pairing:
    case JoinAdmission::older_main: {
      JoinError e{admission == JoinAdmission::other_pairing ? JoinFailure::other_pairing : JoinFailure::older_main,
                  {}, {}};
      // The message names the host and the generation from these fields, so they have to be set
      // before the error is returned.
      e.stood_down_for = stood_down_for;
      e.file_generation = file.generation;
      return std::unexpected(std::move(e));
    }
    case JoinAdmission::fresh:
    case JoinAdmission::rejoin:
      break;
  }
  const bool rejoin = admission == JoinAdmission::rejoin;
  // The very file this standby joined from: it is that main's standby already.
  if (!rejoin && previous && previous->main_installation_id == file.installation_id &&
      previous->serial == file.serial &&
      standby_settings_from(inst.settings.values, 1).role == TillRole::standby) {
    JoinError e{JoinFailure::already_joined};
    e.detail = previous->main_address;
    e.file_serial = file.serial;
    return std::unexpected(std::move(e));
  }
  // A standby given a newer pairing of the main it follows (the main paired
  // again, and dropped the account it replicated with): its link is pointed
  // at the new account; nothing is copied.
  if (!rejoin) {
    std::optional<std::string> pairing_known;
    if (auto local = load_pair_state(root)) {
      pairing_known = local->pairing;
      platform::secure_wipe(local->pair_key);
    }
    const bool is_standby = standby_settings_from(inst.settings.values, 1).role == TillRole::standby;
    switch (standby_file_fit(is_standby, previous, pairing_known,
                             read_text_if_present(replication_files::main_ca_cert(root)), file)) {
      case StandbyFileFit::not_linked:
        // Not a standby with a usable link: goes on to the full join with a copy.
        break;
      case StandbyFileFit::same_main:
        // Nothing below runs in this case; repoint_standby's result is the result of the join.
        return repoint_standby(inst, file, options);
      case StandbyFileFit::other_main:
        // Dereferences `previous`, so standby_file_fit must return other_main only when there is a
        // stored link.
        return fail(JoinFailure::other_main, previous->main_address);
      case StandbyFileFit::other_authority:
        return fail(JoinFailure::other_authority);
    }
  }

  // Both programs are looked for before anything on the till is changed, so a missing one needs no
  // undoing.
  const auto client = find_mariadb_tool(root, ToolKind::client);
  const auto dump_tool = find_dump_tool(root);
  if (!client) return fail(JoinFailure::no_tools, "no MariaDB client in " + layout::mariadb_bin(root).string());
  if (!dump_tool) return fail(JoinFailure::no_tools, "no mariadb-dump in " + layout::mariadb_bin(root).string());

  // Noted before ensure_installation_id, which can create both; afterwards put_files_back could
  // not tell what was there already.
  const bool had_replication_dir = platform::path_present(layout::replication_dir(root));
  const bool had_id = platform::path_present(replication_files::installation_id(root));
  auto own_id = ensure_installation_id(root);
  if (!own_id) return fail(JoinFailure::not_stored, own_id.error());
  const Path ca = replication_files::main_ca_cert(root);
  const std::optional<std::string> old_ca = read_text_if_present(ca);
  // Restores the main's certificate file, the installation id and the folder to what was found,
  // and removes only what this join added. The folder goes last, and fs::remove deletes a
  // directory only if it is empty, so other files in it are not lost.
  auto put_files_back = [&] {
    std::error_code rec;
    if (old_ca) (void)platform::replace_file_atomically(ca, *old_ca, true);
    else fs::remove(ca, rec);
    if (!had_id) fs::remove(replication_files::installation_id(root), rec);
    if (!had_replication_dir) fs::remove(layout::replication_dir(root), rec);
  };

  // A former main's database is kept whole, moved aside, before anything
  // replaces it; a new one is provisioned in its place.
  std::optional<KeptMain> kept;
  if (rejoin) {
    // `stood_down_for` is set here, because join_admission returns rejoin only for a recorded
    // stand-down.
    auto moved = keep_old_database(inst, options, *stood_down_for);
    if (!moved) {
      // Only the files need undoing: keep_old_database fails before the database has moved.
      put_files_back();
      append_server_log(root, "[replication] join FAILED: " + join_error_message(moved.error()));
      return std::unexpected(moved.error());
    }
    kept = std::move(*moved);
  }
  // Puts the old database back; when that fails, `e` says where it is.
  auto restore_kept = [&](JoinError& e) {
    // Does nothing for a fresh join. It has to run before the message is built, since the message
    // depends on old_data_left_in.
    if (kept) e.old_data_left_in = put_old_database_back(root, *kept);
  };

  // The local server runs as the standby it is to become.
  const StandbySettings roles = standby_settings_from(inst.settings.values, std::thread::hardware_concurrency());
  StartOptions start = options.start;
  // The server has to run under its final standby id from the first start, because replication is
  // set up and started in this same run.
  start.standby = StandbyReplication{standby_server_id(*own_id, file.installation_id), roles.binlog_expire_days};
  auto db = start_mariadb(inst, start);
  if (!db) {
    put_files_back();
    // A stop asked for during the start is reported as cancelled, not as a database fault.
    JoinError e{db.error().kind == DatabaseStartFailure::cancelled ? JoinFailure::cancelled
                                                                    : JoinFailure::database_failed,
                {}, db.error().message()};
    restore_kept(e);
    if (kept) append_server_log(root, "[replication] join FAILED: " + join_error_message(e));
    return std::unexpected(std::move(e));
  }
  auto stop_server = [&] {
    (void)stop_mariadb(inst, db->port, db->child, options.stop_wait);
  };
  const std::uint16_t port = db->port;
  // The one way out after the server has started. The order is fixed: emptying the database needs
  // the running server, and moving the old data directory back needs it stopped. `undo_database`
  // must stay false until this join has begun to write, because the undo drops the whole
  // application database.
  auto give_up = [&](JoinError e, bool undo_database) -> std::unexpected<JoinError> {
    // A re-join's new database goes as a whole; a fresh join's is emptied.
    if (undo_database && !kept) {
      // The database as it was: empty, no replication, nothing in the
      // standby's binary log.
      const std::string undo =
          "SET SESSION sql_log_bin=0;\nSTOP SLAVE;\nRESET SLAVE ALL;\nSET GLOBAL gtid_slave_pos='';\n"
          "DROP DATABASE IF EXISTS `" + std::string(kSchemaDatabase) + "`;\nCREATE DATABASE `" +
          std::string(kSchemaDatabase) + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;\nRESET MASTER;\n";
      // A failed undo is only logged; the join's own error remains the one returned.
      if (auto r = local_root_script(*client, inst, port, undo); !r)
        append_server_warning(root, "[replication] WARNING: the database could not be emptied again after a failed "
                                    "join (" + r.error() + ")");
    }
    stop_server();
    put_files_back();
    restore_kept(e);
    append_server_log(root, "[replication] join FAILED: " + join_error_message(e));
    return std::unexpected(std::move(e));
  };

  // Counts the tables in the application database; a server that has just been provisioned for a
  // rejoin is asked too.
  const auto tables = local_root_query(*client, inst, port,
                                  "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" +
                                      std::string(kSchemaDatabase) + "'");
  if (!tables) return give_up({JoinFailure::database_failed, {}, tables.error()}, false);
  // The client prints "0" with a line end, hence the trim. Passing false is vital: with true,
  // give_up would drop the very tables that were found here.
  if (trimmed_line(*tables) != "0") return give_up({JoinFailure::not_empty, {}, {}}, false);

  // Written before the copy starts, since the dump checks the main's certificate against this
  // file.
  if (auto w = platform::replace_file_atomically(ca, file.ca_cert_pem, true); !w)
    return give_up({JoinFailure::not_stored, {}, w.error()}, false);
  std::error_code aec;
  // The path goes to the dump program and into the server's replication settings, and neither has
  // to share this program's working directory, so a relative path could point elsewhere.
  const Path ca_abs = fs::absolute(ca, aec).lexically_normal();

  append_server_log(root, "[replication] joining the main till at " + file.main_address + ":" +
                              std::to_string(file.replication_port) + " (pairing " + std::to_string(file.serial) +
                              "): copying its database");
  auto clone = stream_clone(inst, port, file, ca_abs, *dump_tool, *client, options.start.cancel);
  // From here on failures pass true: part of the copy may be in the database, and a later try
  // would otherwise be turned away as not_empty.
  if (!clone) return give_up(clone.error(), true);

  ChangeMasterRequest cm = link_request(file, ca_abs);
  // Ties replication to the copy: an earlier position would apply changes twice, a later one would
  // skip some.
  cm.gtid_position = clone->gtid_position;
  auto sql = change_master_sql(cm);
  // Wiped once the SQL has been built and before its result is tested; the SQL's own copy is wiped
  // by local_root_script.
  platform::secure_wipe(cm.password);
  if (!sql) return give_up({JoinFailure::replication_failed, {}, sql.error()}, true);
  auto linked = local_root_script(*client, inst, port, std::move(*sql));
  if (!linked) return give_up({JoinFailure::replication_failed, {}, linked.error()}, true);
  // Nothing is recorded until both replication threads run, so a link that does not come up leaves
  // no state file claiming it.
  if (auto running = wait_for_replica(*client, inst, port, options); !running) return give_up(running.error(), true);

  const StandbyState state{file.installation_id, file.serial, file.main_address, file.replication_port, file.account};
  if (auto w = platform::replace_file_atomically(replication_files::standby_state(root), standby_state_text(state),
                                                 true);
      !w)
    return give_up({JoinFailure::not_stored, {}, w.error()}, true);
  // The pairing's key and the main's generation, for the pair beacons.
  const Path pair_file = replication_files::pair_state(root);
  // Kept so that a failure further on can bring back the earlier pairing; it contains a key and is
  // wiped on leaving.
  std::optional<std::string> old_pair = read_text_if_present(pair_file);
  platform::WipeOnExit wipe_old(old_pair);
  // Without an earlier file the new one is removed, so that no pairing is left behind by a join
  // that failed.
  auto put_pair_back = [&] {
    std::error_code rec;
    if (old_pair) (void)platform::replace_file_atomically(pair_file, *old_pair, true);
    else fs::remove(pair_file, rec);
  };
  {
    // The empty last field drops a recorded stand-down: a former main that has joined is an
    // ordinary standby from now on.
    PairState pair{file.pairing, file.pair_key, file.generation, std::nullopt};
    auto w = store_pair_state(root, pair);
    platform::secure_wipe(pair.pair_key);
    if (!w) {
      // The standby state is already on disk here, so it is returned to its earlier text or
      // removed before give_up, which does not know of it.
      std::error_code rec;
      if (state_text) (void)platform::replace_file_atomically(replication_files::standby_state(root), *state_text, true);
      else fs::remove(replication_files::standby_state(root), rec);
      put_pair_back();
      return give_up({JoinFailure::not_stored, {}, w.error()}, true);
    }
  }
  const auto settings_text = read_text_if_present(layout::settings_file(root)).value_or(std::string());
  // Written last because the role is what makes later starts use the standby state: until this
  // succeeds the till keeps its old role. A settings file that could not be read counts as empty,
  // and the new one then has the role alone.
  if (auto w = platform::replace_file_atomically(layout::settings_file(root),
                                                 settings_text_with(settings_text, "role", "standby"), true);
      !w) {
    std::error_code rec;
    if (state_text) (void)platform::replace_file_atomically(replication_files::standby_state(root), *state_text, true);
    else fs::remove(replication_files::standby_state(root), rec);
    put_pair_back();
    return give_up({JoinFailure::not_stored, {}, w.error()}, true);
  }
  append_server_log(root, "[replication] joined the main till at " + file.main_address + ":" +
                              std::to_string(file.replication_port) + " (pairing " + std::to_string(file.serial) +
                              ", from position " + clone->gtid_position + "); this till is its standby");
  // Stopped only after everything is recorded; the next start takes the replication settings from
  // the files just written.
  stop_server();
  JoinDone done{file.main_address, file.replication_port, file.serial, clone->gtid_position, std::nullopt,
                std::nullopt};
  // Tells the caller where the former main's database is kept, and for which till it stood down;
  // both stay empty after a fresh join.
  if (kept) {
    done.kept_data = kept->kept;
    done.stood_down_for = stood_down_for;
  }
  return done;
}

}  // namespace kv
