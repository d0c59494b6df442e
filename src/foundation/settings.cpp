/*
 * Reads an installation's "name = value" file, gives it a database password when it has none, and
 * turns the backup entries into checked numbers. The parsing and text-building functions work on
 * strings alone; read_settings joins them to the disk. read_install_settings stops after that
 * read, while load_install_settings goes on to generate a password, replace the file and read it
 * back before returning anything. The bundle key and the password get fields of their own and are
 * kept out of the general map of values. Buffers that held the file's text are wiped once they
 * have been used.
 */
#include "foundation/settings.h"

#include <mutex>

#include "foundation/server_log.h"
#include "foundation/text_util.h"
#include "foundation/user_folders.h"
#include "platform/os.h"
#include "platform/secure_memory.h"
#include "platform/system.h"

namespace kv {

namespace {
// Dropping '\r' is what lets files with Windows line ends parse. '\n' is not dropped, as the
// parser has already split on it.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A space is not allowed, so "my key = 1" counts as malformed instead of creating a setting nobody
// looks up.
bool valid_key_name(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.'))
      return false;
  }
  return true;
}

// Returns -1 for anything that is not a hex digit; callers must test for it before computing with
// the result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kPasswordAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// 23 characters out of 62 give a little under 137 bits. load_install_settings also compares
// against this length to notice a failed generation.
constexpr std::size_t kPasswordLength = 23;
}  // namespace

// Splits at the first '=', so "a = b=c" gives a the value "b=c". A '#' starts a comment only at
// the beginning of a line; after a value it belongs to the value. Malformed lines are counted and
// skipped, never fatal.
ParsedSettings parse_settings_text(std::string_view text) {
  ParsedSettings out;
  // Left in place, the byte order mark would become part of the first name and make that line
  // malformed.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t line_no = 0;
  // Every bad line is counted, but only the first few numbers are kept, so a file that is not a
  // settings file at all cannot grow the list.
  auto malformed = [&] {
    ++out.malformed_count;
    if (out.first_malformed_lines.size() < kMalformedLinesNamed) out.first_malformed_lines.push_back(line_no);
  };
  while (!text.empty() || line_no == 0) {
    ++line_no;
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    line = trim_ascii(line);
    if (line.empty() || line.front() == '#') {
      if (text.empty()) break;
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      malformed();
    } else {
      std::string_view key = trim_ascii(line.substr(0, eq));
      std::string_view value = trim_ascii(line.substr(eq + 1));
      if (!valid_key_name(key)) {
        malformed();
      } else {
        // A name given twice keeps its last value. A name with nothing after '=' is stored with an
        // empty string.
        out.values[std::string(key)] = std::string(value);
      }
    }
    if (text.empty()) break;
  }
  return out;
}

std::string malformed_settings_message(const ParsedSettings& parsed) {
  if (parsed.malformed_count == 0) return {};
  std::string lines;
  for (std::size_t n : parsed.first_malformed_lines) lines += (lines.empty() ? "" : ", ") + std::to_string(n);
  if (parsed.malformed_count > parsed.first_malformed_lines.size()) lines += ", ...";
  const bool one = parsed.malformed_count == 1;
  return "[settings] kestavion.conf: " + std::to_string(parsed.malformed_count) + (one ? " line is" : " lines are") +
         " not a 'name = value' setting (line" + (one ? " " : "s ") + lines + "); ignored";
}

// Takes exactly 64 digits in either case, with no prefix or spaces; anything else gives no key,
// never a partial one.
std::optional<BundleKey> parse_bundle_key(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  BundleKey key{};
  for (std::size_t i = 0; i < 32; ++i) {
    // Byte i comes from characters 2i and 2i + 1, high digit first: "a7" becomes 10 * 16 + 7 =
    // 167.
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

namespace {
// Digits only, so a sign, a space or an empty text is refused. At most six characters keep v at
// 999999 or below, so the sum cannot overflow before the range is checked; leading zeros count
// towards the six.
std::optional<unsigned> parse_count(std::string_view text, unsigned min, unsigned max) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v < min || v > max) return std::nullopt;
  return v;
}
}  // namespace

