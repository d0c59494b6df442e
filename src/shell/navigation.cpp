/*
 * Decides which addresses a window may open, and builds the address of the splash page. The
 * overloads on text parse it, refuse what does not parse and leave the decision to those on
 * ParsedUrl. The rule with an application falls back to the plain loopback rule unless the
 * application's address names another host.
 */
#include "shell/navigation.h"

#include "shell/app_config.h"

namespace kv {

bool allow_navigation(const ParsedUrl& url) {
  if (url.scheme == "data" || url.scheme == "file" || url.scheme == kAssetScheme) return true;
  if (!url.host) return false;
  return *url.host == "127.0.0.1" || *url.host == "localhost" || *url.host == kAssetHost;
}

bool allow_navigation(std::string_view url) {
  const auto parsed = parse_url(url);
  return parsed && allow_navigation(*parsed);
}

namespace {

// Lets a written default port equal an omitted one: https without a port and https with 443 both
// give 443.
std::optional<std::uint16_t> effective_port(const ParsedUrl& u) {
  if (u.port) return u.port;
  if (u.scheme == "http" || u.scheme == "ws") return 80;
  if (u.scheme == "https" || u.scheme == "wss") return 443;
  return std::nullopt;
}

}  // namespace

bool allow_navigation(const ParsedUrl& url, std::string_view application) {
  const auto app = parse_url(application);
  if (!app || !app->host || *app->host == "127.0.0.1" || *app->host == "localhost") return allow_navigation(url);
  if (url.scheme == "data" || url.scheme == "file" || url.scheme == kAssetScheme) return true;
  if (!url.host) return false;
  if (*url.host == kAssetHost) return true;
  // For an application on http without a port, the same host on http port 80 passes, while port
  // 8080 or https is refused.
  return url.scheme == app->scheme && *url.host == *app->host && effective_port(url) == effective_port(*app);
}

bool allow_navigation(std::string_view url, std::string_view application) {
  const auto parsed = parse_url(url);
  return parsed && allow_navigation(*parsed, application);
}

std::string splash_url_from_text(std::string_view path_text, std::string_view language) {
  return file_url_from_text(path_text) + "?lang=" + std::string(language);
}

std::string splash_url(const Path& splash_file, std::string_view language) {
  return splash_url_from_text(splash_file.string(), language);
}

std::string splash_window_url(const Path& splash_file, std::string_view language) {
  std::string url = splash_url(splash_file, language);
  if (!parse_url(url)) return std::string(kAssetIndexUrl);
  return url;
}

}  // namespace kv
