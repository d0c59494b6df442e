// kvpk-pack: encrypts an application tree into an App bundle.
//
//   kvpk-pack (--dir FOLDER | --tar FILE) --out BUNDLE [--key-file FILE]
//
// The key (64 hex digits) is read from --key-file, or else from the
// environment variable KVPK_KEY_HEX; it is never taken from the command line,
// where other users of the machine could read it. A key file may also be an
// installation's kestavion.conf (its bundle_key line is used).
//
// --dir packs the folder's directories and regular files (names relative to
// it, so it should hold app/ and vendor/); --tar takes an existing POSIX tar
// archive as the payload unchanged.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "appserver/bundle_format.h"
#include "platform/secure_memory.h"
#include "platform/system.h"
#include "platform/tar_write.h"

namespace {

// Returns the exit status as well as printing, so main can end with "return usage(...)". Status 2
// marks bad arguments or a bad key; failures after that point return 1.
int usage(const char* why) {
  std::fprintf(stderr,
               "kvpk-pack: %s\n"
               "usage: kvpk-pack (--dir FOLDER | --tar FILE) --out BUNDLE [--key-file FILE]\n"
               "       the key (64 hex digits) comes from --key-file or KVPK_KEY_HEX\n",
               why);
  return 2;
}

// Yields 0 to 15, or -1 for any other character, so callers test for a negative result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The result is a view into the caller's characters, so it must not outlive them. All-blank input
// gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<kv::BundleKey> parse_key(std::string_view hex) {
  hex = trim(hex);
  // The exact length is checked before any indexing, so a short key is rejected rather than padded
  // and a long one rather than cut.
  if (hex.size() != 64) return std::nullopt;
  kv::BundleKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit of a pair is the high half: "aF" gives 10 * 16 + 15 = 175.
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

// A bare hex key, or the value of a "bundle_key = ..." line.
std::optional<kv::BundleKey> key_from_text(std::string_view text) {
  // The whole text is tried first; since parse_key trims, a bare key followed by a newline is
  // accepted here.
  if (auto k = parse_key(text)) return k;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // The last line may lack a newline; emptying the view then is what ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.starts_with("bundle_key")) continue;
    line.remove_prefix(std::string_view("bundle_key").size());
    line = trim(line);
    // Demanding '=' right after the name and blanks rejects longer names: "bundle_key_old = x"
    // leaves "_old = x" and is skipped.
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    // The first matching line decides, even when its value is malformed; later lines are not
    // tried.
    return parse_key(line);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> dir, tar, out, key_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Advances i past the consumed value so the loop does not see it as a flag. A flag with
    // nothing after it returns false and ends in the usage error below. A repeated flag overwrites
    // the earlier value.
    auto value = [&](std::optional<std::string>& slot) {
      if (i + 1 >= argc) return false;
      slot = argv[++i];
      return true;
    };
    bool ok = false;
    if (a == "--dir") ok = value(dir);
    else if (a == "--tar") ok = value(tar);
    else if (a == "--out") ok = value(out);
    else if (a == "--key-file") ok = value(key_file);
    else if (a == "--key" || a.starts_with("--key=")) return usage("the key is never taken from the command line");
    if (!ok) return usage(("unexpected argument: " + std::string(a)).c_str());
  }
  // Equal flags mean both or neither was given, so one comparison rejects both cases.
  if (dir.has_value() == tar.has_value()) return usage("give exactly one of --dir and --tar");
  if (!out) return usage("--out is required");

  std::optional<kv::BundleKey> key;
  // A key file takes precedence: once named, the environment is not consulted, even if the file
  // holds no valid key.
  if (key_file) {
    auto text = kv::platform::read_file(*key_file);
    if (!text) return usage(("cannot read key file: " + text.error()).c_str());
    key = key_from_text(*text);
    kv::platform::secure_wipe(*text);
  } else if (auto env = kv::platform::env_raw("KVPK_KEY_HEX")) {
    // Only bare hex is accepted here; the "bundle_key = ..." form works in key files alone.
    key = parse_key(*env);
    kv::platform::secure_wipe(*env);
  } else {
    return usage("no key: use --key-file or KVPK_KEY_HEX");
  }
  if (!key) return usage("the key must be 64 hexadecimal digits");

  kv::platform::SecureBytes payload;
  std::size_t files = 0;
  if (dir) {
    auto packed = kv::platform::pack_directory(*dir);
    if (!packed) {
      std::fprintf(stderr, "kvpk-pack: %s\n", packed.error().c_str());
      return 1;
    }
    // assign copies the archive, so the plaintext exists twice until the source buffer is wiped on
    // the next line.
    payload.assign(packed->archive.begin(), packed->archive.end());
    kv::platform::secure_wipe(packed->archive.data(), packed->archive.size());
    files = packed->files;
    // Skipped entries only cause a notice; packing continues and can still exit with 0.
    if (packed->skipped > 0) {
      std::fprintf(stderr, "kvpk-pack: left out %zu entries that are neither folders nor regular files\n",
                   packed->skipped);
    }
  } else {
    auto bytes = kv::platform::read_file(*tar);
    if (!bytes) {
      std::fprintf(stderr, "kvpk-pack: %s\n", bytes.error().c_str());
      return 1;
    }
    payload.assign(bytes->begin(), bytes->end());
    kv::platform::secure_wipe(*bytes);
  }

  auto nonce_bytes = kv::platform::secure_random_bytes(kv::kBundleNonceSize);
  // The size is checked as well as success because the copy loop below indexes nonce.size()
  // elements.
  if (!nonce_bytes || nonce_bytes->size() != kv::kBundleNonceSize) {
    std::fprintf(stderr, "kvpk-pack: no random nonce available\n");
    return 1;
  }
  std::array<std::uint8_t, kv::kBundleNonceSize> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>((*nonce_bytes)[i]);

  auto bundle = kv::seal_bundle(*key, nonce, payload);
  // Wiped before the result is tested, so the key is cleared whether sealing succeeded or failed.
  kv::platform::secure_wipe(key->data(), key->size());
  if (!bundle) {
    std::fprintf(stderr, "kvpk-pack: %s\n", bundle.error().c_str());
    return 1;
  }
  // A view over the bundle's own storage with an explicit length, so zero bytes in the ciphertext
  // do not cut the output short.
  const std::string_view bytes(reinterpret_cast<const char*>(bundle->data()), bundle->size());
  if (auto w = kv::platform::write_file(*out, bytes); !w) {
    std::fprintf(stderr, "kvpk-pack: %s\n", w.error().c_str());
    return 1;
  }
  // The file count is known only when a folder was packed; a supplied tar is not examined for
  // entries.
  if (dir) {
    std::printf("%s: %zu files, %zu bytes\n", out->c_str(), files, bundle->size());
  } else {
    std::printf("%s: %zu bytes\n", out->c_str(), bundle->size());
  }
  return 0;
}
