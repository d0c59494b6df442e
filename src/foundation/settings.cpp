#include "foundation/settings.h"

#include <mutex>

#include "foundation/server_log.h"
#include "foundation/text_util.h"
#include "platform/system.h"

namespace kv {

namespace {
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool valid_key_name(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.'))
      return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kPasswordAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kPasswordLength = 23;
}  // namespace

ParsedSettings parse_settings_text(std::string_view text) {
  ParsedSettings out;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  int line_no = 0;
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
      out.malformed_lines.push_back(line_no);
    } else {
      std::string_view key = trim_ascii(line.substr(0, eq));
      std::string_view value = trim_ascii(line.substr(eq + 1));
      if (!valid_key_name(key)) {
        out.malformed_lines.push_back(line_no);
      } else {
        out.values[std::string(key)] = std::string(value);
      }
    }
    if (text.empty()) break;
  }
  return out;
}

std::optional<BundleKey> parse_bundle_key(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  BundleKey key{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

namespace {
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
  if (auto it = values.find("backup_keep"); it != values.end()) {
    if (auto v = parse_count(it->second, 1, 10000))
      b.keep = *v;
    else
      note("[settings] backup_keep in kestavion.conf is not a whole number from 1 to 10000; using 14");
  }
  if (auto it = values.find("backup_dir"); it != values.end() && !it->second.empty()) b.dir = Path(it->second);
  return b;
}

std::string generate_password() {
  // Rejection sampling keeps every character equally likely.
  constexpr std::size_t n = sizeof(kPasswordAlphabet) - 1;  // 62
  constexpr unsigned limit = 256 - (256 % n);
  std::string pw;
  while (pw.size() < kPasswordLength) {
    auto bytes = platform::secure_random_bytes(64);
    if (!bytes) break;
    for (unsigned char b : *bytes) {
      if (b < limit && pw.size() < kPasswordLength) pw += kPasswordAlphabet[b % n];
    }
  }
  return pw;
}

InstallSettings load_install_settings(const Path& install_root) {
  // One generator at a time, so two threads never write two passwords.
  static std::mutex mutex;
  std::lock_guard lock(mutex);

  InstallSettings s;
  const Path file = layout::settings_file(install_root);
  auto text = platform::read_file(file);
  ParsedSettings parsed;
  if (text) {
    parsed = parse_settings_text(*text);
    for (int line : parsed.malformed_lines)
      append_server_log(install_root, "[settings] kestavion.conf line " + std::to_string(line) +
                                          " is not a 'name = value' setting; ignored");
  }
  if (auto it = parsed.values.find("bundle_key"); it != parsed.values.end()) {
    s.bundle_key = parse_bundle_key(it->second);
    if (!s.bundle_key)
      append_server_log(install_root, "[settings] bundle_key in kestavion.conf is not 64 hex digits; ignored");
  }
  std::vector<std::string> problems;
  s.backup = backup_settings_from(parsed.values, &problems);
  for (const auto& p : problems) append_server_log(install_root, p);
  auto pw = parsed.values.find("db_root_password");
  if (pw != parsed.values.end() && !pw->second.empty()) {
    s.db_root_password = pw->second;
    return s;
  }
  if (pw != parsed.values.end())
    append_server_log(install_root, "[settings] db_root_password in kestavion.conf is empty; generating one");

  s.db_root_password = generate_password();
  if (s.db_root_password.size() != kPasswordLength) {
    append_server_log(install_root, "[settings] could not generate a database password");
    return s;
  }
  // Keep every other line of the file as it was; drop an empty password line.
  std::string out;
  if (text) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
      rest.remove_prefix(line.size());
      std::string_view t = trim_ascii(line);
      if (t.starts_with("db_root_password")) {
        auto eq = t.find('=');
        if (eq != std::string_view::npos && trim_ascii(t.substr(0, eq)) == "db_root_password") continue;
      }
      out += line;
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
  } else {
    out = "# Kestavion Server installation settings. Readable by its owner only.\n";
  }
  out += "db_root_password = " + s.db_root_password + "\n";
  if (auto w = platform::write_private_file(file, out); !w)
    append_server_log(install_root, "[settings] could not store the database password in kestavion.conf");
  else
    append_server_log(install_root, "[settings] generated a new database password in kestavion.conf");
  return s;
}

std::string root_password(const Path& install_root) { return load_install_settings(install_root).db_root_password; }

}  // namespace kv
