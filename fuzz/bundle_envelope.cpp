// The first bytes and the size of an App bundle file (app_bundle.kvpk) as
// found in an Install root: the envelope's checks. (The whole file, read as
// the program reads it, is the bundle_stream harness.)
#include <algorithm>

#include "appserver/bundle_format.h"
#include "fuzz_util.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  const auto envelope = check_bundle_envelope(file.first(std::min(size, kBundleHeaderSize)), size);
  const bool plausible = bundle_header_plausible(file.first(std::min<std::size_t>(size, 8)));
  if (size >= kBundleHeaderSize) {
    // The quick check passes exactly when the envelope's magic and version do.
    KVF_CHECK(plausible == (envelope || envelope.error().kind == BundleErrorKind::decryption));
  }
  if (!envelope) KVF_CHECK(!bundle_error_text(envelope.error()).empty());
  // A file shorter than the header and the tag is never accepted.
  if (size < kBundleHeaderSize + kBundleTagSize) KVF_CHECK(!envelope);
  return 0;
}
