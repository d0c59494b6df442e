#include "shell/app_config.h"

#include <cstdint>
#include <cstdio>

#include "shell/navigation.h"
#include "supervision/startup_sequence.h"

namespace kv {

AssetResponse asset_response(std::string_view path, std::string_view index_page) {
  if (path == "/index.html" || path == "/" || path.empty()) {
    return AssetResponse{200,
                         "text/html",
                         std::string(index_page),
                         {{"Content-Security-Policy", std::string(kAssetContentSecurityPolicy)}}};
  }
  return AssetResponse{404, "text/plain", "not found", {}};
}

bool page_may_use_shell(std::string_view window_label, std::string_view page_url) {
  if (window_label != "main") return false;
  const auto url = parse_url(page_url);
  return url && url->scheme == kAssetScheme;
}

bool open_target_allowed(std::string_view target) {
  std::string_view rest;
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (target.starts_with(prefix)) {
      rest = target.substr(prefix.size());
      break;
    }
  }
  // A word character, then one more character that is not a line break
  // (after a run of word characters, any further character will do; the
  // second one decides).
  if (rest.size() < 2) return false;
  const char first = rest[0];
  const bool word = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') ||
                    (first >= '0' && first <= '9') || first == '_';
  return word && rest[1] != '\n';
}

std::optional<std::string> app_query_json(std::string_view query) {
  if (query == "name") return json_quote(kProductName);
  if (query == "version") return json_quote(kProductVersion);
  if (query == "identifier") return json_quote(kApplicationId);
  return std::nullopt;
}

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(u));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

namespace {

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::optional<std::uint32_t> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<std::string> json_string_value(std::string_view json) {
  while (!json.empty() && json_space(json.front())) json.remove_prefix(1);
  while (!json.empty() && json_space(json.back())) json.remove_suffix(1);
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
  std::string out;
  std::size_t i = 1;
  const std::size_t end = json.size() - 1;
  while (i < end) {
    const char c = json[i];
    if (static_cast<unsigned char>(c) < 0x20 || c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= end) return std::nullopt;
    const char e = json[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto cp = hex4(json.substr(0, end), i);
        if (!cp) return std::nullopt;
        i += 4;
        if (*cp >= 0xD800 && *cp <= 0xDBFF) {
          // A high surrogate needs its low half.
          if (i + 6 <= end && json[i] == '\\' && json[i + 1] == 'u') {
            auto low = hex4(json.substr(0, end), i + 2);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
              append_utf8(out, 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00));
              i += 6;
              break;
            }
          }
          append_utf8(out, 0xFFFD);
        } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
          append_utf8(out, 0xFFFD);
        } else {
          append_utf8(out, *cp);
        }
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace kv
