// Texts put into the splash page's scripts: error messages (which carry
// paths, tool output and the system's error texts) and addresses.
#include <string>

#include "foundation/text_util.h"
#include "fuzz_util.h"
#include "shell/stage_protocol.h"

using namespace kv;

namespace {

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  fuzz::fail("not a hex digit in an escape");
}

// What a JavaScript engine makes of the body of a single-quoted literal;
// fails on anything that would end the literal or the script early.
std::string js_literal_value(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    KVF_CHECK(c != '\'' && c != '\n' && c != '\r');
    if (c != '\\') {
      out += c;
      continue;
    }
    KVF_CHECK(++i < body.size());
    switch (body[i]) {
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      case '/': out += '/'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'x':
        KVF_CHECK(i + 2 < body.size());
        out += static_cast<char>(hex(body[i + 1]) * 16 + hex(body[i + 2]));
        i += 2;
        break;
      case 'u': {
        KVF_CHECK(i + 4 < body.size());
        std::uint32_t cp = 0;
        for (int k = 1; k <= 4; ++k) cp = cp * 16 + static_cast<std::uint32_t>(hex(body[i + k]));
        append_utf8(out, cp);
        i += 4;
        break;
      }
      default:
        fuzz::fail("an escape the page's scripts never use");
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const PageText kind = (data[0] & 1) ? PageText::address : PageText::message;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  const std::string body = escape_for_page(text, kind);

  // Valid UTF-8, one line, no end of a script element, no raw controls.
  KVF_CHECK(is_valid_utf8(body));
  KVF_CHECK(body.find("</") == std::string::npos);
  KVF_CHECK(body.find("\xE2\x80\xA8") == std::string::npos && body.find("\xE2\x80\xA9") == std::string::npos);
  for (unsigned char c : body) KVF_CHECK(c >= 0x20 && c != 0x7F);
  if (kind == PageText::message) {
    // Every double quote escaped too.
    for (std::size_t i = 0; i < body.size(); ++i)
      if (body[i] == '"') KVF_CHECK(i > 0 && body[i - 1] == '\\');
  }
  // The page gets the text back, with invalid UTF-8 replaced as everywhere else.
  KVF_CHECK(js_literal_value(body) == utf8_lossy(text));

  const std::string script = kind == PageText::message ? error_script(text) : ready_script(text);
  KVF_CHECK(script.find(body) != std::string::npos);
  return 0;
}
