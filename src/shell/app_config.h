// The desktop application's fixed configuration: identity, the embedded
// assets and their security policy, and which pages may call the shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

// Identity.
inline constexpr std::string_view kProductName = "Kestavion Server";
inline constexpr std::string_view kApplicationId = "com.kestavion.server";
inline constexpr std::string_view kPackageName = "kestavion-server";
inline constexpr std::string_view kPackageDescription = "Kestavion Desktop Server";
// The windows' class, as the Linux package's desktop entry names it.
inline constexpr std::string_view kWindowClass = "kestavion";
// The version is kProductVersion (foundation/version.h).

// The embedded assets are served under "kestavion://localhost/". The host
// "kestavion.localhost" is where a WebView2 build serves the same assets
// ("http://kestavion.localhost/"), so the navigation rule knows both.
inline constexpr std::string_view kAssetScheme = "kestavion";
inline constexpr std::string_view kAssetHost = "kestavion.localhost";
inline constexpr std::string_view kAssetIndexUrl = "kestavion://localhost/index.html";

// The Content-Security-Policy of every embedded page.
inline constexpr std::string_view kAssetContentSecurityPolicy =
    "default-src 'self' http://127.0.0.1:* http://localhost:*; "
    "script-src 'self' 'unsafe-inline' 'unsafe-eval' http://127.0.0.1:* http://localhost:*; "
    "style-src 'self' 'unsafe-inline' http://127.0.0.1:* http://localhost:*; "
    "img-src 'self' data: blob: http://127.0.0.1:* http://localhost:*; "
    "font-src 'self' data: http://127.0.0.1:* http://localhost:*; "
    "connect-src 'self' http://127.0.0.1:* http://localhost:* ws://127.0.0.1:* ws://localhost:*;";

// The answer for one request under the asset scheme: "/index.html" (also
// asked for as "/") is the embedded page with the policy above, and
// "/splash.html" the splash page (when given); everything else is 404.
struct AssetResponse {
  int status = 404;
  std::string mime_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};
inline constexpr std::string_view kSplashAssetPath = "/splash.html";
AssetResponse asset_response(std::string_view path, std::string_view index_page, std::string_view splash_page = {});
// Where the splash window opens the splash page: from the program itself,
// "kestavion://localhost/splash.html?lang={language}". With
// `still_working_ms` the page's "still working" line comes after that many
// milliseconds instead of its own 45 s (a test's shorter wait; taken from
// KESTAVION_SPLASH_STILL_WORKING_MS by splash_still_working_ms).
std::string splash_asset_url(std::string_view language, std::optional<unsigned> still_working_ms = std::nullopt);
// A positive whole number of milliseconds; anything else: the page's own.
std::optional<unsigned> splash_still_working_ms(const std::optional<std::string>& env_value);

// Capabilities. Only the embedded pages shown in the window labelled "main"
// may call shell operations; the splash window and every page that came from
// elsewhere (the PHP server, files, data URLs) may call none. `origin` is the
// origin (or address) of the document that calls: the calling frame's where
// the webview tells it, so a frame from elsewhere inside an embedded page is
// refused too.
bool page_may_use_shell(std::string_view window_label, std::string_view origin);
// The splash window's own channel (kv_splash: retry, open the log, say what
// it shows) answers only the embedded splash page in the window "splash".
bool splash_page_may_call(std::string_view window_label, std::string_view origin);
inline constexpr std::string_view kSplashChannel = "kv_splash";
// The open operation's scope: "mailto:", "tel:", "http://" or "https://",
// then a letter, digit or underscore and at least one more character on the
// same line. Case matters.
bool open_target_allowed(std::string_view target);

// Script channels of the embedded pages. Each takes one JSON string:
//   kv_app:    "name" | "version" | "identifier"
//   kv_window: "label" | "title" | "url" | "inner_size" | "is_visible" |
//              "is_maximized" | "is_minimized" | "is_focused"  (queries only)
//   kv_open:   the link to hand to the desktop's default application
inline constexpr std::string_view kAppChannel = "kv_app";
inline constexpr std::string_view kWindowChannel = "kv_window";
inline constexpr std::string_view kOpenChannel = "kv_open";

// The application queries: the answer as JSON, nullopt for an unknown query.
std::optional<std::string> app_query_json(std::string_view query);

// JSON text helpers for the channels.
std::string json_quote(std::string_view text);
// The value of a JSON text that is a single string (white space around it
// allowed); nullopt for anything else, invalid Unicode escapes included.
std::optional<std::string> json_string_value(std::string_view json);

}  // namespace kv
