/*
 * Writes, reads and checks the text a main till hands to its standby. One function builds the
 * signed body, and both the writer and the reader use it: the reader takes the text apart,
 * validates the fields, then builds the body again and compares it byte for byte.
 * read_pairing_text only extracts the signature; pairing_file_check passes it to the caller's
 * verifier and then compares the serial. Each refusal travels as a PairingProblem, which
 * pairing_refusal_message turns into words for the user.
 */
#include "database/pairing_file.h"

#include <map>
#include <vector>

#include "platform/net.h"
#include "foundation/text_util.h"

namespace kv {

namespace {

constexpr std::string_view kCertBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kCertEnd = "-----END CERTIFICATE-----";
constexpr std::string_view kSignaturePrefix = "signature = ";

// Letters and digits only, 16 to 64 of them, so a password cannot bring a quote, a blank or a line
// break into the text it is placed in.
bool plain_password(std::string_view s) {
  if (s.size() < 16 || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Looks at the length and the alphabet only; nothing is decoded here.
bool base64_line(std::string_view s) {
  if (s.empty() || s.size() > 76) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
          c == '='))
      return false;
  return true;
}

// A newline ends a line and does not start another: "a\nb\n" gives two lines, "a\n\nb" gives
// three. The views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::unexpected<PairingProblem> refuse(PairingRefusal r, unsigned version = 0) {
  return std::unexpected(PairingProblem{r, version});
}

}  // namespace

bool is_installation_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_plain_ipv4(std::string_view text) { return platform::parse_ipv4(text).has_value(); }

namespace {
// The largest 64-bit number, 18446744073709551615, has 20 digits. The length test therefore also
// stops long runs of leading zeros, and the limit given to plain_decimal covers 20-digit numbers
// above that value.
bool is_numbered_name(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  const std::string_view digits = text.substr(prefix.size());
  return digits.size() <= 20 && plain_decimal(digits, UINT64_MAX).has_value();
}
}  // namespace

