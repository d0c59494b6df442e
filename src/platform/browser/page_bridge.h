// How the browser backend presents the facility to pages, as pure rules:
// where the application's own schemes are served, the scripts that give
// pages their message channels, and the command line of the browser.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform::webview::browser {

// Application schemes are served at reserved loopback names that the backend
// intercepts:  "app://host/p?q"  <->  "http://host.app.localhost/p?q"
//              "app:///p"        <->  "http://app.localhost/p"
// nullopt when `url` is not an address of one of `schemes` (or has a port,
// user information or a host that cannot be a name label).
std::optional<std::string> scheme_url_to_page(std::string_view url, const std::vector<std::string>& schemes);
// The reverse; any other address comes back unchanged.
std::string page_url_to_scheme(std::string_view url, const std::vector<std::string>& schemes);
// The same for an origin ("http://host.app.localhost" -> "app://host").
std::string page_origin_to_scheme(std::string_view origin, const std::vector<std::string>& schemes);
// The scheme of `url` when it is one of `schemes` served at its reserved name.
std::optional<std::string> served_scheme_of(std::string_view page_url, const std::vector<std::string>& schemes);
// Fetch patterns that catch every request to the reserved names.
std::vector<std::string> reserved_url_patterns(const std::vector<std::string>& schemes);

// The path of an address: what follows the authority, up to "?" or "#"
// ("/" when empty).
std::string url_path(std::string_view url);
// Whether requests for `url` pass the browser's network layer (and so its
// interception): http, https, ws, wss.
bool is_network_url(std::string_view url);

// The binding pages post through, and the page function replies arrive at.
inline constexpr std::string_view kPostBinding = "__kvwvPost";
inline constexpr std::string_view kReplyFunction = "__kvwvReply";
// Runs in every document of every frame: defines
//   window.webkit.messageHandlers.<channel>.postMessage(value) -> Promise
// for each channel; a call posts {"c":channel,"i":id,"b":JSON of value}.
std::string channel_script(const std::vector<std::string>& channels);
// `script` limited to top-level documents (it runs as a block, so its `var`
// and function declarations still become globals).
std::string top_frame_only(std::string_view script);
// Runs in every frame of every window: the keys and gestures that would lead
// out of the application in a browser's app window do nothing there:
// developer tools (F12, Ctrl+Shift+I/J/C), the page's source (Ctrl+U) and
// zoom (Ctrl with +, -, 0 or the wheel; the browser would remember it per
// site).
std::string app_window_guard_script();
// The binding close_guard_script tells of a held close.
inline constexpr std::string_view kCloseHeldBinding = "__kvwvCloseHeld";
// Runs in the top document of a window that asks before it closes: every
// leaving of the page that it did not start itself (a link, a form, a
// script, its own reload or step through its history, each seen coming) is
// held with the browser's leave question, and told on kCloseHeldBinding.
// The browser asks that question only in a document that has had a user
// gesture.
std::string close_guard_script();
// A profile's "Preferences" text without the zoom the browser remembers per
// site ("partition" -> "per_host_zoom_levels"): nullopt when there is none
// to remove or the text is not a JSON object (then it stays as it is).
std::optional<std::string> without_remembered_zoom(std::string_view preferences_json);
// The script that settles call `id` in the calling document: `value_json`
// is the reply (ok) or a JSON string with the error text.
std::string reply_script(std::int64_t id, bool ok, std::string_view value_json);

// The first document of a new window: its title and background colour, a
// mark that makes it unique, and `drawing` (SVG markup, put in as it is: the
// caller's own) centred in the window: one made for the window's size
// fills it, and one for a window the screen made smaller keeps its centre.
std::string placeholder_url(std::string_view title, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                            std::uint64_t mark, std::string_view drawing = {});
// Whether `url` (as the browser reports it) is that document.
bool is_placeholder(std::string_view url, std::uint64_t mark);

// The browser's command line (without the pipe switches). Quiet and
// offline: no first-run pages, no background or component downloads, no
// sync, no QUIC. Run by root, Chromium refuses to start without
// --no-sandbox; --test-type then keeps its warning bar about that away.
// The first window opens off the screen: it is placed once its first
// document has painted (or stays there while hidden).
struct BrowserLaunch {
  std::filesystem::path profile_dir;
  std::string first_url;  // opened as an app window (no tabs, no address bar)
  int width = 800;
  int height = 600;
  bool run_as_root = false;
  // window.print() prints to the default printer at once, without a dialog.
  bool kiosk_printing = false;
  std::string window_class{};  // X11 WM_CLASS class of the windows; empty: the browser's
};
// Where windows wait off the screen (the position Windows itself gives
// minimised windows).
inline constexpr int kOffScreen = -32000;
std::vector<std::string> browser_arguments(const BrowserLaunch& launch);

}  // namespace kv::platform::webview::browser
