/*
 * Serves the embedded pages from bytes the caller passes in, decides which window and origin may
 * use which channel and which links may be opened, and turns strings into JSON and back. The
 * functions keep no state: each answer follows from its arguments and the fixed constants. The two
 * page checks differ only in the window label they want, so no window passes both.
 */
#include "shell/app_config.h"

#include <nlohmann/json.hpp>

#include "foundation/version.h"
#include "shell/url.h"
#include "supervision/startup_sequence.h"

namespace kv {

AssetResponse asset_response(std::string_view path, std::string_view index_page, std::string_view splash_page) {
  auto page = [](std::string_view bytes) {
    return AssetResponse{200,
                         "text/html",
                         std::string(bytes),
                         {{"Content-Security-Policy", std::string(kAssetContentSecurityPolicy)}}};
  };
  if (path == "/index.html" || path == "/" || path.empty()) return page(index_page);
  // An empty splash_page means that none was given, and its address then falls through to the 404.
  if (path == kSplashAssetPath && !splash_page.empty()) return page(splash_page);
  return AssetResponse{404, "text/plain", "not found", {}};
}

std::string splash_asset_url(std::string_view language, std::optional<unsigned> still_working_ms) {
  std::string url = "kestavion://localhost" + std::string(kSplashAssetPath) + "?lang=" + std::string(language);
  if (still_working_ms) url += "&still_working_ms=" + std::to_string(*still_working_ms);
  return url;
}

std::optional<unsigned> splash_still_working_ms(const std::optional<std::string>& env_value) {
  // Seven digits at most keep the value at or below 9,999,999, so the multiplication in the loop
  // cannot overflow a 32-bit unsigned.
  if (!env_value || env_value->empty() || env_value->size() > 7) return std::nullopt;
  unsigned ms = 0;
  for (char c : *env_value) {
    if (c < '0' || c > '9') return std::nullopt;
    ms = ms * 10 + static_cast<unsigned>(c - '0');
  }
  if (ms == 0) return std::nullopt;
  return ms;
}

bool page_may_use_shell(std::string_view window_label, std::string_view origin) {
  if (window_label != "main") return false;
  const auto url = parse_url(origin);
  // An origin that parse_url cannot read is refused like one with a foreign scheme.
  return url && url->scheme == kAssetScheme;
}

bool splash_page_may_call(std::string_view window_label, std::string_view origin) {
  if (window_label != "splash") return false;
  const auto url = parse_url(origin);
  return url && url->scheme == kAssetScheme;
}

bool open_target_allowed(std::string_view target) {
  // Stays empty when no prefix matches, so the length check below also refuses unknown schemes.
  // "tel:5" fails there with one character left, while "tel:55" passes.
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
  // By default dump throws on invalid UTF-8; the replace handler writes U+FFFD instead.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> json_string_value(std::string_view json) {
  // The last argument turns exceptions off: malformed text comes back as a discarded value.
  const auto value = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (value.is_discarded() || !value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace kv
