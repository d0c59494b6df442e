/*
 * Builds the scripts that call the splash page's functions and hands them to a sink. Text from
 * outside enters a script only through escape_for_page, which walks it one UTF-8 sequence at a
 * time and uses utf8_sequence to tell valid input from damaged bytes. Each send function just
 * evaluates the matching script, so callers that need the text without a window can use the script
 * functions directly.
 */
#include "shell/stage_protocol.h"

#include <cstddef>

namespace kv {
namespace {

constexpr std::string_view replacement_char = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at the start of `s`, or the number
// of bytes that form its longest ill-formed prefix (at least 1) as a negative
// value. Follows the table of well-formed byte sequences of Unicode 3.9.
int utf8_sequence(std::string_view s) {
  // The input must not be empty, because the first byte is read unconditionally.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  int length = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Only the second byte has a narrower range. These limits shut out overlong three-byte forms
    // (after E0) and the surrogates (after ED); those for F0 and F4 shut out overlong four-byte
    // forms and values above U+10FFFF.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    const auto at = static_cast<std::size_t>(i);
    // Text cut off inside a character counts as one ill-formed piece.
    if (at >= s.size()) return -i;
    const unsigned char c = b(at);
    // The offending byte is not consumed: E2 82 41 gives -2, so the caller writes one replacement
    // character and then reads 41 as the letter A.
    if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return -i;
  }
  return length;
}

void append_hex_escape(std::string& out, unsigned char c) {
  constexpr char digits[] = "0123456789ABCDEF";
  out += "\\x";
  out += digits[c >> 4];
  // The high half comes first: 0x1F becomes \x1F. Two digits are always written, as JavaScript
  // requires after \x.
  out += digits[c & 0x0F];
}

std::string script_with(std::string_view before, std::string_view value, std::string_view after) {
  std::string script;
  script.reserve(before.size() + value.size() + after.size());
  script.append(before).append(value).append(after);
  return script;
}

}  // namespace

std::string escape_for_page(std::string_view text, PageText kind) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    const int seq = utf8_sequence(rest);
    if (seq < 0) {
      out += replacement_char;
      i += static_cast<std::size_t>(-seq);
      continue;
    }
    // Must precede the general multi-byte branch, which would copy these two line separators
    // unescaped.
    if (seq == 3 && rest.substr(0, 2) == "\xE2\x80" &&
        (rest[2] == '\xA8' || rest[2] == '\xA9')) {
      out += rest[2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 3;
      continue;
    }
    if (seq > 1) {
      out.append(rest.substr(0, static_cast<std::size_t>(seq)));
      i += static_cast<std::size_t>(seq);
      continue;
    }
    const char c = rest[0];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"':
        if (kind == PageText::message) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '/':
        // Looks at what has already been written; a '<' is copied unchanged, so it is still the
        // last character when the slash arrives.
        if (!out.empty() && out.back() == '<') {
          out += "\\/";
        } else {
          out += c;
        }
        break;
      default:
        // DEL is escaped along with the C0 controls. The cast keeps the comparison unsigned where
        // char is signed.
        if (static_cast<unsigned char>(c) < 0x20 || c == '\x7F') {
          append_hex_escape(out, static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
    ++i;
  }
  return out;
}

std::string stage_script(std::string_view stage_name) {
  return script_with("if(window.__kvStage){try{window.__kvStage('", escape_for_page(stage_name),
                     "');}catch(_){}}");
}

// Unlike the stage and notice scripts, this one has no try block, so an exception in the page's
// function leaves the script.
std::string error_script(std::string_view message) {
  return script_with("if(window.__kvError){window.__kvError('", escape_for_page(message), "');}");
}

std::string notice_script(std::string_view text) {
  return script_with("if(window.__kvNotice){try{window.__kvNotice('", escape_for_page(text), "');}catch(_){}}");
}

// A page that does not define __kvReady is navigated to the address directly. Both branches use
// the same escaped text.
std::string ready_script(std::string_view address) {
  const std::string escaped = escape_for_page(address, PageText::address);
  std::string script = "if(window.__kvReady){window.__kvReady('";
  script += escaped;
  script += "');}else{location.replace('";
  script += escaped;
  script += "');}";
  return script;
}

void send_stage(SplashSink& sink, std::string_view stage_name) {
  sink.eval_in_splash(stage_script(stage_name));
}

void send_error(SplashSink& sink, std::string_view message) {
  sink.eval_in_splash(error_script(message));
}

void send_notice(SplashSink& sink, std::string_view text) { sink.eval_in_splash(notice_script(text)); }

void send_ready(SplashSink& sink, std::string_view address) {
  sink.eval_in_splash(ready_script(address));
}

}  // namespace kv