// A missing name keeps its default silently; a bad value keeps it too, but adds a line to
// `problems`, which may be null. One bad entry does not affect the others.
BackupSettings backup_settings_from(const std::map<std::string, std::string>& values,
                                    std::vector<std::string>* problems) {
  BackupSettings b;
  auto note = [&](const std::string& text) {
    if (problems) problems->push_back(text);
  };
  if (auto it = values.find("backup_interval_hours"); it != values.end()) {
    if (auto v = parse_count(it->second, 0, 8760))
      b.interval_hours = *v;
    else
      note("[settings] backup_interval_hours in kestavion.conf is not a whole number of hours (0-8760); using 24");
  }
  // One row per count, with a member pointer to the field it sets. The message below reads the
  // default from a fresh BackupSettings, so it stays right if the default changes.
  struct Count {
    const char* name;
    unsigned BackupSettings::*field;
    unsigned max;
  };
  for (const Count& c : {Count{"backup_keep_hours", &BackupSettings::keep_hours, 87600},
                         Count{"backup_keep_daily", &BackupSettings::keep_daily, 10000},
                         Count{"backup_keep_weekly", &BackupSettings::keep_weekly, 10000},
                         Count{"backup_keep_monthly", &BackupSettings::keep_monthly, 10000},
                         Count{"backup_keep_safety_days", &BackupSettings::keep_safety_days, 36500}}) {
    auto it = values.find(c.name);
    if (it == values.end()) continue;
    if (auto v = parse_count(it->second, 0, c.max))
      b.*c.field = *v;
    else
      note("[settings] " + std::string(c.name) + " in kestavion.conf is not a whole number from 0 to " +
           std::to_string(c.max) + "; using " + std::to_string(BackupSettings{}.*c.field));
  }
  // The value is not read; its presence alone brings the note.
  if (values.contains("backup_keep"))
    note("[settings] backup_keep in kestavion.conf is no longer used: backups are kept by age "
         "(backup_keep_hours, backup_keep_daily, backup_keep_weekly, backup_keep_monthly)");
  if (auto it = values.find("backup_dir"); it != values.end() && !it->second.empty()) b.dir = path_from_utf8(it->second);
  return b;
}

// Returns an empty string when the system gives no random bytes, so the caller must check the
// length.
std::string generate_password() {
  // Rejection sampling keeps every character equally likely.
  constexpr std::size_t n = sizeof(kPasswordAlphabet) - 1;  // 62
  // 256 % 62 is 8, so the limit is 248, four full rounds of the alphabet. Using bytes 248 to 255
  // as well would give the first eight letters five chances in 256 instead of four.
  constexpr unsigned limit = 256 - (256 % n);
  std::string pw;  // the only value returned (GCC 12 misreads a move of it)
  while (pw.size() < kPasswordLength) {
    // On average 62 of the 64 bytes pass the limit and 23 are needed, so one round is nearly
    // always enough.
    auto bytes = platform::secure_random_bytes(64);
    if (!bytes) {
      pw.clear();  // no password rather than a weak one
      break;
    }
    for (unsigned char b : *bytes) {
      if (b < limit && pw.size() < kPasswordLength) pw += kPasswordAlphabet[b % n];
    }
  }
  return pw;
}

// Drops each line that sets `key` and appends the new one at the end, so no older duplicate
// remains. Other lines, comments included, are copied byte for byte. The value is written as it is
// and must not contain a line break.
std::string settings_text_with(std::string_view text, std::string_view key, std::string_view value) {
  std::string out;
  if (text.empty()) {
    out = "# Kestavion Server installation settings. Readable by its owner only.\n";
  } else {
    std::string_view rest = text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      // The line keeps its newline, so the copied pieces join up again exactly as they were.
      std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
      rest.remove_prefix(line.size());
      std::string_view t = trim_ascii(line);
      // Without this a first line behind a byte order mark would not match `key`, and the old
      // setting would stay beside the new one.
      if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
      if (auto eq = t.find('='); eq != std::string_view::npos && trim_ascii(t.substr(0, eq)) == key) continue;
      out += line;
    }
    // A last line without a newline would otherwise run into the new setting, as in "a = 1b = 2".
    if (!out.empty() && out.back() != '\n') out += '\n';
  }
  out += key;
  out += " = ";
  out += value;
  out += '\n';
  return out;
}

// The name must stay the one read_settings looks for, or the stored password would never be found
// again.
std::string settings_text_with_password(std::string_view text, std::string_view password) {
  return settings_text_with(text, "db_root_password", password);
}

std::string settings_failure_message(const SettingsFailure& f) {
  switch (f.kind) {
    case SettingsError::unreadable:
      return "Cannot read the installation settings (" + f.file.string() + "): " + f.detail +
             (platform::this_os() == platform::OsFamily::posix
                  ? ". " + posix_access_advice(AccessNeeded::read, f.file)
                  : std::string(". Give the file back its read permission, or run the installer again as "
                                "Administrator."));
    case SettingsError::not_stored:
      // The advice is about the folder, not the file, because replacing a file atomically needs
      // write access to the folder that holds it.
      return "Cannot store the database password in the installation settings (" + f.file.string() + "): " +
             f.detail +
             (platform::this_os() == platform::OsFamily::posix
                  ? ". " + posix_access_advice(AccessNeeded::write, f.file.parent_path())
                  : std::string(". The installer did not grant write access — run the installer again as "
                                "Administrator."));
    case SettingsError::no_random:
      return "Cannot generate the database password: " + f.detail;
  }
  return f.detail;
}

