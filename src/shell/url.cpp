/*
 * Splits the text of an absolute URL into scheme, host, port and rest, and builds file addresses
 * from paths. Parsing cleans the text, checks the scheme, cuts off the authority, then drops user
 * information and separates host from port. Each step works on what the one before it left, so
 * their order matters. A failed check gives nullopt, not a partly filled result. The address
 * builder does not use the parser and works byte by byte.
 */
#include "shell/url.h"

#include <array>

#include "foundation/text_util.h"

namespace kv {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The comparison is exact, so the scheme must be lower-cased first, as parse_url does.
bool is_web_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Characters a host may never hold (the browser's forbidden host code points,
// and '%', so that an encoded host never passes as a plain one).
bool forbidden_in_host(char c) {
  // Where char is signed, a byte from 0x80 up would be negative and count as a control character
  // below; the cast lets non-ASCII hosts through.
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and blanks go; tabs and line breaks
  // inside are dropped.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // The views taken further down point into this copy, so it must stay unchanged until their parts
  // are copied into the result.
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
  }

  const std::size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(s[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = s[i];
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  ParsedUrl url;
  url.scheme = ascii_lower(std::string_view(s).substr(0, colon));
  std::string_view after = std::string_view(s).substr(colon + 1);
  const bool web = is_web_scheme(url.scheme);
  auto is_slash = [web](char c) { return c == '/' || (web && c == '\\'); };

  if (web && url.scheme != "file") {
    // Any run of slashes (either kind) leads to the authority.
    while (!after.empty() && is_slash(after.front())) after.remove_prefix(1);
  } else if (after.size() >= 2 && is_slash(after[0]) && is_slash(after[1])) {
    after.remove_prefix(2);
  } else {
    url.rest = std::string(after);  // no authority: "data:...", "mailto:...", "file:/x"
    return url;
  }

  std::size_t end = 0;
  while (end < after.size() && !is_slash(after[end]) && after[end] != '?' && after[end] != '#') ++end;
  std::string_view authority = after.substr(0, end);
  url.rest = std::string(after.substr(end));

  // This comes before the port is split off, because user information may hold a colon itself:
  // "user:1@host:80" leaves "host:80".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // Colons inside the brackets belong to the address, not to a port: "[::1]:8080" gives the host
  // "[::1]", brackets kept, and port 8080.
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view tail = host.substr(close + 1);
    host = host.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2)) {
      if (!(is_digit(c) || is_alpha(c) || c == ':' || c == '.')) return std::nullopt;
    }
    if (!tail.empty()) {
      if (tail.front() != ':') return std::nullopt;
      port = tail.substr(1);
    }
  } else {
    // The first colon splits, so in "a:1:2" the port text is "1:2" and fails the digit check
    // below.
    if (const std::size_t c = host.find(':'); c != std::string_view::npos) {
      port = host.substr(c + 1);
      host = host.substr(0, c);
    }
    for (char c : host) {
      if (forbidden_in_host(c)) return std::nullopt;
    }
  }
  if (host.empty() && web && url.scheme != "file") return std::nullopt;
  if (!port.empty()) {
    unsigned long value = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Checking after each digit keeps the value at 655359 or less before it is refused, so a
      // long run of digits cannot overflow.
      if (value > 65535) return std::nullopt;
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  url.host = ascii_lower(host);
  return url;
}

std::string file_url_from_text(std::string_view path_text) {
  static constexpr std::array<char, 16> hex{'0', '1', '2', '3', '4', '5', '6', '7',
                                            '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
  std::string url = "file://";
  if (path_text.empty() || (path_text.front() != '/' && path_text.front() != '\\')) url += '/';
  for (char c : path_text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      url += '/';
    } else if (u <= 0x20 || u >= 0x7f || c == '"' || c == '#' || c == '%' || c == '<' || c == '>' || c == '?' ||
               c == '`' || c == '{' || c == '}') {
      // The high half of the byte comes first, so 0xC3 becomes "%C3". A "%" in a file name is
      // encoded too: "%20" turns into "%2520" and is not read as a blank.
      url += '%';
      url += hex[u >> 4];
      url += hex[u & 0x0f];
    } else {
      url += c;
    }
  }
  return url;
}

std::string file_url(const Path& file) { return file_url_from_text(file.string()); }

}  // namespace kv
