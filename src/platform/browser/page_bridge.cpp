/*
 * Pure string functions that connect application schemes, pages and the browser process. Addresses
 * are split once into scheme, authority and rest, then mapped to a reserved ".localhost" name over
 * http or back again. The script builders return JavaScript source: the channel script parks each
 * call under a number, and the reply script settles it by that number in the same document. The
 * placeholder functions build a data: address and recognise it again by its mark. Nothing here
 * keeps state between calls.
 */
#include "platform/browser/page_bridge.h"

#include <cstdio>

#include "platform/browser/protocol.h"

namespace kv::platform::webview::browser {

namespace {

// ASCII only and independent of the locale; bytes above 127, such as parts of UTF-8 characters,
// pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Capitals are not accepted, so a host has to go through lowered() before it is checked.
bool label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// A host that can stand as name labels in front of ".scheme.localhost".
bool plain_host(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  for (char c : host) {
    if (!(label_char(c) || c == '.')) return false;
  }
  // An empty label in the middle, as in "a..b", passes the character loop and is caught only here.
  return host.find("..") == std::string_view::npos;
}

// Holds copies, so it stays valid after the text it was cut from is gone.
struct Split {
  std::string scheme;
  std::string authority;
  std::string rest;  // from the first "/", "?" or "#" after the authority
};

std::optional<Split> split_hierarchical(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Split s;
  s.scheme = lowered(url.substr(0, colon));
  std::string_view after = url.substr(colon + 3);
  const std::size_t end = after.find_first_of("/?#");
  s.authority = std::string(after.substr(0, end));
  // With no delimiter the authority runs to the end and rest stays empty; substr(npos) would
  // throw, hence the test.
  if (end != std::string_view::npos) s.rest = std::string(after.substr(end));
  return s;
}

// The scheme and host a reserved name stands for.
std::optional<std::pair<std::string, std::string>> reserved_host(std::string_view host,
                                                                 const std::vector<std::string>& schemes) {
  // The lowered host is compared with the schemes as listed, so the list must be in lower case to
  // match.
  const std::string h = lowered(host);
  for (const std::string& scheme : schemes) {
    const std::string bare = scheme + ".localhost";
    if (h == bare) return std::make_pair(scheme, std::string());
    const std::string tail = "." + bare;
    // For scheme "app" the tail ".app.localhost" has 14 characters; "host.app.localhost" has 18,
    // which leaves "host". The size test keeps the inner part from being empty. A port after the
    // name spoils the ending, so such an authority does not match.
    if (h.size() > tail.size() && h.ends_with(tail)) {
      const std::string inner = h.substr(0, h.size() - tail.size());
      if (plain_host(inner)) return std::make_pair(scheme, inner);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> scheme_url_to_page(std::string_view url, const std::vector<std::string>& schemes) {
  auto s = split_hierarchical(url);
  if (!s) return std::nullopt;
  bool known = false;
  for (const auto& scheme : schemes) known = known || scheme == s->scheme;
  if (!known) return std::nullopt;
  const std::string host = lowered(s->authority);
  // An empty host is allowed and maps to the bare name. A port or user information fails here,
  // because ":" and "@" are not label characters.
  if (!host.empty() && !plain_host(host)) return std::nullopt;
  std::string rest = s->rest.empty() ? "/" : s->rest;
  if (rest.front() != '/') rest.insert(rest.begin(), '/');
  return "http://" + (host.empty() ? "" : host + ".") + s->scheme + ".localhost" + rest;
}

std::optional<std::string> served_scheme_of(std::string_view page_url, const std::vector<std::string>& schemes) {
  auto s = split_hierarchical(page_url);
  if (!s || s->scheme != "http") return std::nullopt;
  auto reserved = reserved_host(s->authority, schemes);
  if (!reserved) return std::nullopt;
  return reserved->first;
}

std::string page_url_to_scheme(std::string_view url, const std::vector<std::string>& schemes) {
  auto s = split_hierarchical(url);
  if (!s || s->scheme != "http") return std::string(url);
  auto reserved = reserved_host(s->authority, schemes);
  if (!reserved) return std::string(url);
  return reserved->first + "://" + reserved->second + s->rest;
}

std::string page_origin_to_scheme(std::string_view origin, const std::vector<std::string>& schemes) {
  return page_url_to_scheme(origin, schemes);
}

std::vector<std::string> reserved_url_patterns(const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& scheme : schemes) {
    out.push_back("http://" + scheme + ".localhost/*");
    // This pattern needs a dot before the scheme, so it misses the bare name used for addresses
    // without a host; the pattern above covers that one.
    out.push_back("http://*." + scheme + ".localhost/*");
  }
  return out;
}

std::string url_path(std::string_view url) {
  auto s = split_hierarchical(url);
  // The view points into s, which lives to the end of the function. An address without "://" has
  // no rest and yields "/".
  std::string_view rest = s ? std::string_view(s->rest) : std::string_view();
  const std::size_t end = rest.find_first_of("?#");
  std::string path(rest.substr(0, end));
  return path.empty() ? "/" : path;
}

bool is_network_url(std::string_view url) {
  // Looks for the colon alone, not "://", so the scheme is judged whatever follows it.
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = lowered(url.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

// The script takes the posting binding and JSON.stringify into local variables before page code
// can replace them, then removes the binding from window. A second run in the same document stops
// at the first test. The body is JSON text inside the JSON message, so it is encoded twice;
// undefined, and values stringify has no text for, are sent as null. Call numbers start at 1 in
// each document, so a reply must run in the document that made the call. A reply with an unknown
// or already settled number is ignored.
std::string channel_script(const std::vector<std::string>& channels) {
  Json names = Json::array();
  for (const auto& c : channels) names.push_back(c);
  return "(function () {\n"
         "  var post = window['" + std::string(kPostBinding) + "'];\n"
         "  if (typeof post !== 'function' || window['" + std::string(kReplyFunction) + "']) return;\n"
         "  try { delete window['" + std::string(kPostBinding) + "']; } catch (e) {}\n"
         "  var stringify = JSON.stringify, pending = new Map(), next = 1;\n"
         "  function channel(name) {\n"
         "    return Object.freeze({ postMessage: function (value) {\n"
         "      return new Promise(function (resolve, reject) {\n"
         "        var body;\n"
         "        try { body = stringify(value === undefined ? null : value); } catch (e) { reject(e); return; }\n"
         "        var id = next++;\n"
         "        pending.set(id, [resolve, reject]);\n"
         "        post(stringify({ c: name, i: id, b: body === undefined ? 'null' : body }));\n"
         "      });\n"
         "    } });\n"
         "  }\n"
         "  var handlers = {};\n"
         "  " + dump(names) + ".forEach(function (n) { handlers[n] = channel(n); });\n"
         "  Object.defineProperty(window, 'webkit', { value: Object.freeze({ messageHandlers: Object.freeze(handlers) }) });\n"
         "  Object.defineProperty(window, '" + std::string(kReplyFunction) + "', { value: function (id, ok, value) {\n"
         "    var p = pending.get(id);\n"
         "    if (!p) return;\n"
         "    pending.delete(id);\n"
         "    if (ok) p[0](value); else p[1](new Error(value));\n"
         "  } });\n"
         "})();\n";
}

// A labelled block is used because "return" is not allowed at the top level of a script. The
// newline after the script keeps a closing line comment in it from swallowing the brace.
std::string top_frame_only(std::string_view script) {
  return "kvwvTop: {\nif (window.top !== window) break kvwvTop;\n" + std::string(script) + "\n}\n";
}

// The page's own departures note the time, and a beforeunload less than 1000 ms later passes:
// noted at 5000, one at 5200 passes and one at 6000 is held. The start value lies far in the past,
// so the first beforeunload is not mistaken for the page's own. Same-document navigations are not
// noted, as they unload nothing and would let a close just after them through. The navigation
// listener sits in a try so that the rest still works where that object is missing.
std::string close_guard_script() {
  return "(function () {\n"
         "  if (window.top !== window) return;\n"
         "  var report = window['" + std::string(kCloseHeldBinding) + "'];\n"
         "  var own = -1e9;  // when the page last began to leave by itself\n"
         "  var mark = function () { own = Date.now(); };\n"
         "  try {\n"
         "    navigation.addEventListener('navigate', function (e) { if (!e.destination.sameDocument) mark(); });\n"
         "  } catch (e) {}\n"
         "  ['back', 'forward', 'go'].forEach(function (name) {\n"
         "    var step = History.prototype[name];\n"
         "    History.prototype[name] = function () { mark(); return step.apply(this, arguments); };\n"
         "  });\n"
         "  window.addEventListener('beforeunload', function (e) {\n"
         "    if (Date.now() - own < 1000) return;\n"
         "    e.preventDefault();\n"
         "    e.returnValue = '';\n"
         "    try { report(''); } catch (x) {}\n"
         "  });\n"
         "})();\n";
}

// Listening on window in the capture phase puts these handlers ahead of those on the page's
// elements. Shift is not tested for zoom, since "+" needs it on many keyboards and "=" is the same
// key without it. The wheel listener must state passive: false, or preventDefault would have no
// effect.
std::string app_window_guard_script() {
  return "(function () {\n"
         "  var stop = function (e) { e.preventDefault(); e.stopImmediatePropagation(); };\n"
         "  window.addEventListener('keydown', function (e) {\n"
         "    var k = (e.key || '').toLowerCase();\n"
         "    var ctrl = e.ctrlKey || e.metaKey;\n"
         "    if (k === 'f12') return stop(e);\n"
         "    if (ctrl && e.shiftKey && (k === 'i' || k === 'j' || k === 'c')) return stop(e);\n"
         "    if (ctrl && !e.shiftKey && k === 'u') return stop(e);\n"
         "    if (ctrl && (k === '+' || k === '-' || k === '=' || k === '0' || k === 'add' || k === 'subtract')) "
         "return stop(e);\n"
         "  }, true);\n"
         "  window.addEventListener('wheel', function (e) { if (e.ctrlKey) stop(e); }, { capture: true, passive: false });\n"
         "})();\n";
}

std::optional<std::string> without_remembered_zoom(std::string_view preferences_json) {
  // The last argument turns exceptions off: bad text gives a discarded value instead.
  auto prefs = Json::parse(preferences_json, nullptr, false);
  if (prefs.is_discarded() || !prefs.is_object()) return std::nullopt;
  auto partition = prefs.find("partition");
  if (partition == prefs.end() || !partition->is_object()) return std::nullopt;
  // Nothing erased means nullopt, so a caller can tell that the text needs no rewriting.
  if (partition->erase("per_host_zoom_levels") == 0) return std::nullopt;
  return prefs.dump();
}

// The value is pasted in as JavaScript source, so it must be complete, valid JSON. The leading
// test makes the script do nothing in a document without the reply function.
std::string reply_script(std::int64_t id, bool ok, std::string_view value_json) {
  return "window['" + std::string(kReplyFunction) + "'] && window['" + std::string(kReplyFunction) + "'](" +
         std::to_string(id) + ", " + (ok ? "true" : "false") + ", " + std::string(value_json) + ");";
}

// The closing "z" ends the number: mark 1 gives "kvwv1z", which is not found inside "kvwv12z".
// Letters and digits alone also pass the percent-encoding unchanged, so the mark can be searched
// for in the finished address.
std::string placeholder_mark(std::uint64_t mark) { return "kvwv" + std::to_string(mark) + "z"; }

std::string placeholder_url(std::string_view title, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                            std::uint64_t mark, std::string_view drawing) {
  std::string html_title;
  for (char c : title) {
    switch (c) {
      case '<': html_title += "&lt;"; break;
      case '>': html_title += "&gt;"; break;
      case '&': html_title += "&amp;"; break;
      default: html_title += c;
    }
  }
  // Room for "#", six hex digits and the ending NUL.
  char colour[8];
  std::snprintf(colour, sizeof colour, "#%02x%02x%02x", unsigned{r}, unsigned{g}, unsigned{b});
  const std::string doc = "<!doctype html><meta charset=utf-8><title>" + html_title +
                          "</title><style>html{background:" + colour + "}body{margin:0;overflow:hidden}body>svg{position:fixed;left:50%;top:50%;transform:translate(-50%,-50%)}</style><!--" +
                          placeholder_mark(mark) + "-->" + std::string(drawing);
  // Everything but letters and digits percent-encoded: the browser keeps
  // such an address as it is.
  static const char hex[] = "0123456789ABCDEF";
  std::string url = "data:text/html;charset=utf-8,";
  for (char c : doc) {
    // Unsigned, because a negative char would give a negative index into hex. "<" is 0x3C: 3 and
    // 12 pick "3" and "C", giving "%3C".
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) {
      url += c;
    } else {
      url += '%';
      url += hex[u >> 4];
      url += hex[u & 15];
    }
  }
  return url;
}

bool is_placeholder(std::string_view url, std::uint64_t mark) {
  return url.starts_with("data:") && url.find(placeholder_mark(mark)) != std::string_view::npos;
}

std::vector<std::string> browser_arguments(const BrowserLaunch& launch) {
  std::vector<std::string> args{
      "--user-data-dir=" + launch.profile_dir.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-breakpad",
      "--password-store=basic",
      // A till's touch screen: no pinch zoom of the application.
      "--disable-pinch",
      // A window waiting off the screen (the first one until its page has
      // painted, the main one until its page has loaded) counts as hidden to
      // the browser, which then holds back its frames and slows its timers:
      // it would paint and load only once it was moved in.
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
      "--disable-background-timer-throttling",
      "--window-size=" + std::to_string(launch.width) + "," + std::to_string(launch.height),
      "--window-position=" + std::to_string(kOffScreen) + "," + std::to_string(kOffScreen),
  };
  if (launch.kiosk_printing) args.push_back("--kiosk-printing");
  // An empty class adds no switch, which leaves the browser's own class in place.
  if (!launch.window_class.empty()) args.push_back("--class=" + launch.window_class);
  if (launch.run_as_root) {
    args.push_back("--no-sandbox");
    args.push_back("--test-type");
  }
  args.push_back("--app=" + launch.first_url);
  return args;
}

}  // namespace kv::platform::webview::browser
