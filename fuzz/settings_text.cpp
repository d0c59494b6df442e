// kestavion.conf as it may be found in an Install root: any bytes.
#include <algorithm>
#include <cstdio>
#include <string>

#include "foundation/settings.h"
#include "foundation/text_util.h"
#include "fuzz_util.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const ParsedSettings parsed = parse_settings_text(text);

  // The first malformed lines are named in order, once each, within the
  // file; the count covers them all; the log gets one line about them.
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  KVF_CHECK(parsed.malformed_count <= lines);
  KVF_CHECK(parsed.first_malformed_lines.size() == std::min(parsed.malformed_count, kMalformedLinesNamed));
  std::size_t last = 0;
  for (std::size_t n : parsed.first_malformed_lines) {
    KVF_CHECK(n > last && n <= lines);
    last = n;
  }
  const std::string message = malformed_settings_message(parsed);
  KVF_CHECK(message.empty() == (parsed.malformed_count == 0));
  KVF_CHECK(message.find('\n') == std::string::npos);
  for (const auto& [key, value] : parsed.values) {
    KVF_CHECK(!key.empty());
    KVF_CHECK(key.find_first_of("=\n# \t") == std::string::npos);
    KVF_CHECK(value.find('\n') == std::string::npos);
    // A bundle key reads back as the hex digits it was written with.
    if (auto k = parse_bundle_key(value)) {
      static const char digits[] = "0123456789abcdef";
      std::string hex;
      for (std::uint8_t b : *k) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
      }
      KVF_CHECK(hex == ascii_lower(value));
    }
  }
  (void)parse_bundle_key(text);
  return 0;
}
