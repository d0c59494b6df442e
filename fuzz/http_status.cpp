// The first read of a readiness probe's answer: whatever the local server
// (or something else on that port) sends.
#include <string>

#include "fuzz_util.h"
#include "supervision/http_ready.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view read = fuzz::as_text(data, size);
  const auto status = response_status(read);

  // Only the first 30 bytes are judged.
  KVF_CHECK(status == response_status(read.substr(0, 30)));
  KVF_CHECK(is_ready_response(read) == (size > 12 && status && *status >= 200 && *status <= 399));

  // A status line made from a number reads back as that number, whatever
  // white space and reason follow.
  if (size >= 2) {
    const auto code = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::string line = "HTTP/1.1 " + std::to_string(code) + std::string(1, " \t\r\n"[data[0] & 3]) +
                             std::string(read.substr(2));
    KVF_CHECK(response_status(line) == code);
  }
  return 0;
}
