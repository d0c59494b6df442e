// The webview facility on a real display (Xvfb) and session bus, built once
// per backend (GTK + WebKitGTK, and the browser over its DevTools pipe):
// pages from
// data: addresses and from the application's own scheme, init scripts,
// navigation filter, page-load events, script messages, requests from other
// threads, the run events, the single-instance guard and real pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop_instance.h"
#include "platform/webview.h"
#include "xwin_answer.h"
#ifdef KV_WEBVIEW_BROWSER
#include "platform/browser/browser_locate.h"
#include "platform/net.h"
#endif

namespace wv = kv::platform::webview;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string g_self;  // this program, for the second-instance run

std::string unique_app_id() {
  std::random_device rd;
  std::ostringstream id;
  id << "org.kestavion.webviewtest.r" << std::hex << rd() << rd();
  return id.str();
}

bool have_display() {
#ifdef KV_WEBVIEW_BROWSER
  // The browser backend also needs a browser.
  if (!kv::platform::webview::browser::locate_browser(std::nullopt)) return false;
#endif
  return std::getenv("DISPLAY") != nullptr;
}

// Runs the application; quits it with 124 when it is still running after
// `limit`, so that a broken case fails instead of hanging.
int run_with_deadline(wv::App& app, std::chrono::seconds limit = 40s) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread dog([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, limit, [&] { return done; })) app.quit(124);
  });
  const int rc = app.run({"gtk_webview_tests"});
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  dog.join();
  return rc;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A 2x2 red PNG.
const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd, 0xd4, 0x9a, 0x73, 0x00,
    0x00, 0x00, 0x10, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x44, 0x0c, 0x10,
    0x0a, 0x00, 0x1f, 0xee, 0x03, 0xfd, 0x8b, 0x5f, 0x14, 0xd4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e,
    0x44, 0xae, 0x42, 0x60, 0x82};

class WebviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display (run under run_with_display.sh), or no browser";
  }
};

struct Recorded {
  std::mutex m;
  std::vector<wv::ScriptMessage> messages;
  std::vector<std::string> events;
  void event(std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  }
};

// A channel that records each message and ends the application.
wv::ScriptChannel record_and_quit(std::string name, Recorded& rec) {
  return wv::ScriptChannel{.name = std::move(name), .handler = [&rec](wv::App& app, const wv::ScriptMessage& m) {
                             std::lock_guard lock(rec.m);
                             rec.messages.push_back(m);
                             app.quit(0);
                             return wv::ScriptReply(std::string("null"));
                           }};
}

std::string describe(const wv::RunEvent& e) {
  std::string code = e.exit_code ? std::to_string(*e.exit_code) : "-";
  switch (e.kind) {
    case wv::RunEventKind::exit_requested:
      return "exit_requested " + code;
    case wv::RunEventKind::exit:
      return "exit " + code;
    case wv::RunEventKind::window_close_requested:
      return "close_requested " + e.label;
  }
  return "?";
}

TEST(WebviewOptions, CreateRefusesInvalidOptions) {
  struct Case {
    const char* what;
    wv::AppOptions options;
    const char* error_part;
  };
  std::vector<Case> cases;
  cases.push_back({"app id", wv::AppOptions{.application_id = "no dots"}, "application id"});
  cases.push_back({"reserved scheme",
                   wv::AppOptions{.application_id = "org.example.a", .schemes = {wv::UriScheme{.name = "https"}}},
                   "scheme"});
  cases.push_back({"upper-case scheme",
                   wv::AppOptions{.application_id = "org.example.a", .schemes = {wv::UriScheme{.name = "Kv"}}},
                   "scheme"});
  cases.push_back({"channel twice",
                   wv::AppOptions{.application_id = "org.example.a",
                                  .script_channels = {wv::ScriptChannel{.name = "x"}, wv::ScriptChannel{.name = "x"}}},
                   "twice"});
  for (auto& c : cases) {
    auto app = wv::App::create(std::move(c.options));
    ASSERT_FALSE(app.has_value()) << c.what;
    EXPECT_NE(app.error().find(c.error_part), std::string::npos) << c.what << ": " << app.error();
  }
}

TEST(WebviewOptions, OpenWithDefaultHandlerRefusesWhatItCannotOpen) {
  EXPECT_FALSE(wv::open_with_default_handler("/etc/passwd").has_value());
  EXPECT_FALSE(wv::open_with_default_handler("").has_value());
  EXPECT_FALSE(wv::open_with_default_handler("kv-nohandler-test:anything").has_value());
}

// The page of the application's scheme posts a message from its first script:
// the init script must already have run, and the message carries the page's
// address and window; the handler's reply reaches the page.
TEST_F(WebviewTest, SchemePageSeesInitScriptAndTalksBack) {
  Recorded rec;
  std::vector<wv::SchemeRequest> requests;
  const std::string page =
      "<!doctype html><title>t</title><script>"
      "const probe = window.webkit.messageHandlers.probe;"
      "probe.postMessage({early: window.__kvInit === 'yes'})"
      "  .then(r => probe.postMessage({got: r.n}))"
      "  .then(() => probe.postMessage('deny me'))"
      "  .catch(e => probe.postMessage({error: String(e.message || e)}));"
      "</script>";
  wv::AppOptions options{.application_id = unique_app_id()};
  options.schemes.push_back(wv::UriScheme{
      .name = "kvtest", .handler = [&](const wv::SchemeRequest& r) {
        requests.push_back(r);
        if (r.path != "/index.html") return wv::SchemeResponse{.status = 404, .mime_type = "text/plain"};
        return wv::SchemeResponse{.mime_type = "text/html", .body = page};
      }});
  options.script_channels.push_back(
      wv::ScriptChannel{.name = "probe", .handler = [&](wv::App& app, const wv::ScriptMessage& m) -> wv::ScriptReply {
                          std::lock_guard lock(rec.m);
                          rec.messages.push_back(m);
                          if (m.body_json == "\"deny me\"") return std::unexpected(std::string("denied here"));
                          if (m.body_json.find("error") != std::string::npos) app.quit(0);
                          return std::string(R"({"n": 5})");
                        }});
  options.setup = [](wv::App& app) -> std::expected<void, std::string> {
    auto w = app.create_window(wv::WindowOptions{
        .label = "w", .title = "Scheme", .url = "kvtest://app/index.html", .init_script = "window.__kvInit = 'yes';"});
    if (!w) return std::unexpected(w.error());
    return {};
  };
  auto app = wv::App::create(std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(run_with_deadline(*app), 0);

  ASSERT_EQ(rec.messages.size(), 4u);
  EXPECT_EQ(rec.messages[0].body_json, R"({"early":true})");
  EXPECT_EQ(rec.messages[0].page_url, "kvtest://app/index.html");
  EXPECT_EQ(rec.messages[0].window_label, "w");
  EXPECT_EQ(rec.messages[0].channel, "probe");
  EXPECT_EQ(rec.messages[1].body_json, R"({"got":5})");
  EXPECT_EQ(rec.messages[3].body_json, R"({"error":"denied here"})");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].path, "/index.html");
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].window_label, "w");
}

// Extra response headers reach the engine: a Content-Security-Policy header
// that forbids scripts stops the page's inline script. The probe is evaluated
// from another thread once the page has loaded.
struct CspCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  const char* expected;
};

void PrintTo(const CspCase& c, std::ostream* os) { *os << c.name; }

class WebviewCspTest : public WebviewTest, public ::testing::WithParamInterface<CspCase> {};

