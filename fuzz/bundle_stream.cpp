// An App bundle read as the program reads it: streamed from a file in small
// chunks, in two passes. Any bytes as the file, and any payload sealed.
//
// Properties: a file the envelope check refuses fails the same way; nothing
// reaches the consumer of a bundle that does not authenticate; a sealed
// payload comes back whole and one changed byte fails it.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "appserver/bundle_stream.h"
#include "fuzz_util.h"

using namespace kv;

namespace {

BundleKey fixed_key() {
  BundleKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x17 + 3 * i);
  return k;
}

const Path& scratch_file() {
  static const Path p = [] {
    const char* dir = std::getenv("TMPDIR");
    return Path(dir && *dir ? dir : "/tmp") / ("kv-fuzz-bundle-" + std::to_string(::getpid()) + ".kvpk");
  }();
  return p;
}

void write_file(std::span<const std::uint8_t> bytes) {
  std::FILE* f = std::fopen(scratch_file().c_str(), "wb");
  KVF_CHECK(f != nullptr);
  KVF_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() || bytes.empty());
  KVF_CHECK(std::fclose(f) == 0);
}

struct Streamed {
  bool ok = false;
  BundleErrorKind kind = BundleErrorKind::decryption;
  std::vector<std::uint8_t> plain;
};

Streamed stream(std::span<const std::uint8_t> file, std::size_t chunk) {
  write_file(file);
  Streamed out;
  auto s = BundleStream::open(scratch_file(), chunk);
  if (!s) {
    out.kind = s.error().kind;
    return out;
  }
  const BundleKey key = fixed_key();
  if (auto a = s->authenticate(key); !a) {
    out.kind = a.error().kind;
    return out;
  }
  auto d = s->decrypt(key, [&](std::span<const std::uint8_t> bytes) {
    out.plain.insert(out.plain.end(), bytes.begin(), bytes.end());
    return true;
  });
  out.ok = d.has_value();
  if (!d) out.kind = d.error().kind;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const BundleKey key = fixed_key();
  // The first byte picks the chunk size: 16 to 4096 bytes.
  const std::size_t chunk = 16 * (static_cast<std::size_t>(data[0]) + 1);
  const std::span<const std::uint8_t> file(data + 1, size - 1);

  // The file as it stands.
  const auto envelope = check_bundle_envelope(file.first(std::min(file.size(), kBundleHeaderSize)), file.size());
  const Streamed got = stream(file, chunk);
  if (!envelope) KVF_CHECK(!got.ok && got.kind == envelope.error().kind);
  if (!got.ok) KVF_CHECK(got.plain.empty());

  // The same bytes sealed as a payload, then with one byte changed.
  if (file.size() > 8192) return 0;
  std::array<std::uint8_t, kBundleNonceSize> nonce{};
  std::copy_n(file.begin(), std::min(file.size(), nonce.size()), nonce.begin());
  auto sealed = seal_bundle(key, nonce, file);
  KVF_CHECK(sealed.has_value());
  const Streamed back = stream(*sealed, chunk);
  KVF_CHECK(back.ok);
  KVF_CHECK(std::equal(back.plain.begin(), back.plain.end(), file.begin(), file.end()));
  const std::size_t at = 8 + static_cast<std::size_t>(data[0]) % (sealed->size() - 8);
  (*sealed)[at] ^= 0x01;
  const Streamed tampered = stream(*sealed, chunk);
  KVF_CHECK(!tampered.ok && tampered.kind == BundleErrorKind::decryption && tampered.plain.empty());
  return 0;
}
