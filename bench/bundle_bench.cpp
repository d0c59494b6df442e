// Decrypts and unpacks one bundle into a folder, as the program does at start:
//   kv-bundle-bench BUNDLE TARGET KEYFILE
// Prints the file count and the elapsed milliseconds.
#include <chrono>
#include <cstdio>
#include <string>

#include "appserver/bundle.h"
#include "foundation/settings.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kv-bundle-bench BUNDLE TARGET KEYFILE\n");
    return 2;
  }
  auto key_text = kv::platform::read_file(argv[3]);
  if (!key_text) return 2;
  std::string hex = *key_text;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  auto key = kv::parse_bundle_key(hex);
  if (!key) {
    std::fprintf(stderr, "bad key\n");
    return 2;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto r = kv::decrypt_bundle(argv[1], argv[2], key);
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!r) {
    std::fprintf(stderr, "%s\n", kv::bundle_error_text(r.error()).c_str());
    return 1;
  }
  std::printf("%zu %.1f\n", r->files, ms);
  return 0;
}