TEST_P(WebviewCspTest, ResponseHeadersApply) {
  Recorded rec;
  std::vector<std::thread> threads;
  wv::AppOptions options{.application_id = unique_app_id()};
  const auto headers = GetParam().headers;
  options.schemes.push_back(wv::UriScheme{.name = "kvtest", .handler = [headers](const wv::SchemeRequest&) {
                                            return wv::SchemeResponse{
                                                .mime_type = "text/html",
                                                .body = "<script>window.inlineRan = true</script>",
                                                .headers = headers};
                                          }});
  options.script_channels.push_back(record_and_quit("probe", rec));
  options.setup = [&](wv::App& app) -> std::expected<void, std::string> {
    wv::WindowOptions w{.label = "csp", .url = "kvtest://app/index.html"};
    w.on_page_load = [&](const wv::Window& win, const wv::PageLoad& load) {
      if (load.kind != wv::PageLoadKind::finished) return;
      threads.emplace_back([win] {
        win.eval("window.webkit.messageHandlers.probe.postMessage({inline: window.inlineRan === true})");
      });
    };
    auto made = app.create_window(std::move(w));
    if (!made) return std::unexpected(made.error());
    return {};
  };
  auto app = wv::App::create(std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(run_with_deadline(*app), 0);
  for (auto& t : threads) t.join();
  ASSERT_EQ(rec.messages.size(), 1u);
  EXPECT_EQ(rec.messages[0].body_json, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, WebviewCspTest,
    ::testing::Values(CspCase{"none", {}, R"({"inline":true})"},
                      CspCase{"csp_forbids_scripts",
                              {{"Content-Security-Policy", "default-src 'self'; script-src 'none'"}},
                              R"({"inline":false})"},
                      CspCase{"csp_allows_inline",
                              {{"Content-Security-Policy", "default-src 'self'; script-src 'self' 'unsafe-inline'"}},
                              R"({"inline":true})"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A page that tries to leave for a refused address stays where it is; the
// filter sees the exact target, and only the first page loads.
TEST_F(WebviewTest, NavigationFilterCancelsRefusedAddress) {
  Recorded rec;
  std::vector<std::string> asked;
  const std::string start = "kvtest://app/index.html";
  wv::AppOptions options{.application_id = unique_app_id()};
  options.schemes.push_back(wv::UriScheme{.name = "kvtest", .handler = [](const wv::SchemeRequest&) {
                                            return wv::SchemeResponse{
                                                .mime_type = "text/html",
                                                .body = "<script>setTimeout(() => {"
                                                        " location.href = 'http://127.0.0.1:65000/denied/x' }, 50)"
                                                        "</script>"};
                                          }});
  options.script_channels.push_back(record_and_quit("probe", rec));
  options.setup = [&](wv::App& app) -> std::expected<void, std::string> {
    wv::WindowOptions w{.label = "nav", .url = start};
    w.navigation_filter = [&, app](const std::string& url) {
      asked.push_back(url);
      if (!url.starts_with("http://127.0.0.1:65000/denied")) return true;
      // Ask the page where it is once the refusal has been handled.
      app.dispatch([app] {
        if (auto win = app.window("nav")) {
          win->eval("window.webkit.messageHandlers.probe.postMessage(location.href)");
        }
      });
      return false;
    };
    w.on_page_load = [&](const wv::Window&, const wv::PageLoad& load) {
      rec.event((load.kind == wv::PageLoadKind::started ? "started " : "finished ") + load.url);
    };
    auto made = app.create_window(std::move(w));
    if (!made) return std::unexpected(made.error());
    return {};
  };
  auto app = wv::App::create(std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(run_with_deadline(*app), 0);

  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], start);
  EXPECT_EQ(asked[1], "http://127.0.0.1:65000/denied/x");
  ASSERT_EQ(rec.messages.size(), 1u);
#ifdef KV_WEBVIEW_BROWSER
  // The page itself sees the reserved loopback name its scheme is served at.
  EXPECT_EQ(rec.messages[0].body_json, "\"http://app.kvtest.localhost/index.html\"");
#else
  EXPECT_EQ(rec.messages[0].body_json, "\"" + start + "\"");
#endif
  EXPECT_EQ(rec.events, (std::vector<std::string>{"started " + start, "finished " + start}));
}

// A window made without a page, hidden, gets one only when asked: the
// filter is asked for each address, a refused one loads nothing, and the
// page then loaded is the window's first (its only load events).
TEST_F(WebviewTest, AWindowMadeWithoutAPageLoadsItsPageWhenAsked) {
  Recorded rec;
  std::vector<std::string> asked;
  const std::string refused = "kvtest://app/refused.html";
  const std::string later = "kvtest://app/later.html";
  wv::AppOptions options{.application_id = unique_app_id()};
  options.schemes.push_back(wv::UriScheme{.name = "kvtest", .handler = [](const wv::SchemeRequest& r) {
                                            if (r.path != "/later.html") return wv::SchemeResponse{.status = 404};
                                            return wv::SchemeResponse{
                                                .mime_type = "text/html",
                                                .body = "<script>addEventListener('load', () => setTimeout(() =>"
                                                        " window.webkit.messageHandlers.probe.postMessage('later'),"
                                                        " 50))</script>"};
                                          }});
  options.script_channels.push_back(record_and_quit("probe", rec));
  options.setup = [&](wv::App& app) -> std::expected<void, std::string> {
    wv::WindowOptions w{.label = "ahead", .visible = false};
    w.navigation_filter = [&](const std::string& url) {
      asked.push_back(url);
      return url != refused;
    };
    w.on_page_load = [&](const wv::Window&, const wv::PageLoad& load) {
      rec.event((load.kind == wv::PageLoadKind::started ? "started " : "finished ") + load.url);
    };
    auto made = app.create_window(std::move(w));
    if (!made) return std::unexpected(made.error());
    // Later, from another thread, as the start-up would.
    std::thread([window = *made, refused, later] {
      window.load(refused);
      std::this_thread::sleep_for(200ms);
      window.load(later);
    }).detach();
    return {};
  };
  auto app = wv::App::create(std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(run_with_deadline(*app), 0);

  EXPECT_EQ(asked, (std::vector<std::string>{refused, later}));
  ASSERT_EQ(rec.messages.size(), 1u);
  EXPECT_EQ(rec.messages[0].window_label, "ahead");
  EXPECT_EQ(rec.messages[0].body_json, "\"later\"");
  EXPECT_EQ(rec.events, (std::vector<std::string>{"started " + later, "finished " + later}));
}

// A window that was never shown closes like any other: the application
// hears of it, and as the last window it ends the run.
TEST_F(WebviewTest, AWindowNeverShownClosesLikeAnyOther) {
  std::vector<std::string> events;
  wv::AppOptions options{.application_id = unique_app_id()};
  options.on_run_event = [&](wv::App&, const wv::RunEvent& e) { events.push_back(describe(e)); };
  options.setup = [&](wv::App& app) -> std::expected<void, std::string> {
    auto made = app.create_window(wv::WindowOptions{.label = "unseen", .visible = false});
    if (!made) return std::unexpected(made.error());
    app.dispatch_after(300ms, [window = *made] { window.close(); });
    return {};
  };
  auto app = wv::App::create(std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(run_with_deadline(*app), 0);
  EXPECT_EQ(events, (std::vector<std::string>{"close_requested unseen", "exit_requested -", "exit 0"}));
}

// What the page lets the window tell about its painting.
enum class PaintSigns {
  all,           // animation frames and the browser's paint timing
  timing_only,   // no animation frame ever comes; the paint timing does
  none,          // neither: it never says it has painted
};

struct ShowWhenPaintedCase {
  const char* name;
  bool closed_first;  // the window closes right after it is asked to show
  PaintSigns signs;
  std::chrono::milliseconds at_most;
};

void PrintTo(const ShowWhenPaintedCase& c, std::ostream* os) { *os << c.name; }

class WebviewShowWhenPaintedTest : public WebviewTest, public ::testing::WithParamInterface<ShowWhenPaintedCase> {};

// A hidden window asked to show once its loaded page has painted shows, and
// then says so once (the paint's answer and the limit both come); asked
// again while on the screen it says so at once. A window gone meanwhile
// neither shows nor says anything. The page's word shows it long before a
// limit beyond the run's deadline (on the browser also when only its paint
// timing tells); a page that never draws shows at the limit.
TEST_P(WebviewShowWhenPaintedTest, ShowsOnceAndSaysSo) {
  const auto at_most = GetParam().at_most;
  int shown = 0;
  int again = 0;
  bool visible_when_shown = false;
  std::vector<std::string> events;
  wv::AppOptions options{.application_id = unique_app_id()};
  options.on_run_event = [&](wv::App&, const wv::RunEvent& e) { events.push_back(describe(e)); };
  options.setup = [&](wv::App& app) -> std::expected<void, std::string> {
    wv::WindowOptions w{.label = "later",
                        .url = "data:text/html,<body style='background:rgb(20,200,60)'>painted</body>",
                        .visible = false};
    // No animation frame, nor a timer that would stand in for them.
    if (GetParam().signs != PaintSigns::all) {
      w.init_script =
          "window.requestAnimationFrame = function () { return 0; };"
          "window.setTimeout = function () { return 0; };";
    }
    if (GetParam().signs == PaintSigns::none) {
      w.init_script +=
          "window.PerformanceObserver = undefined;"
          "performance.getEntriesByName = function () { return []; };"
          "performance.getEntriesByType = function () { return []; };";
    }
    w.on_page_load = [&, app](const wv::Window& window, const wv::PageLoad& load) {
      if (load.kind != wv::PageLoadKind::finished) return;
      window.show_when_painted(at_most, [&, app, window] {
        ++shown;
        auto state = window.state();
        visible_when_shown = state && state->visible;
        window.show_when_painted(at_most, [&, app] {
          ++again;
          // Long enough for a second answer to arrive, were there one.
          app.dispatch_after(500ms, [app] { app.quit(0); });
        });
      });
      if (GetParam().closed_first) window.close();
    };
    auto made = app.create_window(std::move(w));
    if (!made) return std::unexpected(made.error());
    return {};
  };
  auto app = wv::App::create(std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(run_with_deadline(*app), 0);
  if (GetParam().closed_first) {
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(again, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"close_requested later", "exit_requested -", "exit 0"}));
  } else {
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(again, 1);
    EXPECT_TRUE(visible_when_shown);
  }
}

std::vector<ShowWhenPaintedCase> show_when_painted_cases() {
  std::vector<ShowWhenPaintedCase> cases = {ShowWhenPaintedCase{"ThePageSaysSo", false, PaintSigns::all, 120s},
                                            ShowWhenPaintedCase{"ThePageNeverDraws", false, PaintSigns::none, 300ms},
                                            ShowWhenPaintedCase{"ClosedFirst", true, PaintSigns::all, 300ms}};
#ifdef KV_WEBVIEW_BROWSER
  // The browser's paint timing alone, without a frame or a timer.
  cases.push_back(ShowWhenPaintedCase{"ItsPaintTimingSaysSo", false, PaintSigns::timing_only, 120s});
#endif
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Windows, WebviewShowWhenPaintedTest, ::testing::ValuesIn(show_when_painted_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

#ifdef KV_WEBVIEW_BROWSER
// A web server on 127.0.0.1 for the pages of one test: each path has its
// HTML; anything else is a 404. Closed (and its thread joined) on
// destruction.
class LoopbackPages {
 public:
  explicit LoopbackPages(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    auto l = kv::platform::TcpListener::bind({kv::platform::Ipv4::loopback(), 0});
    if (!l) return;
    listener_ = std::move(*l);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto c = listener_.accept(100ms);
        if (c) serve(std::move(*c));
      }
    });
  }
  std::uint16_t port() const { return listener_.port(); }

 private:
  void serve(kv::platform::TcpStream c) {
    c.set_recv_timeout(2s);
    std::string request;
    char buf[2048];
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = c.recv_some(buf, sizeof buf);
      if (!n || *n == 0) return;
      request.append(buf, *n);
    }
    const std::size_t sp = request.find(' ');
    const std::size_t sp2 = request.find(' ', sp + 1);
    const std::string path = request.substr(sp + 1, sp2 - sp - 1);
    auto it = pages_.find(path);
    const std::string body = it == pages_.end() ? "not found" : it->second;
    const std::string head = std::string(it == pages_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                             "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    (void)c.send_all(head + body);
  }
  std::map<std::string, std::string> pages_;
  kv::platform::TcpListener listener_;
  std::jthread thread_;  // declared last: stops before the listener goes
};

// A frame of another site (127.0.0.1 and localhost are two sites, so the
// browser's site isolation puts the frame in a process of its own) gets
// the window's init script and the guard script like the top document, and
// talks over the same channels; the message says which frame it came from.
TEST_F(WebviewTest, InitAndGuardScriptsRunInAFrameOfAnotherSite) {
  const std::string report =
      "<script>"
      "var stopped = !window.dispatchEvent(new KeyboardEvent('keydown', {key: 'F12', cancelable: true}));"
      "window.webkit.messageHandlers.probe.postMessage("
      "  {top: window.top === window, init: window.__kvInit === 'yes', guarded: stopped});"
      "</script>";
  LoopbackPages frame_site({{"/frame.html", "<!doctype html><title>f</title>" + report}});
  ASSERT_NE(frame_site.port(), 0);
  LoopbackPages top_site({{"/top.html", "<!doctype html><title>t</title>" + report +
                                            "<iframe src=\"http://localhost:" + std::to_string(frame_site.port()) +
                                            "/frame.html\"></iframe>"}});
  ASSERT_NE(top_site.port(), 0);

  std::mutex m;
  std::map<std::string, std::string> by_origin;
  wv::AppOptions options{.application_id = unique_app_id()};
  options.script_channels.push_back(
      wv::ScriptChannel{.name = "probe", .handler = [&](wv::App& app, const wv::ScriptMessage& msg) {
                          std::lock_guard lock(m);
                          by_origin[msg.frame_origin] = msg.body_json;
                          if (by_origin.size() == 2) app.quit(0);
                          return wv::ScriptReply(std::string("null"));
                        }});
  const std::string top_url = "http://127.0.0.1:" + std::to_string(top_site.port()) + "/top.html";
  options.setup = [&](wv::App& app) -> std::expected<void, std::string> {
    auto w = app.create_window(
        wv::WindowOptions{.label = "w", .title = "Frames", .url = top_url, .init_script = "window.__kvInit = 'yes';"});
    if (!w) return std::unexpected(w.error());
    return {};
  };
  auto app = wv::App::create(std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(run_with_deadline(*app), 0);

  std::lock_guard lock(m);
  EXPECT_EQ(by_origin["http://127.0.0.1:" + std::to_string(top_site.port())],
            R"({"top":true,"init":true,"guarded":true})");
  EXPECT_EQ(by_origin["http://localhost:" + std::to_string(frame_site.port())],
            R"({"top":false,"init":true,"guarded":true})");
}
#endif

#ifdef KV_WEBVIEW_BROWSER
// A window waiting off the screen (hidden, or the first one until its page
// has painted) is not a background window to the browser: its page is
// visible and draws frames there, so it is ready when it is moved in.
TEST_F(WebviewTest, AWindowOffTheScreenDrawsItsFrames) {
  Recorded rec;
  const std::string page =
      "<!doctype html><title>off</title><script>"
      "let frames = 0;"
      "function frame() {"
      "  if (++frames < 3) { requestAnimationFrame(frame); return; }"
      "  window.webkit.messageHandlers.probe.postMessage({visibility: document.visibilityState, frames: frames});"
      "}"
      "requestAnimationFrame(frame);"
      "</script>";
  wv::AppOptions options{.application_id = unique_app_id()};
  options.schemes.push_back(wv::UriScheme{.name = "kvtest", .handler = [&](const wv::SchemeRequest&) {
                                            return wv::SchemeResponse{.mime_type = "text/html", .body = page};
                                          }});
  options.script_channels.push_back(record_and_quit("probe", rec));
  options.setup = [](wv::App& app) -> std::expected<void, std::string> {
    auto w = app.create_window(
        wv::WindowOptions{.label = "off", .url = "kvtest://app/off.html", .inner_size = {400, 300}, .visible = false});
    if (!w) return std::unexpected(w.error());
    return {};
  };
  auto app = wv::App::create(std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(run_with_deadline(*app), 0);
  ASSERT_EQ(rec.messages.size(), 1u);
  EXPECT_EQ(rec.messages[0].body_json, R"({"visibility":"visible","frames":3})");
}
#endif

#ifndef KV_WEBVIEW_BROWSER
// The exit status of `--claim ID` in a process of its own.
int claim_elsewhere(const std::string& id) {
  const int rc = std::system((shell_quote(g_self) + " --claim " + shell_quote(id)).c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The application's name claimed ahead in this process: another process
// finds it taken, the application made later here is the first instance
// (its setup runs), and a second start hands over to it as ever.
TEST_F(WebviewTest, AnInstanceClaimedAheadIsTheApplicationsFirst) {
  const std::string id = unique_app_id();
  EXPECT_EQ(claim_elsewhere(unique_app_id()), 10);  // a free name: that process's
  ASSERT_EQ(kv::platform::claim_desktop_instance(id), kv::platform::InstanceClaim::first);
  EXPECT_EQ(kv::platform::claim_desktop_instance(id), kv::platform::InstanceClaim::first);  // still ours
  EXPECT_EQ(claim_elsewhere(id), 11);

  bool set_up = false;
  std::vector<std::string> got_args;
  int second_rc = -1;
  std::thread second;
  wv::AppOptions options{.application_id = id};
  options.on_second_instance = [&](wv::App& app, const std::vector<std::string>& args, const std::string&) {
    got_args = args;
    app.quit(0);
  };
  options.setup = [&](wv::App& app) -> std::expected<void, std::string> {
    set_up = true;
    auto w = app.create_window(wv::WindowOptions{.label = "first", .url = "data:text/html,first"});
    if (!w) return std::unexpected(w.error());
    second = std::thread([&] {
      second_rc = std::system((shell_quote(g_self) + " --second-instance " + shell_quote(id) + " again").c_str());
    });
    return {};
  };
  auto app = wv::App::create(std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(run_with_deadline(*app), 0);
  if (second.joinable()) second.join();
  EXPECT_TRUE(set_up);
  EXPECT_EQ(second_rc, 0);
  EXPECT_EQ(got_args, (std::vector<std::string>{g_self, "again"}));
}

// A start while the first one holds only its claim (its application not
// made yet) waits until the application answers, then hands over to it.
TEST_F(WebviewTest, ASecondStartWaitsForTheApplicationOfAClaimAhead) {
  const std::string id = unique_app_id();
  ASSERT_EQ(kv::platform::claim_desktop_instance(id), kv::platform::InstanceClaim::first);
  int second_rc = -1;
  std::thread second([&] {
    second_rc = std::system((shell_quote(g_self) + " --second-instance " + shell_quote(id) + " early").c_str());
  });
  // The second start is on its way before the application exists.
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> got_args;
  wv::AppOptions options{.application_id = id};
  options.on_second_instance = [&](wv::App& app, const std::vector<std::string>& args, const std::string&) {
    got_args = args;
    app.quit(0);
  };
  options.setup = [](wv::App& app) -> std::expected<void, std::string> {
    auto w = app.create_window(wv::WindowOptions{.label = "first", .url = "data:text/html,first"});
    if (!w) return std::unexpected(w.error());
    return {};
  };
  auto app = wv::App::create(std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(run_with_deadline(*app), 0);
  second.join();
  EXPECT_EQ(second_rc, 0);
  EXPECT_EQ(got_args, (std::vector<std::string>{g_self, "early"}));
}
#endif

using kv::test::xwin;

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The user's close (a window manager's close button) asks first: a refusal
// keeps the window and its page, the page's own navigations (a new address,
// steps through its history) are no close (nor, on the browser, its reload
// key), and the close that is let go ends the run.
TEST_F(WebviewTest, AUsersCloseAsksFirstAndGoesOnlyWhenLetGo) {
  Recorded rec;
  std::atomic<int> asks{0};
  std::mutex m;
  std::vector<std::string> loads;
  std::string steps;  // where the worker got to
  std::thread worker;
  const std::string title = "kv-close-" + unique_app_id().substr(26);
  auto loaded = [&](const std::string& url, std::size_t times) {
    return wait_for(
        [&] {
          std::lock_guard lock(m);
          return static_cast<std::size_t>(std::count(loads.begin(), loads.end(), url)) >= times;
        },
        30s);
  };

  wv::AppOptions options{.application_id = unique_app_id()};
  options.schemes.push_back(wv::UriScheme{.name = "kvtest", .handler = [title](const wv::SchemeRequest&) {
                                            return wv::SchemeResponse{.mime_type = "text/html",
                                                                      .body = "<title>" + title + "</title><p>page</p>"
                                                                              "<script>addEventListener('pageshow', () =>"
                                                                              " window.webkit.messageHandlers.shown"
                                                                              ".postMessage(location.pathname))</script>"};
                                          }});
  // Each page shown, also one the back-forward cache keeps (no load then).
  options.script_channels.push_back(wv::ScriptChannel{.name = "shown", .handler = [&](wv::App&, const wv::ScriptMessage& msg) {
                                                        std::lock_guard lock(m);
                                                        loads.push_back(msg.body_json);
                                                        return wv::ScriptReply(std::string("null"));
                                                      }});
  options.on_run_event = [&](wv::App&, const wv::RunEvent& e) { rec.event(describe(e)); };
  options.setup = [&](wv::App& app) -> std::expected<void, std::string> {
    wv::WindowOptions w{.label = "main", .title = title, .url = "kvtest://app/a.html", .inner_size = {500, 400}};
    w.on_close_request = [&](const wv::Window&) { return ++asks >= 2; };
    auto made = app.create_window(std::move(w));
    if (!made) return std::unexpected(made.error());
    worker = std::thread([&, app] {
      auto step = [&](const char* name, bool ok) {
        if (ok) steps += std::string(name) + " ";
        return ok;
      };
      std::string id;
      const bool ready = step("loaded", loaded("\"/a.html\"", 1)) &&
                         step("found", wait_for([&] { return !(id = xwin({"owned", std::to_string(::getpid())})).empty(); }, 30s));
      if (!ready) return app.quit(3);
      id = id.substr(0, id.find('\n'));
      xwin({"close", id});
      if (!step("asked", wait_for([&] { return asks.load() == 1; }, 30s))) return app.quit(4);
      // The window and its page are still there: the page goes on by itself.
      if (auto main = app.window("main")) main->eval("location.href = 'b.html'");
      if (!step("navigated", loaded("\"/b.html\"", 1))) return app.quit(5);
      if (auto main = app.window("main")) main->eval("history.back()");
      if (!step("back", loaded("\"/a.html\"", 2))) return app.quit(7);
      if (auto main = app.window("main")) main->eval("history.forward()");
      if (!step("forward", loaded("\"/b.html\"", 2))) return app.quit(8);
#ifdef KV_WEBVIEW_BROWSER
      xwin({"press", id, "F5"});
      if (!step("reloaded", loaded("\"/b.html\"", 3))) return app.quit(6);
#endif
      if (asks.load() == 1) steps += "unasked ";
      xwin({"close", id});  // let go this time: the run ends
    });
    return {};
  };
  auto app = wv::App::create(std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(run_with_deadline(*app, 120s), 0) << steps;
  worker.join();

#ifdef KV_WEBVIEW_BROWSER
  EXPECT_EQ(steps, "loaded found asked navigated back forward reloaded unasked ");
#else
  EXPECT_EQ(steps, "loaded found asked navigated back forward unasked ");
#endif
  EXPECT_EQ(asks.load(), 2);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"close_requested main", "exit_requested -", "exit 0"}));
}

// Windows are created, queried, shown, focused and closed from a thread other
// than the UI thread; dispatch() runs on the UI thread; closing the last
// window ends the application with the run events in order; a handle to a
// closed window does nothing.
TEST_F(WebviewTest, RequestsFromAnotherThreadAndCloseOfLastWindow) {
  Recorded rec;
  std::thread worker;
  std::atomic<bool> dispatched_on_ui{false};
  std::optional<wv::WindowState> hidden, shown;
  bool focused = false;
  bool loaded_while_hidden = false;
  std::string duplicate_error, icon_error;
  std::optional<wv::Window> closed;

  wv::AppOptions options{.application_id = unique_app_id()};
  options.on_run_event = [&](wv::App&, const wv::RunEvent& e) { rec.event(describe(e)); };
  options.setup = [&](wv::App& app) -> std::expected<void, std::string> {
    worker = std::thread([&, app] {
      wv::WindowOptions w{.label = "w",
                          .title = "Threads",
                          .url = "data:text/html,<p>hello</p>",
                          .inner_size = {640, 480},
                          .min_inner_size = wv::Size{320, 240},
                          .visible = false,
                          .centered = true,
                          .window_background = wv::Rgba{11, 18, 40, 255},
                          .webview_background = wv::Rgba{11, 18, 40, 255},
                          .icon_png = std::string(reinterpret_cast<const char*>(kPng), sizeof kPng)};
      // A hidden window loads its page all the same.
      auto loaded = std::make_shared<std::promise<void>>();
      auto once = std::make_shared<bool>(false);
      w.on_page_load = [loaded, once](const wv::Window&, const wv::PageLoad& load) {
        if (load.kind == wv::PageLoadKind::finished && !*once) {
          *once = true;
          loaded->set_value();
        }
      };
      auto win = app.create_window(w);
      if (!win) {
        rec.event("create failed: " + win.error());
        app.quit(3);
        return;
      }
      auto duplicate = app.create_window(wv::WindowOptions{.label = "w"});
      if (!duplicate) duplicate_error = duplicate.error();
      auto bad_icon = app.create_window(wv::WindowOptions{.label = "x", .icon_png = "not a png"});
      if (!bad_icon) icon_error = bad_icon.error();
      loaded_while_hidden = loaded->get_future().wait_for(30s) == std::future_status::ready;
      hidden = win->state();
      win->show();
      win->unminimize();
      win->focus();
      for (int i = 0; i < 100; ++i) {
        shown = win->state();
        if (shown && shown->visible && shown->focused) break;
        std::this_thread::sleep_for(50ms);
      }
      focused = shown && shown->focused;
      std::promise<void> ran;
      app.dispatch([&] {
        dispatched_on_ui = app.on_ui_thread();
        ran.set_value();
      });
      ran.get_future().wait();
      closed = app.window("w");
      if (closed) closed->close();
    });
    return {};
  };
  auto app = wv::App::create(std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(run_with_deadline(*app), 0);
  worker.join();

  ASSERT_TRUE(hidden.has_value()) << ::testing::PrintToString(rec.events);
  EXPECT_TRUE(loaded_while_hidden);
  EXPECT_FALSE(hidden->visible);
  EXPECT_EQ(hidden->url, "data:text/html,<p>hello</p>");
  EXPECT_EQ(hidden->title, "Threads");
  EXPECT_EQ(hidden->inner_size, (wv::Size{640, 480}));
  ASSERT_TRUE(shown.has_value());
  EXPECT_TRUE(shown->visible);
  EXPECT_TRUE(focused);
  EXPECT_TRUE(dispatched_on_ui);
  EXPECT_NE(duplicate_error.find("already open"), std::string::npos) << duplicate_error;
  EXPECT_NE(icon_error.find("window icon"), std::string::npos) << icon_error;
  EXPECT_EQ(rec.events, (std::vector<std::string>{"close_requested w", "exit_requested -", "exit 0"}));

  // After the end: the handle and lookups find nothing, requests are no-ops.
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(closed->exists());
  EXPECT_FALSE(closed->state().has_value());
  std::thread late([&] {
    closed->show();
    closed->focus();
    closed->eval("1");
    closed->close();
    EXPECT_FALSE(app->window("w").has_value());
    EXPECT_FALSE(app->create_window(wv::WindowOptions{.label = "late"}).has_value());
  });
  late.join();
}

// quit() from another thread and termination signals end the loop with their
// exit codes, through exit_requested and exit.
struct QuitCase {
  const char* name;
  int signal_number;  // 0: quit(7) from another thread
  int expected_code;
  const char* termination;
};

void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

class WebviewQuitTest : public WebviewTest, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(WebviewQuitTest, EndsWithItsCode) {
  Recorded rec;
  std::thread worker;
  const QuitCase c = GetParam();
  wv::AppOptions options{.application_id = unique_app_id()};
  options.on_run_event = [&](wv::App&, const wv::RunEvent& e) { rec.event(describe(e)); };
  options.on_termination = [&](wv::App&, wv::Termination t) {
    rec.event(t == wv::Termination::interrupt ? "interrupt" : t == wv::Termination::terminate ? "terminate" : "other");
  };
  options.setup = [&](wv::App& app) -> std::expected<void, std::string> {
    auto w = app.create_window(wv::WindowOptions{.label = "q", .url = "data:text/html,q"});
    if (!w) return std::unexpected(w.error());
    if (c.signal_number == 0) {
      worker = std::thread([app] { app.quit(7); });
    } else {
      const int sig = c.signal_number;
      // As from outside: to the process, not to one thread.
      app.dispatch([sig] { ::kill(::getpid(), sig); });
    }
    return {};
  };
  auto app = wv::App::create(std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(run_with_deadline(*app), c.expected_code);
  if (worker.joinable()) worker.join();
  std::vector<std::string> expected;
  if (*c.termination) expected.push_back(c.termination);
  expected.push_back("exit_requested " + std::to_string(c.expected_code));
  expected.push_back("exit " + std::to_string(c.expected_code));
  EXPECT_EQ(rec.events, expected);
}

INSTANTIATE_TEST_SUITE_P(Ways, WebviewQuitTest,
                         ::testing::Values(QuitCase{"quit", 0, 7, ""},
                                           QuitCase{"sigterm", SIGTERM, 128 + SIGTERM, "terminate"},
                                           QuitCase{"sigint", SIGINT, 128 + SIGINT, "interrupt"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A quit asked on the UI thread by a caller that holds a lock its run
// events take: the events come after the call has returned (raised inside
// it, they waited for that lock for ever).
TEST_F(WebviewTest, AQuitOnTheUiThreadRaisesItsRunEventsAfterTheCall) {
  std::timed_mutex held;
  std::vector<std::string> seen;  // UI thread only
  wv::AppOptions options{.application_id = unique_app_id()};
  options.on_run_event = [&](wv::App&, const wv::RunEvent& e) {
    if (e.kind != wv::RunEventKind::exit_requested) return;
    std::unique_lock lock(held, std::defer_lock);
    seen.push_back(lock.try_lock_for(5s) ? "event with the lock" : "event without the lock");
  };
  options.setup = [&](wv::App& app) -> std::expected<void, std::string> {
    auto w = app.create_window(wv::WindowOptions{.label = "first", .url = "data:text/html,first"});
    if (!w) return std::unexpected(w.error());
    app.dispatch([&, app] {
      std::lock_guard lock(held);
      app.quit(7);
      seen.push_back("call returned");
    });
    return {};
  };
  auto app = wv::App::create(std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(run_with_deadline(*app), 7);
  EXPECT_EQ(seen, (std::vector<std::string>{"call returned", "event with the lock"}));
}

TEST_F(WebviewTest, SetupFailureEndsWithoutWindowOrEvents) {
  Recorded rec;
  wv::AppOptions options{.application_id = unique_app_id()};
  options.on_run_event = [&](wv::App&, const wv::RunEvent& e) { rec.event(describe(e)); };
  options.setup = [](wv::App&) -> std::expected<void, std::string> { return std::unexpected(std::string("no")); };
  auto app = wv::App::create(std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(run_with_deadline(*app), 1);
  EXPECT_TRUE(rec.events.empty());
}

// A web process started ahead of the windows belongs to none of them: the
// windows made after it keep their own init scripts and channels (each its
// own), and the run ends as if it were not there, with windows or without.
struct NextProcessCase {
  const char* name;
  int windows;  // made after the process was started; 0: quit(5) instead
};

void PrintTo(const NextProcessCase& c, std::ostream* os) { *os << c.name; }

class WebviewNextProcessTest : public WebviewTest, public ::testing::WithParamInterface<NextProcessCase> {};

TEST_P(WebviewNextProcessTest, IsNoWindowAndLeavesWindowsTheirOwn) {
  const NextProcessCase c = GetParam();
  Recorded rec;
  const std::string page =
      "<!doctype html><title>n</title><script>"
      "window.webkit.messageHandlers.probe.postMessage(String(window.__kvWhich));"
      "</script>";
  wv::AppOptions options{.application_id = unique_app_id()};
  options.on_run_event = [&](wv::App&, const wv::RunEvent& e) { rec.event(describe(e)); };
  options.schemes.push_back(wv::UriScheme{.name = "kvtest", .handler = [&](const wv::SchemeRequest&) {
                                            return wv::SchemeResponse{.mime_type = "text/html", .body = page};
                                          }});
  // Each window is made once the one before has its page (the browser
  // backend opens a window from an open window's page).
  std::mutex said_m;
  std::condition_variable said_cv;
  options.script_channels.push_back(
      wv::ScriptChannel{.name = "probe", .handler = [&](wv::App&, const wv::ScriptMessage& m) -> wv::ScriptReply {
                          {
                            std::lock_guard wake(said_m);
                            std::lock_guard lock(rec.m);
                            rec.messages.push_back(m);
                          }
                          said_cv.notify_all();
                          return std::string("null");
                        }});
  std::thread worker;
  options.setup = [&](wv::App& app) -> std::expected<void, std::string> {
    app.start_next_web_process();
    app.start_next_web_process();  // once only
    if (c.windows == 0) {
      app.dispatch_after(300ms, [app] { app.quit(5); });
      return {};
    }
    worker = std::thread([&, app] {
      for (int i = 1; i <= c.windows; ++i) {
        const std::string which = "w" + std::to_string(i);
        auto w = app.create_window(wv::WindowOptions{.label = which,
                                                     .url = "kvtest://app/" + which + ".html",
                                                     .inner_size = {320, 240},
                                                     .init_script = "window.__kvWhich = '" + which + "';"});
        if (!w) {
          rec.event("create failed: " + w.error());
          app.quit(3);
          return;
        }
        std::unique_lock lock(said_m);
        said_cv.wait_for(lock, 30s, [&] {
          std::lock_guard l(rec.m);
          return rec.messages.size() >= static_cast<std::size_t>(i);
        });
      }
      for (int i = 1; i <= c.windows; ++i) {
        if (auto w = app.window("w" + std::to_string(i))) w->close();
      }
    });
    return {};
  };
  auto app = wv::App::create(std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  if (c.windows == 0) {
    EXPECT_EQ(run_with_deadline(*app), 5);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"exit_requested 5", "exit 5"}));
    return;
  }
  EXPECT_EQ(run_with_deadline(*app), 0);
  worker.join();
  std::map<std::string, std::string> said;  // window -> what its init script set
  for (const auto& m : rec.messages) said[m.window_label] = m.body_json;
  std::map<std::string, std::string> expected;
  for (int i = 1; i <= c.windows; ++i) expected["w" + std::to_string(i)] = "\"w" + std::to_string(i) + "\"";
  EXPECT_EQ(said, expected);
  // The last window's close ends the run; no other window kept it going.
  ASSERT_GE(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[rec.events.size() - 2], "exit_requested -");
  EXPECT_EQ(rec.events.back(), "exit 0");
}

INSTANTIATE_TEST_SUITE_P(Runs, WebviewNextProcessTest,
                         ::testing::Values(NextProcessCase{"one_window", 1}, NextProcessCase{"two_windows", 2},
                                           NextProcessCase{"no_window", 0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A second start of the same application hands its arguments and working
// folder to the first one and ends with 0; the first one keeps running.
TEST_F(WebviewTest, SecondStartReachesFirstInstance) {
  const std::string id = unique_app_id();
  const fs::path cwd = fs::temp_directory_path() / (id + ".cwd");
  fs::create_directories(cwd);
  std::vector<std::string> got_args;
  std::string got_cwd;
  int second_rc = -1;
  std::thread second;

  wv::AppOptions options{.application_id = id};
  options.on_second_instance = [&](wv::App& app, const std::vector<std::string>& args, const std::string& dir) {
    got_args = args;
    got_cwd = dir;
    app.quit(0);
  };
  options.setup = [&](wv::App& app) -> std::expected<void, std::string> {
    auto w = app.create_window(wv::WindowOptions{.label = "first", .url = "data:text/html,first"});
    if (!w) return std::unexpected(w.error());
    second = std::thread([&] {
      const std::string cmd = "cd " + shell_quote(cwd.string()) + " && exec " + shell_quote(g_self) +
                              " --second-instance " + shell_quote(id) + " hello 'two words'";
      second_rc = std::system(cmd.c_str());
    });
    return {};
  };
  auto app = wv::App::create(std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(run_with_deadline(*app), 0);
  second.join();
  EXPECT_EQ(second_rc, 0);
  EXPECT_EQ(got_args, (std::vector<std::string>{g_self, "hello", "two words"}));
  EXPECT_EQ(fs::weakly_canonical(got_cwd), fs::weakly_canonical(cwd));
  fs::remove_all(cwd);
}

// A window really paints: the centre of the screen shows the page over the
// webview's background colour.
TEST_F(WebviewTest, WindowRendersPage) {
  if (std::system("command -v import >/dev/null 2>&1 && command -v convert >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ImageMagick missing";
  }
  const fs::path dir = fs::temp_directory_path() / (unique_app_id() + ".shot");
  fs::create_directories(dir);
  const fs::path shot = dir / "screen.png";
  const fs::path pixel = dir / "pixel.txt";
  std::thread grabber;
  int grab_rc = -1;
  std::string rgb;

  wv::AppOptions options{.application_id = unique_app_id()};
  options.setup = [&](wv::App& app) -> std::expected<void, std::string> {
    wv::WindowOptions w{
        .label = "paint",
        .url = "data:text/html,<h1>Kestavion</h1>",
        .inner_size = {600, 400},
        .centered = true,
        // A page without a background of its own shows the webview's.
        .window_background = wv::Rgba{200, 20, 20, 255},
        .webview_background = wv::Rgba{20, 200, 60, 255}};
    w.on_page_load = [&, app](const wv::Window&, const wv::PageLoad& load) {
      if (load.kind != wv::PageLoadKind::finished || grabber.joinable()) return;
      grabber = std::thread([&, app] {
        // The first frames may reach the screen a little after the load.
        for (int attempt = 0; attempt < 20; ++attempt) {
          std::this_thread::sleep_for(300ms);
          const std::string cmd = "import -window root " + shell_quote(shot.string()) + " && convert " +
                                  shell_quote(shot.string()) +
                                  " -gravity center -crop 1x1+0+0 +repage -format "
                                  "'%[fx:int(255*r+0.5)],%[fx:int(255*g+0.5)],%[fx:int(255*b+0.5)]' info: > " +
                                  shell_quote(pixel.string());
          grab_rc = std::system(cmd.c_str());
          std::ifstream in(pixel);
          std::getline(in, rgb);
          if (grab_rc != 0 || rgb == "20,200,60") break;
        }
        app.quit(0);
      });
    };
    auto made = app.create_window(std::move(w));
    if (!made) return std::unexpected(made.error());
    return {};
  };
  auto app = wv::App::create(std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(run_with_deadline(*app), 0);
  if (grabber.joinable()) grabber.join();
  ASSERT_EQ(grab_rc, 0);
  EXPECT_EQ(rgb, "20,200,60");
  if (const char* keep = std::getenv("KV_WEBVIEW_SCREENSHOT")) {
    fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
  }
  fs::remove_all(dir);
}

// An SVG document of `size` filled with `fill`.
std::string filled_svg(wv::Size size, const char* fill) {
  return "<svg xmlns='http://www.w3.org/2000/svg' width='" + std::to_string(size.width) + "' height='" +
         std::to_string(size.height) + "'><rect width='100%' height='100%' fill='" + fill + "'/></svg>";
}

// The centre pixel of the screen as "r,g,b"; empty when it cannot be taken.
std::string centre_pixel(const fs::path& dir) {
  const fs::path shot = dir / "screen.png";
  const fs::path pixel = dir / "pixel.txt";
  const std::string cmd = "import -window root " + shell_quote(shot.string()) + " && convert " +
                          shell_quote(shot.string()) +
                          " -gravity center -crop 1x1+0+0 +repage -format "
                          "'%[fx:int(255*r+0.5)],%[fx:int(255*g+0.5)],%[fx:int(255*b+0.5)]' info: > " +
                          shell_quote(pixel.string());
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(pixel);
  std::string rgb;
  std::getline(in, rgb);
  return rgb;
}

// Polls the screen's centre until it shows `wanted` (at most ~6 s).
std::string wait_for_pixel(const fs::path& dir, const std::string& wanted) {
  std::string rgb;
  for (int attempt = 0; attempt < 20; ++attempt) {
    rgb = centre_pixel(dir);
    if (rgb.empty() || rgb == wanted) break;
    std::this_thread::sleep_for(300ms);
  }
  return rgb;
}

#ifdef KV_WEBVIEW_BROWSER
// The browser's first window with a drawn placeholder: on the screen first
// with the drawing (never the browser's blank frame), then with its page;
// without a drawing, with its page only once that has painted.
struct FirstLookCase {
  const char* name;
  bool drawing;   // a placeholder_svg
  bool url_at_once;  // else made without a page, loaded when on the screen
  const char* first_look;
};

void PrintTo(const FirstLookCase& c, std::ostream* os) { *os << c.name; }

class WebviewFirstLookTest : public WebviewTest, public ::testing::WithParamInterface<FirstLookCase> {};

TEST_P(WebviewFirstLookTest, FirstFrameOnTheScreenIsTheDrawingOrThePage) {
  if (std::system("command -v import >/dev/null 2>&1 && command -v convert >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ImageMagick missing";
  }
  const FirstLookCase c = GetParam();
  const fs::path dir = fs::temp_directory_path() / (unique_app_id() + ".look");
  fs::create_directories(dir);
  const std::string page = "<body style='background:rgb(20,200,60)'></body>";
  std::thread grabber;
  std::atomic<int> first_frames{0};
  std::mutex m;
  std::vector<wv::Size> asked;
  std::string first_look, after;

  wv::AppOptions options{.application_id = unique_app_id()};
  // Slow to answer (on the backend's own thread): a window with a drawing
  // is on the screen well before its page can paint; one without waits
  // for its page (less than the moment after which it shows anyway).
  options.schemes.push_back(wv::UriScheme{.name = "kvtest", .handler = [&](const wv::SchemeRequest&) {
                                            std::this_thread::sleep_for(c.drawing ? 4000ms : 500ms);
                                            return wv::SchemeResponse{.mime_type = "text/html", .body = page};
                                          }});
  options.setup = [&](wv::App& app) -> std::expected<void, std::string> {
    wv::WindowOptions w{.label = "look",
                        .url = c.url_at_once ? "kvtest://app/slow.html" : "",
                        .inner_size = {600, 400},
                        .centered = true,
                        .window_background = wv::Rgba{200, 20, 20, 255},
                        .webview_background = wv::Rgba{200, 20, 20, 255}};
    if (c.drawing) {
      w.placeholder_svg = [&](wv::Size size) {
        std::lock_guard lock(m);
        asked.push_back(size);
        return filled_svg(size, "rgb(20,40,200)");
      };
    }
    w.on_first_frame = [&, app](const wv::Window& window) {
      if (++first_frames != 1) return;
      grabber = std::thread([&, app, window] {
        // A moment for the frame to reach the screen: without a compositor
        // (Xvfb), a window moved in shows its X background until the
        // browser has drawn it there again.
        std::this_thread::sleep_for(300ms);
        first_look = centre_pixel(dir);
        if (!c.url_at_once) window.load("data:text/html," + page);
        after = wait_for_pixel(dir, "20,200,60");
        app.quit(0);
      });
    };
    auto made = app.create_window(std::move(w));
    if (!made) return std::unexpected(made.error());
    return {};
  };
  auto app = wv::App::create(std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(run_with_deadline(*app), 0);
  if (grabber.joinable()) grabber.join();
  fs::remove_all(dir);
  EXPECT_EQ(first_frames.load(), 1);
  EXPECT_EQ(first_look, c.first_look);
  EXPECT_EQ(after, "20,200,60");
  std::lock_guard lock(m);
  if (c.drawing) {
    EXPECT_EQ(asked, (std::vector<wv::Size>{{600, 400}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Looks, WebviewFirstLookTest,
                         ::testing::Values(FirstLookCase{"drawing_then_page", true, true, "20,40,200"},
                                           FirstLookCase{"drawing_then_page_loaded_later", true, false, "20,40,200"},
                                           FirstLookCase{"page_once_painted", false, true, "20,200,60"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The first window's first frame: a window of the program's own, drawn at
// once at the browser window's place while the browser starts; the browser's
// window comes on the screen beneath it (so that nothing it shows before it
// has drawn there is seen), and then it is gone. A browser that cannot start
// takes it with it.
struct FirstFrameCase {
  const char* name;
  bool browser_starts;  // after a second (time to look at the frame); else it ends then
};
void PrintTo(const FirstFrameCase& c, std::ostream* os) { *os << c.name; }

class WebviewFirstFrameTest : public WebviewTest, public ::testing::WithParamInterface<FirstFrameCase> {};

TEST_P(WebviewFirstFrameTest, ComesFirstAndGoesOnceTheBrowsersWindowIsOnTheScreen) {
  const FirstFrameCase c = GetParam();
  const std::string title = "kv-ff-" + unique_app_id().substr(26);
  const fs::path dir = fs::temp_directory_path() / (unique_app_id() + ".ff");
  fs::create_directories(dir);
  wv::AppOptions options{.application_id = unique_app_id()};
  options.window_class = "kvfirstframe";
  {
    const fs::path late = dir / "browser";
    const auto real = kv::platform::webview::browser::locate_browser(std::nullopt);
    ASSERT_TRUE(real.has_value());
    std::ofstream(late) << "#!/bin/sh\nsleep 1\n"
                        << (c.browser_starts ? "exec " + shell_quote(real->string()) + " \"$@\"\n" : "exit 3\n");
    fs::permissions(late, fs::perms::owner_all);
    options.browser_program = late;
  }
  // What another X client sees, one look after the other: this process's
  // windows on the screen (bottom to top), the first one's class and pixel.
  std::mutex m;
  std::vector<std::vector<std::string>> looks;
  std::string frame_id, frame_class, frame_pixel;
  std::atomic<bool> stop{false};
  std::atomic<int> first_frames{0};
  std::atomic<bool> told_off_ui{false};
  std::thread::id ui;
  std::string create_error;
  std::thread watcher;

  options.setup = [&](wv::App& app) -> std::expected<void, std::string> {
    ui = std::this_thread::get_id();
    watcher = std::thread([&, app] {
      while (!stop) {
        std::vector<std::string> ids;
        std::istringstream listed(xwin({"owned", std::to_string(::getpid())}));
        for (std::string id; std::getline(listed, id);) ids.push_back(id);
        std::lock_guard lock(m);
        if (frame_id.empty() && ids.size() == 1) {
          frame_id = ids[0];
          const std::string props = xwin({"props", ids[0]});
          frame_class = props.substr(0, props.find('\n'));
          frame_pixel = xwin({"pixel", ids[0], "5", "5"});
        }
        if (looks.empty() || looks.back() != ids) looks.push_back(ids);
        // The browser's window alone is left: done.
        if (c.browser_starts && !frame_id.empty() && ids.size() == 1 && ids[0] != frame_id) {
          app.quit(0);
          return;
        }
        std::this_thread::sleep_for(50ms);
      }
    });
    wv::WindowOptions w{.label = "ff", .title = title, .inner_size = {600, 400}, .centered = true};
    w.placeholder_svg = [](wv::Size size) { return filled_svg(size, "rgb(20,40,200)"); };
    w.first_frame_drawing = [](wv::Size size) {
      return kv::platform::drawing::Drawing{.width = static_cast<double>(size.width),
                                            .height = static_cast<double>(size.height),
                                            .background = {20, 200, 60}};
    };
    w.on_first_frame = [&](const wv::Window& window) {
      ++first_frames;
      if (std::this_thread::get_id() != ui && window.label() == "ff") told_off_ui = true;
    };
    auto made = app.create_window(std::move(w));
    if (!made) {
      create_error = made.error();
      return std::unexpected(made.error());
    }
    return {};
  };
  auto app = wv::App::create(std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  const int rc = run_with_deadline(*app);
  stop = true;
  if (watcher.joinable()) watcher.join();
  const std::string after = xwin({"owned", std::to_string(::getpid())});
  fs::remove_all(dir);

  std::lock_guard lock(m);
  std::string seen;
  for (const auto& look : looks) {
    seen += "[";
    for (const auto& id : look) seen += id + " ";
    seen += "] ";
  }
  // First on the screen: the frame, with the application's class and the
  // drawing (the browser's window would be blue, or blank).
  ASSERT_FALSE(frame_id.empty()) << seen;
  EXPECT_EQ(frame_class, "kvfirstframe kvfirstframe");
  EXPECT_EQ(frame_pixel, "#14c83c");
  // Its paint was the window's first frame, told from the frame's thread.
  EXPECT_EQ(first_frames.load(), 1);
  EXPECT_TRUE(told_off_ui);
  // Whenever both were there, the frame was on top.
  for (const auto& look : looks) {
    if (look.size() == 2) {
      EXPECT_EQ(look[1], frame_id) << seen;
    }
    EXPECT_LE(look.size(), 2u) << seen;
  }
  if (c.browser_starts) {
    EXPECT_EQ(rc, 0);
    ASSERT_FALSE(looks.empty());
    EXPECT_EQ(looks.back().size(), 1u) << seen;
    EXPECT_NE(looks.back()[0], frame_id) << seen;
  } else {
    EXPECT_NE(rc, 0);
    EXPECT_NE(create_error.find("did not start"), std::string::npos) << create_error;
    EXPECT_EQ(after, "") << "the first frame stayed after the browser failed";
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, WebviewFirstFrameTest,
                         ::testing::Values(FirstFrameCase{"browser_comes", true},
                                           FirstFrameCase{"browser_fails", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });
#else
// What the application was given to draw ahead (AppOptions::first_placeholder).
enum class FirstDrawn { nothing, the_same, another_document, another_size };

struct PlaceholderCase {
  const char* name;
  bool revealed;  // the caller says the page has painted; else the limit ends it
  FirstDrawn first = FirstDrawn::nothing;
};

void PrintTo(const PlaceholderCase& c, std::ostream* os) { *os << c.name; }

class WebviewPlaceholderTest : public WebviewTest, public ::testing::WithParamInterface<PlaceholderCase> {};

// The window draws its placeholder from its first frame, over a page that
// has loaded, until it is told the page has painted or, failing that, until
// the limit after the load; then the page shows. A placeholder drawn ahead
// shows only when it is the window's own document at the window's size.
TEST_P(WebviewPlaceholderTest, CoversThePageUntilItHasPainted) {
  if (std::system("command -v import >/dev/null 2>&1 && command -v convert >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ImageMagick missing";
  }
  const bool revealed = GetParam().revealed;
  const fs::path dir = fs::temp_directory_path() / (unique_app_id() + ".placeholder");
  fs::create_directories(dir);
  std::thread grabber;
  std::atomic<int> first_frames{0};
  std::mutex m;
  std::vector<wv::Size> asked;
  std::string before_load, over_loaded_page, after;

  wv::AppOptions options{.application_id = unique_app_id()};
  switch (GetParam().first) {
    case FirstDrawn::nothing:
      break;
    case FirstDrawn::the_same:
      options.first_placeholder = wv::AppOptions::Placeholder{filled_svg({600, 400}, "rgb(20,40,200)"), {600, 400}};
      break;
    case FirstDrawn::another_document:
      options.first_placeholder = wv::AppOptions::Placeholder{filled_svg({600, 400}, "rgb(220,200,20)"), {600, 400}};
      break;
    case FirstDrawn::another_size:
      options.first_placeholder = wv::AppOptions::Placeholder{filled_svg({600, 400}, "rgb(20,40,200)"), {200, 100}};
      break;
  }
  options.setup = [&](wv::App& app) -> std::expected<void, std::string> {
    wv::WindowOptions w{.label = "drawn",
                        .url = "data:text/html,<body style='background:rgb(20,200,60)'></body>",
                        .inner_size = {600, 400},
                        .centered = true,
                        .window_background = wv::Rgba{200, 20, 20, 255},
                        .webview_background = wv::Rgba{200, 20, 20, 255}};
    w.placeholder_svg = [&](wv::Size size) {
      std::lock_guard lock(m);
      asked.push_back(size);
      return filled_svg(size, "rgb(20,40,200)");
    };
    w.placeholder_limit = revealed ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(300);
    w.on_first_frame = [&](const wv::Window&) { ++first_frames; };
    w.on_page_load = [&, app](const wv::Window& window, const wv::PageLoad& load) {
      if (load.kind != wv::PageLoadKind::finished || grabber.joinable()) return;
      grabber = std::thread([&, app, window] {
        if (revealed) {
          // Loaded, and still covered until the caller says so.
          std::this_thread::sleep_for(600ms);
          over_loaded_page = centre_pixel(dir);
          window.reveal_page();
        }
        after = wait_for_pixel(dir, "20,200,60");
        app.quit(0);
      });
    };
    auto made = app.create_window(std::move(w));
    if (!made) return std::unexpected(made.error());
    return {};
  };
  auto app = wv::App::create(std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(run_with_deadline(*app), 0);
  if (grabber.joinable()) grabber.join();
  fs::remove_all(dir);
  EXPECT_EQ(first_frames.load(), 1);
  {
    std::lock_guard lock(m);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), (wv::Size{600, 400}));
  }
  if (revealed) {
    EXPECT_EQ(over_loaded_page, "20,40,200");
  }
  EXPECT_EQ(after, "20,200,60");
}

INSTANTIATE_TEST_SUITE_P(Ends, WebviewPlaceholderTest,
                         ::testing::Values(PlaceholderCase{"revealed", true}, PlaceholderCase{"at_the_limit", false},
                                           PlaceholderCase{"drawn_ahead", true, FirstDrawn::the_same},
                                           PlaceholderCase{"another_drawn_ahead", true, FirstDrawn::another_document},
                                           PlaceholderCase{"drawn_ahead_at_another_size", true,
                                                           FirstDrawn::another_size}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A hidden window that is to show once its page has painted paints beneath
// the window on the screen: its page draws frames there while the screen
// still shows the other window (and the window counts as not shown), and
// then it comes up over it.
TEST_F(WebviewTest, AWindowWaitingForItsPaintDrawsBeneathTheOthers) {
  if (std::system("command -v import >/dev/null 2>&1 && command -v convert >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ImageMagick missing";
  }
  const fs::path dir = fs::temp_directory_path() / (unique_app_id() + ".beneath");
  fs::create_directories(dir);
  std::thread grabber;
  std::string while_drawing, after;
  std::string drawing_json;
  bool visible_while_drawing = true;
  int shown = 0;

  wv::AppOptions options{.application_id = unique_app_id()};
  options.script_channels.push_back(
      wv::ScriptChannel{.name = "probe", .handler = [&](wv::App& app, const wv::ScriptMessage& m) {
                          drawing_json = m.body_json;
                          while_drawing = centre_pixel(dir);
                          auto later = app.window("later");
                          auto state = later ? later->state() : std::nullopt;
                          visible_while_drawing = !state || state->visible;
                          return wv::ScriptReply(std::string("null"));
                        }});
  const std::string page =
      "data:text/html,<body style='background:rgb(20,200,60)'><script>"
      "requestAnimationFrame(function () {"
      "  window.webkit.messageHandlers.probe.postMessage({visibility: document.visibilityState});"
      "});</script></body>";
  auto open_later = [&, page](const wv::App& app) {
    wv::WindowOptions w{.label = "later", .url = page, .inner_size = {600, 400}, .visible = false, .centered = true};
    w.on_page_load = [&, app](const wv::Window& window, const wv::PageLoad& load) {
      if (load.kind != wv::PageLoadKind::finished) return;
      // Beyond the run's deadline: only the page's word shows it in time.
      window.show_when_painted(120s, [&, app] {
        ++shown;
        grabber = std::thread([&, app] {
          after = wait_for_pixel(dir, "20,200,60");
          app.quit(0);
        });
      });
    };
    (void)app.create_window(std::move(w));
  };
  options.setup = [&, open_later](wv::App& app) -> std::expected<void, std::string> {
    wv::WindowOptions cover{.label = "cover",
                            .url = "data:text/html,<body style='background:rgb(200,20,20)'></body>",
                            .inner_size = {600, 400},
                            .centered = true,
                            .window_background = wv::Rgba{200, 20, 20, 255},
                            .webview_background = wv::Rgba{200, 20, 20, 255}};
    // Once the cover is on the screen.
    cover.on_page_load = [open_later, app](const wv::Window&, const wv::PageLoad& load) {
      if (load.kind != wv::PageLoadKind::finished) return;
      app.dispatch_after(300ms, [open_later, app] { open_later(app); });
    };
    auto made = app.create_window(std::move(cover));
    if (!made) return std::unexpected(made.error());
    return {};
  };
  auto app = wv::App::create(std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(run_with_deadline(*app), 0);
  if (grabber.joinable()) grabber.join();
  fs::remove_all(dir);
  EXPECT_EQ(drawing_json, R"({"visibility":"visible"})");
  EXPECT_EQ(while_drawing, "200,20,20");
  EXPECT_FALSE(visible_while_drawing);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(after, "20,200,60");
}
#endif

// With a data directory, what a page stores survives into the next run; the
// state set up on the application is found again by type.
TEST_F(WebviewTest, DataDirectoryKeepsPageStorageAcrossRuns) {
  const fs::path data = fs::temp_directory_path() / (unique_app_id() + ".data");
  struct Marker {
    int value;
  };
  auto one_run = [&](const std::string& script) {
    std::string seen;
    wv::AppOptions options{.application_id = unique_app_id(), .data_directory = data};
    options.schemes.push_back(wv::UriScheme{.name = "kvtest", .handler = [script](const wv::SchemeRequest&) {
                                              return wv::SchemeResponse{.mime_type = "text/html",
                                                                        .body = "<script>" + script + "</script>"};
                                            }});
    options.script_channels.push_back(wv::ScriptChannel{
        .name = "probe", .handler = [&](wv::App& app, const wv::ScriptMessage& m) -> wv::ScriptReply {
          auto marker = app.state<Marker>();
          seen = m.body_json + (marker ? " marker " + std::to_string(marker->value) : "");
          app.quit(0);
          return std::string("null");
        }});
    options.setup = [](wv::App& app) -> std::expected<void, std::string> {
      app.manage(std::make_shared<Marker>(Marker{42}));
      auto w = app.create_window(wv::WindowOptions{.label = "s", .url = "kvtest://app/index.html"});
      if (!w) return std::unexpected(w.error());
      return {};
    };
    auto app = wv::App::create(std::move(options));
    EXPECT_TRUE(app.has_value());
    if (app) {
      EXPECT_EQ(run_with_deadline(*app), 0);
    }
    return seen;
  };
  EXPECT_EQ(one_run("localStorage.setItem('k', 'kept'); window.webkit.messageHandlers.probe.postMessage(1)"),
            "1 marker 42");
  EXPECT_EQ(one_run("window.webkit.messageHandlers.probe.postMessage(localStorage.getItem('k'))"),
            "\"kept\" marker 42");
  fs::remove_all(data);
}

// The second-instance run of this program: it must find the first instance,
// hand over its arguments and end; becoming a first instance is a failure.
int second_instance(const std::string& id, std::vector<std::string> args) {
  wv::AppOptions options{.application_id = id};
  options.setup = [](wv::App&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("became a first instance"));
  };
  auto app = wv::App::create(std::move(options));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 2;
  }
  return app->run(args);
}

}  // namespace

int main(int argc, char** argv) {
  g_self = fs::absolute(argv[0]).string();
  if (argc == 3 && std::string(argv[1]) == "--claim") {
    switch (kv::platform::claim_desktop_instance(argv[2])) {
      case kv::platform::InstanceClaim::first:
        return 10;
      case kv::platform::InstanceClaim::second:
        return 11;
      case kv::platform::InstanceClaim::unknown:
        return 12;
    }
  }
  if (argc >= 3 && std::string(argv[1]) == "--second-instance") {
    std::vector<std::string> args{g_self};
    for (int i = 3; i < argc; ++i) args.emplace_back(argv[i]);
    return second_instance(argv[2], std::move(args));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