bool is_replication_account_name(std::string_view text) { return is_numbered_name(text, "kv_standby_"); }
bool is_clone_account_name(std::string_view text) { return is_numbered_name(text, "kv_clone_"); }
bool is_pair_key_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string hex_of(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are taken as unsigned: a negative char would index before the table. The byte 0xAF
  // gives "af".
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Accepts what hex_of writes, so upper-case digits are refused: "0a" gives one byte of value 10,
// "0A" gives nullopt. Empty input gives an empty string, which the signature check in
// read_pairing_text has to refuse by itself.
std::optional<std::string> bytes_of_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// The order, the names and the blanks here are part of what is signed. Changing any of them makes
// files written earlier fail the byte comparison in read_pairing_text.
std::string pairing_body_text(const PairingFile& f) {
  std::string text = std::string(kPairingMagic) + " " + std::to_string(kPairingVersion) + "\n";
  text += "installation_id = " + f.installation_id + "\n";
  text += "pairing = " + f.pairing + "\n";
  text += "generation = " + std::to_string(f.generation) + "\n";
  text += "serial = " + std::to_string(f.serial) + "\n";
  text += "main_address = " + f.main_address + "\n";
  text += "replication_port = " + std::to_string(f.replication_port) + "\n";
  text += "account = " + f.account + "\n";
  text += "password = " + f.password + "\n";
  text += "clone_account = " + f.clone_account + "\n";
  text += "clone_password = " + f.clone_password + "\n";
  text += "pair_key = " + f.pair_key + "\n";
  text += f.ca_cert_pem;
  // Without a final newline the signature line would be joined to the certificate's last line.
  if (!text.ends_with('\n')) text += '\n';
  return text;
}

std::string pairing_file_text(const PairingFile& file, std::string_view signature) {
  return pairing_body_text(file) + std::string(kSignaturePrefix) + hex_of(signature) + "\n";
}

std::expected<ReadPairing, PairingProblem> read_pairing_text(std::string_view text) {
  // The size is tested before the text is split, which bounds the work done on a file picked by
  // mistake.
  if (text.size() > kMaxPairingFileBytes) return refuse(PairingRefusal::too_large);
  const std::string magic = std::string(kPairingMagic) + " ";
  if (!text.starts_with(magic)) return refuse(PairingRefusal::foreign);
  const std::vector<std::string_view> lines = lines_of(text);
  // lines[0] exists and is at least as long as the magic, since the text starts with it and the
  // magic has no newline.
  const std::string_view version_text = lines[0].substr(magic.size());
  const auto version = plain_decimal(version_text, 1000000);
  if (!version) return refuse(PairingRefusal::foreign);
  // Judged before the rest of the format, so that a file of version 1, which lacks later fields,
  // is reported as another version and not as altered.
  if (*version != kPairingVersion) return refuse(PairingRefusal::unsupported_version, static_cast<unsigned>(*version));
  if (!text.ends_with('\n')) return refuse(PairingRefusal::tampered);

  ReadPairing r;
  std::map<std::string_view, std::string_view> fields;
  std::size_t i = 1;
  for (; i < lines.size() && lines[i] != kCertBegin; ++i) {
    // Only the first " = " divides the line: "a = b = c" has the name "a" and the value "b = c".
    const auto eq = lines[i].find(" = ");
    if (eq == std::string_view::npos) return refuse(PairingRefusal::tampered);
    // emplace does not replace an entry, so a repeated name shows up as a failed insertion and
    // refuses the file.
    if (!fields.emplace(lines[i].substr(0, eq), lines[i].substr(eq + 3)).second) return refuse(PairingRefusal::tampered);
  }
  // The loop ran out of lines without meeting the certificate's first line.
  if (i == lines.size()) return refuse(PairingRefusal::tampered);
  std::string cert(kCertBegin);
  cert += '\n';
  // Starts after the BEGIN line, which `cert` already holds. The certificate is rebuilt with "\n"
  // endings, as the body comparison below needs it.
  for (++i; i < lines.size() && lines[i] != kCertEnd; ++i) {
    if (!base64_line(lines[i])) return refuse(PairingRefusal::tampered);
    cert += lines[i];
    cert += '\n';
  }
  if (i == lines.size()) return refuse(PairingRefusal::tampered);
  cert += kCertEnd;
  cert += '\n';
  // The signature line, and nothing after it.
  if (i + 2 != lines.size() || !lines[i + 1].starts_with(kSignaturePrefix)) return refuse(PairingRefusal::tampered);
  const auto sig = bytes_of_hex(lines[i + 1].substr(kSignaturePrefix.size()));
  if (!sig || sig->empty()) return refuse(PairingRefusal::tampered);

  const char* const names[] = {"installation_id", "pairing",        "generation", "serial",
                               "main_address",    "replication_port", "account",  "password",
                               "clone_account",   "clone_password",   "pair_key"};
  // The right count together with the presence of each name leaves no room for an unknown field.
  if (fields.size() != std::size(names)) return refuse(PairingRefusal::tampered);
  for (const char* n : names)
    if (!fields.contains(n)) return refuse(PairingRefusal::tampered);
  PairingFile& f = r.file;
  f.installation_id = fields["installation_id"];
  f.pairing = fields["pairing"];
  const auto generation = plain_decimal(fields["generation"], UINT64_MAX);
  const auto serial = plain_decimal(fields["serial"], UINT64_MAX);
  f.main_address = fields["main_address"];
  const auto port = plain_decimal(fields["replication_port"], 65535);
  f.account = fields["account"];
  f.password = fields["password"];
  f.clone_account = fields["clone_account"];
  f.clone_password = fields["clone_password"];
  f.pair_key = fields["pair_key"];
  // The optionals are tested before they are read, and the port is known to lie in 1 to 65535
  // before it is narrowed to 16 bits below.
  if (!is_installation_id(f.installation_id) || !is_installation_id(f.pairing) || !generation || *generation == 0 ||
      !is_pair_key_hex(f.pair_key) || !serial || *serial == 0 || !is_plain_ipv4(f.main_address) || !port ||
      *port == 0 || !is_replication_account_name(f.account) || !plain_password(f.password) ||
      !is_clone_account_name(f.clone_account) || !plain_password(f.clone_password))
    return refuse(PairingRefusal::tampered);
  f.serial = *serial;
  f.generation = *generation;
  f.replication_port = static_cast<std::uint16_t>(*port);
  f.ca_cert_pem = std::move(cert);
  r.signature = std::move(*sig);
  // Cuts off the signature line and its newline: for "signature = ab", 14 characters, the last 15
  // bytes go. The final newline was required above for this count. The comparison that follows
  // also catches fields that are valid but stand in another order.
  r.body = std::string(text.substr(0, text.size() - lines[i + 1].size() - 1));
  // The body must be exactly what this program signs: no stray blanks.
  if (r.body != pairing_body_text(f)) return refuse(PairingRefusal::tampered);
  return r;
}

std::expected<PairingFile, PairingProblem> pairing_file_check(std::string_view text, const SignatureCheck& verify,
                                                              std::optional<std::uint64_t> last_joined_serial) {
  auto read = read_pairing_text(text);
  if (!read) return std::unexpected(read.error());
  // An empty `verify` refuses the file, so a caller cannot skip the signature by leaving it out.
  // The serial is looked at only after the signature holds.
  if (!verify || !verify(read->file.ca_cert_pem, read->body, read->signature)) return refuse(PairingRefusal::tampered);
  // Equal serials pass, so the same file can be used to join again: after serial 5, a file with 4
  // is outdated while 5 and 6 are accepted.
  if (last_joined_serial && read->file.serial < *last_joined_serial) return refuse(PairingRefusal::outdated);
  return std::move(read->file);
}

std::string pairing_refusal_message(const PairingProblem& p) {
  constexpr const char* kNothing = " Nothing was changed.";
  switch (p.refusal) {
    case PairingRefusal::too_large:
    case PairingRefusal::foreign:
      return std::string("This is not a Kestavion pairing file.") + kNothing +
             " Make one on the main till with --pair-standby and use that file.";
    case PairingRefusal::unsupported_version:
      // With version 2 read here, 0 and 1 count as older; 3 and above get the message below, which
      // names both numbers.
      if (p.version < kPairingVersion)
        return std::string("This pairing file was made by an older Kestavion.") + kNothing +
               " Update Kestavion on the main till if it is older than this one, then make a new pairing file there "
               "with --pair-standby.";
      return "This pairing file is of another version (" + std::to_string(p.version) +
             ") than this Kestavion reads (" + std::to_string(kPairingVersion) + ")." + kNothing +
             " Install the same Kestavion version on both tills, then make a new pairing file on the main till.";
    case PairingRefusal::tampered:
      return std::string("This pairing file has been altered or damaged (its signature does not match).") + kNothing +
             " Make a new one on the main till with --pair-standby and copy it unchanged.";
    case PairingRefusal::outdated:
      return std::string("This pairing file is outdated: the main till has been paired again since it was made.") +
             kNothing + " Make a new one on the main till with --pair-standby.";
  }
  // Reached only with a value outside the enumeration, since each enumerator returns above.
  return "This pairing file cannot be used." + std::string(kNothing);
}

}  // namespace kv