namespace {

struct ReadOutcome {
  InstallSettings settings;
  std::string text;  // the file as read ("" when missing)
  // True only for a non-empty value, so "db_root_password =" counts as having no password.
  bool password_present = false;
};

// A missing file is no error: it reads as empty text and gives default settings. The returned
// `text` may contain the password, so callers wipe it when done.
std::expected<ReadOutcome, SettingsFailure> read_settings(const Path& root, bool log_problems) {
  const Path file = layout::settings_file(root);
  ReadOutcome r;
  std::error_code ec;
  // Does not follow links, so a link to nowhere counts as present and ends in a read error, not in
  // a newly generated password. A failed status call is not not_found either, and the read then
  // reports the reason.
  const auto st = std::filesystem::symlink_status(file, ec);
  if (st.type() != std::filesystem::file_type::not_found) {
    auto text = platform::read_file(file);
    if (!text) return std::unexpected(SettingsFailure{SettingsError::unreadable, file, text.error()});
    r.text = std::move(*text);
  }
  ParsedSettings parsed = parse_settings_text(r.text);
  if (log_problems) {
    if (auto m = malformed_settings_message(parsed); !m.empty()) append_server_warning(root, m);
  }
  // Taken by non-const reference, so that values can be wiped or moved out in place.
  for (auto& [name, value] : parsed.values) {
    if (name == "bundle_key") {
      // A malformed key leaves the field empty and the read still succeeds; the warning does not
      // repeat the value.
      r.settings.bundle_key = parse_bundle_key(value);
      if (!r.settings.bundle_key && log_problems)
        append_server_warning(root, "[settings] bundle_key in kestavion.conf is not 64 hex digits; ignored");
      platform::secure_wipe(value);
    } else if (name == "db_root_password") {
      // Must come before the move on the next line, which may leave `value` empty.
      r.password_present = !value.empty();
      r.settings.db_root_password = std::move(value);
    } else {
      r.settings.values.emplace(name, std::move(value));
    }
  }
  return r;
}

}  // namespace

// Never generates or stores anything: with no password in the file, the call succeeds and the
// password stays empty.
std::expected<InstallSettings, SettingsFailure> read_install_settings(const Path& install_root) {
  auto r = read_settings(install_root, true);
  if (!r) return std::unexpected(r.error());
  platform::secure_wipe(r->text);
  return std::move(r->settings);
}

std::expected<InstallSettings, SettingsFailure> load_install_settings(const Path& install_root) {
  // One generator at a time, so two threads never write two passwords.
  static std::mutex mutex;
  std::lock_guard lock(mutex);

  // Read under the lock, so a thread that waited finds the password the first one stored and
  // returns it below.
  auto r = read_settings(install_root, true);
  if (!r) return std::unexpected(r.error());
  if (r->password_present) {
    platform::secure_wipe(r->text);
    return std::move(r->settings);
  }
  const Path file = layout::settings_file(install_root);
  std::string password = generate_password();
  // Nothing has been written yet, so a failure here leaves the file as it was.
  if (password.size() != kPasswordLength)
    return std::unexpected(SettingsFailure{SettingsError::no_random, file, "the system gave no random bytes"});
  // Built from the text as read, so the other settings survive; this has to happen before that
  // text is wiped.
  std::string text = settings_text_with_password(r->text, password);
  platform::secure_wipe(r->text);
  auto stored = platform::replace_file_atomically(file, text, true);
  platform::secure_wipe(text);
  if (!stored) {
    platform::secure_wipe(password);
    return std::unexpected(SettingsFailure{SettingsError::not_stored, file, stored.error()});
  }
  // Handed out only as it reads back from the disk.
  auto back = read_settings(install_root, false);
  // Guards against handing out a password that the next start would not find. `back` is tested
  // first because its settings exist only on success.
  if (!back || back->settings.db_root_password != password) {
    platform::secure_wipe(password);
    return std::unexpected(SettingsFailure{SettingsError::not_stored, file,
                                           back ? "the stored password did not read back" : back.error().detail});
  }
  platform::secure_wipe(password);
  platform::secure_wipe(back->text);
  // Logged only once the read-back has matched, and without the password itself.
  append_server_log(install_root, "[settings] generated a new database password in kestavion.conf");
  return std::move(back->settings);
}

}  // namespace kv
