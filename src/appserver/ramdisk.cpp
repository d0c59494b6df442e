/*
 * Finds the ImDisk tool, attaches a 256 MB memory disk to a free letter, waits until it accepts a
 * file and then hides the letter through Explorer's NoDrives policy. Commands and drive checks go
 * through the interfaces in the context, while argument lists, parsing and texts are separate
 * functions that change nothing on the system. A successful mount hands back the tool, the letter
 * and the previous policy mask, which release needs to undo both steps.
 */
#include "appserver/ramdisk.h"

#include <cstdio>

#include "foundation/text_util.h"
#include "platform/system.h"

namespace kv {

namespace {

std::string drive_spec(char letter) { return std::string{letter, ':'}; }
// The backslash matters: on Windows a letter and colon alone mean the current folder on that
// drive, not its root.
Path drive_root(char letter) { return Path(std::string{letter, ':', '\\'}); }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<RunOutput, std::string> HiddenCommandRunner::run(const Path& program,
                                                               const std::vector<std::string>& args) {
  return run_hidden(program, args);
}

bool FileSystemDriveAccess::file_present(const Path& p) { return platform::path_present(p); }

bool FileSystemDriveAccess::drive_in_use(char letter) {
  return drive_letter_taken(platform::logical_drives(), letter,
                            [&] { return platform::path_present(drive_root(letter)); });
}

bool FileSystemDriveAccess::write_probe(char letter) {
  const Path root = drive_root(letter);
  return platform::path_present(root) && platform::write_file(root / kRamDiskProbeFile, "ok").has_value();
}

void FileSystemDriveAccess::remove_probe(char letter) {
  std::error_code ec;
  std::filesystem::remove(drive_root(letter) / kRamDiskProbeFile, ec);
}

std::vector<Path> imdisk_candidates(const std::optional<std::string>& path_env) {
  std::vector<Path> out = {Path("C:\\Windows\\System32\\imdisk.exe"), Path("C:\\Program Files\\ImDisk\\imdisk.exe"),
                           Path("C:\\Program Files (x86)\\ImDisk\\imdisk.exe")};
  if (!path_env) return out;
  std::string_view rest = *path_env;
  for (;;) {
    const auto semi = rest.find(';');
    const std::string_view entry = rest.substr(0, semi);
    // An empty entry yields the bare program name, so C:\a;;C:\b adds three candidates, after the
    // fixed places that are tried first.
    out.push_back(entry.empty() ? Path("imdisk.exe") : path_from_utf8(entry) / "imdisk.exe");
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return out;
}

// The text after -p goes to the format command: NTFS, quick, and /y so that it does not wait for
// an answer nobody can give in a hidden run.
std::vector<std::string> imdisk_attach_args(char letter) {
  return {"-a", "-t", "vm", "-s", "256M", "-m", drive_spec(letter), "-p", "/fs:NTFS /q /y"};
}

std::vector<std::string> imdisk_detach_args(char letter) { return {"-D", "-m", drive_spec(letter)}; }

std::vector<std::string> nodrives_query_args() {
  return {"query", std::string(kExplorerPolicyKey), "/v", "NoDrives"};
}

std::vector<std::string> nodrives_add_args(std::uint32_t mask) {
  return {"add", std::string(kExplorerPolicyKey), "/v", "NoDrives", "/t", "REG_DWORD", "/d", nodrives_mask_text(mask),
          "/f"};
}

std::string nodrives_mask_text(std::uint32_t mask) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(mask));
  return buf;
}

std::optional<std::uint32_t> parse_nodrives_word(std::string_view word) {
  while (word.starts_with("0x")) word.remove_prefix(2);
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : word) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(d);
    // Tested after each digit, so the 64-bit value cannot overflow however long the word is:
    // 0x100000000 is refused at its ninth digit.
    if (value > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Takes the last word of the NoDrives line, so a line ending in REG_DWORD 0x1000 gives 4096. A
// line whose word does not parse is passed over, and 0 means no drive is hidden.
std::uint32_t nodrives_from_query(std::string_view output) {
  const std::string text = utf8_lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && is_ascii_space(line.front())) line.remove_prefix(1);
    if (!line.starts_with("NoDrives")) continue;
    while (!line.empty() && is_ascii_space(line.back())) line.remove_suffix(1);
    std::size_t start = line.size();
    while (start > 0 && !is_ascii_space(line[start - 1])) --start;
    if (auto mask = parse_nodrives_word(line.substr(start))) return *mask;
  }
  return 0;
}

