// An App bundle file (app_bundle.kvpk) as found in an Install root: any bytes,
// opened with a fixed key. Also the producer's side: any payload sealed and
// opened again, and every authenticated byte of it tampered with.
#include <algorithm>
#include <array>
#include <vector>

#include "appserver/bundle_format.h"
#include "fuzz_util.h"

using namespace kv;

namespace {

BundleKey fixed_key() {
  BundleKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x42 + 5 * i);
  return k;
}

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const BundleKey key = fixed_key();
  const std::span<const std::uint8_t> file(data, size);

  const auto envelope = check_bundle_envelope(file);
  const bool plausible = bundle_header_plausible(file.first(std::min<std::size_t>(size, 8)));
  if (size >= kBundleHeaderSize) {
    // The quick check passes exactly when the envelope's magic and version do.
    KVF_CHECK(plausible == (envelope || envelope.error().kind == BundleErrorKind::decryption));
  }
  if (!envelope) KVF_CHECK(!bundle_error_text(envelope.error()).empty());

  const auto opened = open_bundle(file, key);
  std::vector<std::uint8_t> copy(file.begin(), file.end());
  const auto in_place = open_bundle_in_place(copy, key);
  KVF_CHECK(opened.has_value() == in_place.has_value());
  if (!envelope) KVF_CHECK(!opened && opened.error().kind == envelope.error().kind);
  if (!opened) {
    KVF_CHECK(opened.error().kind == in_place.error().kind);
  } else {
    KVF_CHECK(same(*opened, *in_place));
  }

  // Sealing the input as a payload gives a bundle that opens to it again and
  // fails once any byte the tag covers (nonce, ciphertext, tag) is changed.
  if (size > 4096) return 0;
  std::array<std::uint8_t, kBundleNonceSize> nonce{};
  std::copy_n(file.begin(), std::min(size, nonce.size()), nonce.begin());
  auto sealed = seal_bundle(key, nonce, file);
  KVF_CHECK(sealed.has_value());
  KVF_CHECK(sealed->size() == size + kBundleHeaderSize + kBundleTagSize);
  const auto back = open_bundle(*sealed, key);
  KVF_CHECK(back && same(*back, file));
  const std::size_t at = 8 + (size == 0 ? 0 : data[0]) % (sealed->size() - 8);
  (*sealed)[at] ^= static_cast<std::uint8_t>(1u << (size % 8));
  const auto tampered = open_bundle(*sealed, key);
  KVF_CHECK(!tampered && tampered.error().kind == BundleErrorKind::decryption);
  return 0;
}
