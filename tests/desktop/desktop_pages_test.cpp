// What pages in the desktop windows may do, in a real webview: the embedded
// page in "main" may query the window and the application but not change
// them, the same page in "splash" may call nothing, the embedded page carries
// its security policy, and the init scripts of both windows do their work.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "shell/app_config.h"
#include "shell/desktop/desktop_windows.h"
#include "shell/window_attributes.h"

namespace kv {
namespace {

namespace wv = platform::webview;
using namespace std::chrono_literals;

// Calls every operation and reports the answers as one JSON text on the
// "report" channel, prefixed with the window's label.
std::string probe_script(const std::string& label) {
  return "(async function () {\n"
         "  var h = window.webkit.messageHandlers;\n"
         "  async function call(ch, v) {\n"
         "    try { return { ok: await h[ch].postMessage(v) }; }\n"
         "    catch (e) { return { err: String(e && e.message || e) }; }\n"
         "  }\n"
         "  var r = {};\n"
         "  r.title = await call('kv_window', 'title');\n"
         "  r.size = await call('kv_window', 'inner_size');\n"
         "  r.set_title = await call('kv_window', 'set_title');\n"
         "  r.version = await call('kv_app', 'version');\n"
         "  r.open_file = await call('kv_open', '/etc/passwd');\n"
         "  r.open_file_url = await call('kv_open', 'file:///etc/passwd');\n"
         "  r.html_bg = document.documentElement.style.background;\n"
         "  r.body_bg = document.body.style.backgroundColor;\n"
         "  var ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });\n"
         "  document.body.dispatchEvent(ev);\n"
         "  r.menu_blocked = ev.defaultPrevented;\n"
         "  r.csp = await new Promise(function (done) {\n"
         "    document.addEventListener('securitypolicyviolation', function (e) {\n"
         "      done(e.violatedDirective); }, { once: true });\n"
         // Loopback only: without the policy the image would simply fail.
         "    var img = new Image(); img.src = 'http://127.0.0.2:9/blocked.png';\n"
         "    setTimeout(function () { done('none'); }, 5000);\n"
         "  });\n"
         "  h.report.postMessage('" +
         label + " ' + JSON.stringify(r));\n"
         "})();\n";
}

struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> reports;
  int splash_loads = 0;
  int main_loads = 0;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(DesktopPages, CapabilitiesPolicyAndInitScriptsInARealWebview) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no display (run under run_with_display.sh)";
  auto seen = std::make_shared<Seen>();

  std::random_device rd;
  wv::AppOptions o;
  o.application_id = "org.kestavion.desktoppagestest.r" + std::to_string(rd());
  o.schemes.push_back(desktop_asset_scheme());
  o.script_channels = desktop_script_channels();
  o.script_channels.push_back(wv::ScriptChannel{"report", [seen](wv::App&, const wv::ScriptMessage& m) {
                                                  std::lock_guard lock(seen->m);
                                                  seen->reports.push_back(json_string_value(m.body_json)
                                                                              .value_or(m.body_json));
                                                  seen->cv.notify_all();
                                                  return wv::ScriptReply(std::string("null"));
                                                }});
  o.setup = [seen](wv::App& app) -> std::expected<void, std::string> {
    for (const WindowAttributes& a : {main_window_attributes(), splash_window_attributes()}) {
      wv::WindowOptions w;
      w.label = a.label;
      w.title = a.title;
      w.url = std::string(kAssetIndexUrl);
      w.visible = true;
      w.init_script = a.init_script;
      const std::string label = a.label;
      w.on_page_load = [seen, label](const wv::Window& win, const wv::PageLoad& load) {
        if (load.kind != wv::PageLoadKind::finished) return;
        int n;
        {
          std::lock_guard lock(seen->m);
          n = label == kMainLabel ? ++seen->main_loads : ++seen->splash_loads;
          seen->cv.notify_all();
        }
        if (n != 1) return;
        win.eval(probe_script(label));
        // The splash script reloads the page after such a rejection.
        if (label == kSplashLabel) win.eval("Promise.reject(new TypeError('Failed to fetch'));");
      };
      auto made = app.create_window(std::move(w));
      if (!made) return std::unexpected(made.error());
    }
    return {};
  };
  auto app = wv::App::create(std::move(o));
  ASSERT_TRUE(app) << app.error();

  std::thread watcher([seen, a = *app] {
    std::unique_lock lock(seen->m);
    seen->cv.wait_for(lock, 60s, [&] { return seen->reports.size() >= 2 && seen->splash_loads >= 2; });
    a.quit(0);
  });
  const int rc = app->run({"desktop_tests"});
  watcher.join();
  ASSERT_EQ(rc, 0);

  std::string main_report, splash_report;
  for (const auto& r : seen->reports) {
    if (r.starts_with("main ")) main_report = r;
    if (r.starts_with("splash ")) splash_report = r;
  }
  // Embedded page in main: queries answered, changes and out-of-scope opens refused.
  EXPECT_TRUE(contains(main_report, "\"title\":{\"ok\":\"Kestavion\"}")) << main_report;
  // The reply's members may come back in either order.
  EXPECT_TRUE(contains(main_report, "\"size\":{\"ok\":{\"width\":800,\"height\":600}}") ||
              contains(main_report, "\"size\":{\"ok\":{\"height\":600,\"width\":800}}"))
      << main_report;
  EXPECT_TRUE(contains(main_report, "\"set_title\":{\"err\":\"unknown operation: set_title\"}")) << main_report;
  EXPECT_TRUE(contains(main_report, "\"version\":{\"ok\":\"1.1.0\"}")) << main_report;
  EXPECT_TRUE(contains(main_report, "\"open_file\":{\"err\":\"outside the open scope\"}")) << main_report;
  EXPECT_TRUE(contains(main_report, "\"open_file_url\":{\"err\":\"outside the open scope\"}")) << main_report;
  // Main init script: background painted, context menu gone.
  EXPECT_TRUE(contains(main_report, "\"html_bg\":\"rgb(245, 247, 250)")) << main_report;
  EXPECT_TRUE(contains(main_report, "\"body_bg\":\"rgb(245, 247, 250)\"")) << main_report;
  EXPECT_TRUE(contains(main_report, "\"menu_blocked\":true")) << main_report;
  // The embedded page's policy keeps images to its own origin and loopback 127.0.0.1.
  EXPECT_TRUE(contains(main_report, "\"csp\":\"img-src\"")) << main_report;

  // The same page in the splash window may call nothing.
  const std::string refused = "{\"err\":\"not allowed for this page\"}";
  EXPECT_TRUE(contains(splash_report, "\"title\":" + refused)) << splash_report;
  EXPECT_TRUE(contains(splash_report, "\"version\":" + refused)) << splash_report;
  EXPECT_TRUE(contains(splash_report, "\"open_file\":" + refused)) << splash_report;
  EXPECT_TRUE(contains(splash_report, "\"menu_blocked\":true")) << splash_report;
  // No main script there: the page's own background stays.
  EXPECT_TRUE(contains(splash_report, "\"body_bg\":\"\"")) << splash_report;
  // "Failed to fetch" reloaded the splash page.
  EXPECT_GE(seen->splash_loads, 2);
  EXPECT_EQ(seen->main_loads, 1);
}

}  // namespace
}  // namespace kv
