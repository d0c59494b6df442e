// A Port memo file (.kestavion_port_db / .kestavion_port_php): any bytes.
#include <string>

#include "foundation/ports.h"
#include "foundation/text_util.h"
#include "fuzz_util.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto port = parse_port_memo(text);
  if (!port) return 0;

  // Only valid UTF-8 holding white space, one optional '+' and the digits of
  // the number (leading zeros allowed) parses.
  KVF_CHECK(is_valid_utf8(text));
  std::string_view digits = trim_unicode_space(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  KVF_CHECK(!digits.empty());
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  KVF_CHECK(digits == std::to_string(*port));

  KVF_CHECK(is_usable_memo_port(*port) == (*port >= 1024 && !is_browser_blocked_port(*port)));
  return 0;
}