bool drive_letter_taken(std::uint32_t logical_drives, char letter, const std::function<bool()>& root_readable) {
  if ((logical_drives & drive_bit(letter)) != 0) return true;
  return root_readable();
}

// Expects a capital letter: A is bit 0, M bit 12 (0x1000), Z bit 25.
std::uint32_t drive_bit(char letter) { return std::uint32_t{1} << static_cast<unsigned>(letter - 'A'); }

std::string imdisk_attach_failure_text(ExitCode code, std::string_view err, std::string_view out) {
  const std::string e = utf8_lossy(err), o = utf8_lossy(out);
  // The signed cast shows an exit code of 0xffffffff as -1.
  return "imdisk attach failed: status=Some(" + std::to_string(static_cast<std::int32_t>(code)) +
         ") stderr=" + std::string(trim_unicode_space(e)) + " stdout=" + std::string(trim_unicode_space(o));
}

std::string ramdisk_not_writable_text(char letter) {
  return "RAM disk " + drive_spec(letter) + " mounted but filesystem was not writable in time";
}

RamDiskMountOutcome mount_ram_disk(ImDiskContext& ctx) {
  std::optional<Path> tool;
  for (const Path& candidate : imdisk_candidates(ctx.path_env)) {
    if (ctx.drives.file_present(candidate)) {
      tool = candidate;
      break;
    }
  }
  // Only a missing tool gives this outcome; each later problem is a RamDiskFailed with its text.
  if (!tool) return RamDiskNotAvailable{};

  std::optional<char> letter;
  for (char l = 'M'; l <= 'Z'; ++l) {
    if (!ctx.drives.drive_in_use(l)) {
      letter = l;
      break;
    }
  }
  if (!letter) return RamDiskFailed{std::string(kNoFreeLetterText)};

  auto attach = ctx.runner.run(*tool, imdisk_attach_args(*letter));
  if (!attach) return RamDiskFailed{"imdisk attach failed to launch: " + attach.error()};
  if (attach->exit_code != 0) {
    return RamDiskFailed{imdisk_attach_failure_text(attach->exit_code, attach->err, attach->out)};
  }

  const auto started = platform::mono_now();
  bool writable = false;
  // A successful attach does not prove that files can be written yet, hence the repeated probe.
  // The budget is tested before each try, so a slow one can overrun it.
  while (platform::mono_now() - started < ctx.timings.probe_budget) {
    if (ctx.drives.write_probe(*letter)) {
      writable = true;
      break;
    }
    platform::sleep_for(ctx.timings.probe_pause);
  }
  // The disk is detached before giving up, or it would keep its memory and letter.
  if (!writable) {
    (void)ctx.runner.run(*tool, imdisk_detach_args(*letter));
    return RamDiskFailed{ramdisk_not_writable_text(*letter)};
  }
  ctx.drives.remove_probe(*letter);

  // Stays 0 when the query fails, as it does while the value does not exist.
  std::uint32_t previous = 0;
  if (auto query = ctx.runner.run(Path("reg"), nodrives_query_args()); query && query->exit_code == 0) {
    previous = nodrives_from_query(query->out);
  }
  // Keeps drives that were already hidden: 0x4 for C with M added gives 0x1004.
  set_nodrives_mask(ctx.runner, previous | drive_bit(*letter));

  return RamDiskAttached{*letter, RamDiskAttachment{*tool, *letter, previous, true}};
}

RamDiskMountOutcome mount_ram_disk() {
  HiddenCommandRunner runner;
  FileSystemDriveAccess drives;
  ImDiskContext ctx{runner, drives, platform::env_text("PATH")};
  return mount_ram_disk(ctx);
}

void set_nodrives_mask(CommandRunner& runner, std::uint32_t mask) {
  (void)runner.run(Path("reg"), nodrives_add_args(mask));
}

// Runs nothing, so the disk stays attached and its letter hidden.
void retain(const RamDiskAttachment&) {}

// Undoes the mount in reverse: the old mask is written back, then the disk is detached. Both
// results are ignored, so a failed restore does not stop the detach.
void release(CommandRunner& runner, const RamDiskAttachment& attachment) {
  if (attachment.restore_on_release) set_nodrives_mask(runner, attachment.previous_mask);
  (void)runner.run(attachment.tool, imdisk_detach_args(attachment.letter));
}

}  // namespace kv
