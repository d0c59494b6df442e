// Windows: creation (the browser's first app window, or an app popup that an
// existing window opens), what each window's session is told, the events of
// its page, and the requests any thread may make on a Window handle.
#include <algorithm>
#include <cstdio>
#include <random>
#include <system_error>
#include <thread>

#include "platform/browser/browser_core.h"
#include "platform/browser/page_bridge.h"
#include "platform/system.h"

namespace kv::platform::webview {

namespace detail {

namespace {

using browser::bool_at;
using browser::int_at;
using browser::member;
using browser::string_at;

// Only the eight signature bytes are compared, so a damaged image behind a good signature passes,
// while a string shorter than the signature does not.
bool looks_like_png(const std::string& bytes) { return bytes.starts_with("\x89PNG\r\n\x1a\n"); }

Rgba background_of(const WindowOptions& o) {
  if (o.webview_background) return *o.webview_background;
  if (o.window_background) return *o.window_background;
  return Rgba{255, 255, 255, 255};
}

// Two animation frames after the load event the document is on the window;
// a browser that throttles frames of a window off the screen answers after
// the timeout instead.
#define KVWV_PAINTED_AFTER_LOAD                                                                               \
  "  function painted() {\n"                                                                                   \
  "    requestAnimationFrame(function () { requestAnimationFrame(function () { done(document.URL); }); });\n" \
  "    setTimeout(function () { done(document.URL); }, 150);\n"                                                \
  "  }\n"                                                                                                      \
  "  if (document.readyState === 'complete') painted(); else addEventListener('load', painted);\n"
// A page: loaded, and its content on the window. The browser times a
// document's first contentful paint once that frame is on the window (at
// the load event or within a frame of it, mostly before a second animation
// frame would have come); the two animation frames and the timeout as above
// still bound the wait, also for a page that paints no content.
constexpr const char* kPainted =
    "new Promise(function (done) {\n"
    "  function shown() { return performance.getEntriesByName('first-contentful-paint').length > 0; }\n"
    "  function painted() {\n"
    "    if (shown()) { done(document.URL); return; }\n"
    "    try {\n"
    "      new PerformanceObserver(function () { if (shown()) done(document.URL); }).observe({type: 'paint'});\n"
    "    } catch (e) {}\n"
    "    requestAnimationFrame(function () { requestAnimationFrame(function () { done(document.URL); }); });\n"
    "    setTimeout(function () { done(document.URL); }, 150);\n"
    "  }\n"
    "  if (document.readyState === 'complete') painted(); else addEventListener('load', painted);\n"
    "})";
// The window's first document (its placeholder) has painted once the
// browser has timed its first paint; until then as above.
constexpr const char* kFirstPainted =
    "new Promise(function (done) {\n"
    "  if (performance.getEntriesByType('paint').length) { done(document.URL); return; }\n" KVWV_PAINTED_AFTER_LOAD
    "})";
#undef KVWV_PAINTED_AFTER_LOAD

// Goes into the name of a temporary profile folder, to keep two running applications from sharing
// one profile.
std::string unique_suffix() {
  std::random_device rd;
  return std::to_string(rd()) + std::to_string(rd());
}

}  // namespace

// Waits for the browser's answer, up to the limit. Without a connection it returns an error
// instead of failing hard, so callers handle a browser that never started like any other failed
// call.
browser::Reply Core::call(const std::string& method, const Json& params, const std::string& session,
                          std::chrono::milliseconds limit) {
  if (!connection) return std::unexpected(std::string("the browser is not running"));
  return connection->call(method, params, session, limit);
}

// Sends without reporting back: the caller learns neither the result nor an error, and without a
// connection the message is dropped. Use call() where a later step depends on the outcome.
void Core::send(const std::string& method, const Json& params, const std::string& session) {
  if (connection) connection->send(method, params, session);
}

std::expected<Json, std::string> Core::wait_claim(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  // The end of the application or of the connection also ends the wait, so a browser that dies at
  // start does not cost the whole limit. The claim is taken and reset under the same lock, which
  // keeps a late attachment from being matched to a request that has given up.
  const bool got = cv.wait_for(lock, limit, [&] { return claim.attached.has_value() || finished || !connection || connection->closed(); });
  std::optional<Json> attached = std::move(claim.attached);
  claim = Claim{};
  if (!got || !attached) return std::unexpected(std::string("the browser did not open the window in time"));
  return std::move(*attached);
}

std::expected<void, std::string> Core::start_browser(const WindowOptions& first, const std::string& placeholder,
                                                     const std::function<void()>& launched) {
  std::error_code ec;
  if (options.data_directory) {
    profile_dir = *options.data_directory / "browser";
  } else {
    profile_dir = std::filesystem::temp_directory_path(ec) / ("kvwv-profile-" + unique_suffix());
    temporary_profile = true;
  }
  std::filesystem::create_directories(profile_dir, ec);
  if (ec) return std::unexpected("cannot make the browser's profile folder " + profile_dir.string() + ": " + ec.message());
  // Zoom the browser remembered for the application's address (from its app
  // menu) is forgotten at every start: each page opens at 100 %.
  const auto prefs_file = profile_dir / "Default" / "Preferences";
  if (auto text = platform::read_file(prefs_file)) {
    if (auto cleaned = browser::without_remembered_zoom(*text)) (void)platform::write_private_file(prefs_file, *cleaned);
  }

  auto pipes = browser::make_child_pipes();
  if (!pipes) return std::unexpected(pipes.error());
  browser::BrowserLaunch launch;
  launch.profile_dir = profile_dir;
  launch.first_url = placeholder;
  launch.width = first.inner_size.width;
  launch.height = first.inner_size.height;
  launch.run_as_root = platform::is_root_user();
  launch.kiosk_printing = options.kiosk_printing;
  launch.window_class = options.window_class;
  std::vector<std::string> args = browser::browser_arguments(launch);
  for (auto& s : browser::pipe_switches(browser::native_pipe_convention(), pipes->child_read, pipes->child_write)) {
    args.insert(args.end() - 1, s);  // before the page address
  }
  platform::LaunchOptions lo;
  lo.pass_handles = {pipes->child_read, pipes->child_write};
  auto process = platform::spawn(browser_program, args, lo);
  pipes->close_child_ends();
  if (!process) return std::unexpected("cannot start the browser " + browser_program.string() + ": " + process.error());
  browser = std::move(*process);

  {
    std::lock_guard lock(mutex);
    claim = Claim{};
    claim.active = true;
  }
  std::weak_ptr<Core> weak = shared_from_this();
  connection = std::make_unique<browser::Connection>(
      std::move(pipes->ours),
      [weak](const std::string& method, const Json& params, const std::string& session) {
        if (auto self = weak.lock()) self->on_browser_event(method, params, session);
      },
      [weak](const std::string& why) {
        auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard lock(self->mutex);
          self->cv.notify_all();
        }
        self->post([self, why] { self->browser_gone(why); });
      });

  if (launched) launched();
  auto version = call("Browser.getVersion", Json::object(), {}, std::chrono::seconds(30));
  if (!version) {
    std::string why = version.error();
    if (auto status = browser->wait_for(std::chrono::seconds(2)); status && status->has_value()) {
      why = "it ended with exit status " + std::to_string(**status);
    }
    return std::unexpected("the browser " + browser_program.string() + " did not start: " + why);
  }
  // Every page target gets attached (the first one now), new ones paused
  // until their session is set up.
  auto attach = call("Target.setAutoAttach",
                     {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
  if (!attach) return std::unexpected("the browser refused to attach to its pages: " + attach.error());
  return {};
}

void Core::place_visible(WindowRecord& r) {
  const Rect at = place_in_work_area(r.size, Rect{screen.left, screen.top, screen.width, screen.height}, r.centered);
  // It comes in above the first frame, which shows until it has drawn.
  if (first_frame && first_frame_window == r.id && browser && browser->valid()) first_frame->hand_over_to(browser->pid());
  r.restore_size = Size{at.width, at.height};
  const Json bounds = {{"left", at.left}, {"top", at.top}, {"width", at.width}, {"height", at.height}};
  (void)call("Browser.setWindowBounds", {{"windowId", r.window_id}, {"bounds", bounds}});
  settle_windows();
  if (r.maximize_on_show) {
    r.maximize_on_show = false;
    send("Browser.setWindowBounds", {{"windowId", r.window_id}, {"bounds", {{"windowState", "maximized"}}}});
  }
  // It is on the screen with what it has painted (its placeholder or its
  // page): its first frame.
  if (r.on_first_frame && !r.first_frame_told->exchange(true)) {
    auto told = r.on_first_frame;
    told(handle(r));
  }
  if (first_frame && first_frame_window == r.id) close_first_frame_once_drawn(r);
}

void Core::show_first_frame(const WindowOptions& wanted, std::uint64_t id,
                            const std::shared_ptr<std::atomic<bool>>& told) {
  browser::FirstFrameOptions f;
  f.title = wanted.title;
  f.window_class = options.window_class;
  // Where place_visible() will put the browser's window once the browser
  // has said what the work area is.
  f.where = Rect{screen.left, screen.top, wanted.inner_size.width, wanted.inner_size.height};
  f.centered_in_work_area = wanted.centered;
  f.maximized = wanted.maximized;
  f.decorated = wanted.decorated;
  f.drawing_for = wanted.first_frame_drawing;
  if (!wanted.icon_png.empty()) f.icon_pngs.push_back(wanted.icon_png);
  for (const auto& png : wanted.more_icon_pngs) f.icon_pngs.push_back(png);
  // Its paint is the window's first frame on the screen.
  if (wanted.on_first_frame) {
    std::weak_ptr<Core> weak = shared_from_this();
    f.on_painted = [weak, told, tell = wanted.on_first_frame, label = wanted.label, id] {
      auto self = weak.lock();
      if (!self || told->exchange(true)) return;
      WindowRecordBase being_made;
      being_made.id = id;
      being_made.label = label;
      tell(self->handle(being_made));
    };
  }
  auto shown = browser::show_first_frame(std::move(f));
  if (!shown) {
    // The browser's window alone, as without a first frame.
    std::fprintf(stderr, "webview: the first window is shown without a first frame: %s\n", shown.error().c_str());
    return;
  }
  first_frame = std::move(*shown);
  first_frame_window = id;
}

void Core::close_first_frame_once_drawn(WindowRecord& r) {
  std::weak_ptr<Core> weak = shared_from_this();
  auto close = [weak] {
    if (auto self = weak.lock()) self->post([self] { self->close_first_frame(); });
  };
  if (!connection) return close_first_frame();
  connection->send("Runtime.evaluate",
                   {{"expression",
                     "new Promise(function (done) { requestAnimationFrame(function () { requestAnimationFrame(done); }); })"},
                    {"awaitPromise", true}},
                   r.session_id, [close](browser::Reply) { close(); });
  post_after(std::chrono::seconds(1), [weak] {
    if (auto self = weak.lock()) self->close_first_frame();
  });
}

void Core::close_first_frame() {
  if (!first_frame) return;
  first_frame->close();
  first_frame.reset();
  first_frame_window = 0;
}

void Core::settle_windows() {
  if (browser && browser->valid()) browser::settle_task_switching(browser->pid(), browser::kOffScreen);
}

void Core::note_bounds(WindowRecord& r, const Json& window_for_target) {
  const Json* bounds = member(window_for_target, "bounds");
  // The bounds of a window that is not shown yet describe its place off the screen, not anything
  // the user chose, so they are ignored.
  if (!bounds || !r.shown) return;
  const std::string window_state = string_at(*bounds, "windowState");
  r.maximized = window_state == "maximized";
  const auto width = int_at(*bounds, "width");
  const auto height = int_at(*bounds, "height");
  // Only a normal window's size is worth restoring. If an 800 x 600 window is maximized to 1920 x
  // 1040, maximized becomes true and restore_size stays 800 x 600. A minimized window leaves it
  // alone as well.
  if (window_state == "normal" && width && height && *width > 0 && *height > 0) {
    r.restore_size = Size{static_cast<int>(*width), static_cast<int>(*height)};
  }
}

void Core::watch_bounds() {
  std::vector<std::pair<std::uint64_t, std::string>> shown;
  {
    std::lock_guard lock(mutex);
    for (auto& [id, record] : windows) {
      const auto& r = static_cast<const WindowRecord&>(*record);
      if (r.shown) shown.emplace_back(id, r.target_id);
    }
  }
  for (const auto& [id, target] : shown) {
    auto window = call("Browser.getWindowForTarget", {{"targetId", target}}, {}, std::chrono::seconds(2));
    if (WindowRecord* r = find(id); r && window) note_bounds(*r, *window);
  }
  std::weak_ptr<Core> weak = shared_from_this();
  std::lock_guard lock(mutex);
  if (finished) return;
  timers.emplace(std::chrono::steady_clock::now() + std::chrono::seconds(1), [weak] {
    if (auto self = weak.lock()) self->watch_bounds();
  });
  cv.notify_all();
}

std::optional<browser::Command> Core::navigation(WindowRecord& r, const std::string& url) {
  const std::string page = browser::scheme_url_to_page(url, scheme_names).value_or(url);
  // Network addresses meet the filter at the request; the others here.
  if (!browser::is_network_url(page) && r.navigation_filter) {
    auto filter = r.navigation_filter;
    if (!filter(url)) return std::nullopt;
  }
  r.url = url;
  return browser::Command{"Page.navigate", {{"url", page}}, r.session_id};
}

void Core::navigate(WindowRecord& r, const std::string& url) {
  if (auto step = navigation(r, url)) send(step->method, step->params, step->session);
}

std::expected<void, std::string> Core::set_up_session(WindowRecord& r, bool waiting, const WindowOptions& wanted) {
  const std::string& s = r.session_id;
  std::vector<browser::Command> steps = {{"Page.enable", Json::object(), s}, {"Runtime.enable", Json::object(), s}};
  if (!options.script_channels.empty()) {
    std::vector<std::string> names;
    for (const auto& c : options.script_channels) names.push_back(c.name);
    steps.push_back({"Runtime.addBinding", {{"name", std::string(browser::kPostBinding)}}, s});
    steps.push_back({"Page.addScriptToEvaluateOnNewDocument", {{"source", browser::channel_script(names)}}, s});
  }
  // Every frame of every page, as the system's webview runs them.
  steps.push_back({"Page.addScriptToEvaluateOnNewDocument", {{"source", browser::app_window_guard_script()}}, s});
  if (wanted.on_close_request) {
    steps.push_back({"Runtime.addBinding", {{"name", std::string(browser::kCloseHeldBinding)}}, s});
    steps.push_back({"Page.addScriptToEvaluateOnNewDocument", {{"source", browser::close_guard_script()}}, s});
  }
  if (!wanted.init_script.empty()) {
    r.init_script = wanted.init_script;
    steps.push_back({"Page.addScriptToEvaluateOnNewDocument", {{"source", wanted.init_script}}, s});
  }
  Json patterns = Json::array({{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}}});
  for (const auto& p : browser::reserved_url_patterns(scheme_names)) {
    patterns.push_back({{"urlPattern", p}, {"requestStage", "Request"}});
  }
  steps.push_back({"Fetch.enable", {{"patterns", patterns}}, s});
  const Rgba bg = background_of(wanted);
  steps.push_back({"Emulation.setDefaultBackgroundColorOverride",
                   {{"color", {{"r", bg.r}, {"g", bg.g}, {"b", bg.b}, {"a", bg.a / 255.0}}}},
                   s});
  steps.push_back(
      {"Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, s});
  // The browser's window, and for the first window the screen's work area
  // (its document can tell), asked for in the same go.
  const std::size_t window_step = steps.size();
  steps.push_back({"Browser.getWindowForTarget", {{"targetId", r.target_id}}, {}});
  const bool first = windows.size() == 1 && !waiting;
  const std::size_t screen_step = steps.size();
  if (first) {
    steps.push_back({"Runtime.evaluate",
                     {{"expression", "[screen.availLeft || 0, screen.availTop || 0, screen.availWidth, screen.availHeight]"},
                      {"returnByValue", true}},
                     s});
  }
  bool navigated = false;
  // Sent at once: a session carries out its commands in order, and the
  // round trips do not add up.
  std::vector<browser::Reply> done =
      connection ? connection->call_all(steps) : std::vector<browser::Reply>(steps.size(), std::unexpected(std::string("the browser is not running")));
  for (std::size_t i = 0; i < window_step; ++i) {
    if (!done[i]) return std::unexpected(steps[i].method + ": " + done[i].error());
  }
  if (!done[window_step]) return std::unexpected("Browser.getWindowForTarget: " + done[window_step].error());
  r.window_id = int_at(*done[window_step], "windowId").value_or(0);

  if (first && done[screen_step]) {
    const Json* value = member(*done[screen_step], "result");
    value = value ? member(*value, "value") : nullptr;
    if (value && value->is_array() && value->size() == 4 && (*value)[2].is_number() && (*value)[3].is_number()) {
      screen = Screen{(*value)[0].get<int>(), (*value)[1].get<int>(), (*value)[2].get<int>(), (*value)[3].get<int>()};
    }
  }
  bool show_later = false;
  if (wanted.visible) {
    // The first window waits off the screen until its first page has
    // painted (at most a moment; then its placeholder, the window's colour
    // and title, has): its first frame on the screen is never the browser's
    // blank one, nor titled with an address. A placeholder with a drawing
    // is shown as soon as it has painted: the browser keeps it on the
    // screen until the page that replaces it has painted (measured with
    // Chromium 156; a placeholder of the window's colour alone would only
    // make the switch look like a blank frame).
    if (first) {
      // At its final size already, so that moving it in is all that
      // happens on the screen (a resize would show a blank frame first).
      const Rect area{screen.left, screen.top, screen.width, screen.height};
      const Rect at = place_in_work_area(r.size, area, r.centered);
      // With a page to come it is asked for at once (not in the batch: its
      // load then raced the window's set-up, and now and then the page's
      // load was never reported): the window waits for that page's paint,
      // and meanwhile nothing of the placeholder shows.
      // A window that draws its own placeholder shows that at once
      // and gets its page afterwards.
      show_later = !wanted.url.empty() && !r.draws_placeholder;
      if (show_later) {
        navigate(r, wanted.url);
        navigated = true;
      }
      send("Browser.setWindowBounds",
           {{"windowId", r.window_id},
            {"bounds",
             {{"left", browser::kOffScreen}, {"top", browser::kOffScreen}, {"width", at.width}, {"height", at.height}}}});
      if (!show_later) wait_painted(r, std::chrono::seconds(3), true);
    }
    if (show_later) {
      r.show_on_load = true;
      std::weak_ptr<Core> weak = shared_from_this();
      const std::uint64_t id = r.id;
      std::lock_guard lock(mutex);
      timers.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(1500), [weak, id] {
        auto self = weak.lock();
        WindowRecord* late = self ? self->find(id) : nullptr;
        if (!late || !late->show_on_load) return;
        late->show_on_load = false;
        late->shown = true;
        self->place_visible(*late);
      });
    } else {
      r.shown = true;
      place_visible(r);
    }
  } else {
    // Hidden: far off the screen until shown (no hidden state in the
    // protocol), and out of the taskbar and the task switcher meanwhile.
    (void)call("Browser.setWindowBounds",
         {{"windowId", r.window_id},
          {"bounds",
           {{"left", browser::kOffScreen}, {"top", browser::kOffScreen}, {"width", r.size.width}, {"height", r.size.height}}}});
  }
  if (!wanted.visible) settle_windows();
  if (waiting) send("Runtime.runIfWaitingForDebugger", Json::object(), s);
  if (!wanted.url.empty() && !navigated) navigate(r, wanted.url);
  return {};
}

void Core::wait_painted(WindowRecord& r, std::chrono::milliseconds limit, bool placeholder) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto got = call("Runtime.evaluate",
                    {{"expression", placeholder ? kFirstPainted : kPainted}, {"awaitPromise", true}, {"returnByValue", true}},
                    r.session_id, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    const Json* result = got ? member(*got, "result") : nullptr;
    const Json* value = result ? member(*result, "value") : nullptr;
    if (value && value->is_string() && (!placeholder || browser::is_placeholder(value->get<std::string>(), r.mark)))
      return;
    // A browser that answers something else cannot tell: no wait.
    if (got && !(value && value->is_string())) return;
    if (!got && (!connection || connection->closed())) return;
    // Still the browser's first blank document, or it was replaced meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::expected<Window, std::string> Core::create_window_now(WindowOptions wanted) {
  if (auto allowed = may_open(wanted.label); !allowed) return std::unexpected(allowed.error());
  // The browser shows its own icon; the facility still refuses a broken one.
  if (!wanted.icon_png.empty() && !looks_like_png(wanted.icon_png)) {
    return std::unexpected(std::string("window icon: not a PNG image"));
  }
  const Rgba bg = background_of(wanted);
  const std::uint64_t mark = next_mark++;
  // The first window's placeholder is the document the browser starts
  // with, so it paints as soon as the browser can paint anything.
  const bool first_window = !connection;
  std::string drawing;
  if (first_window && wanted.placeholder_svg) drawing = wanted.placeholder_svg(wanted.inner_size);
  const std::string placeholder = browser::placeholder_url(wanted.title, bg.r, bg.g, bg.b, mark, drawing);

  std::uint64_t reserved_id = 0;
  auto first_frame_told = std::make_shared<std::atomic<bool>>(false);
  std::expected<Json, std::string> attached = std::unexpected(std::string());
  if (!connection) {
    // Something of the program's own on the screen while the browser starts
    // (once its process is launched: the browser's start is the longer one).
    std::function<void()> launched;
    if (wanted.visible && wanted.first_frame_drawing) {
      {
        std::lock_guard lock(mutex);
        reserved_id = next_window_id++;
      }
      launched = [&] { show_first_frame(wanted, reserved_id, first_frame_told); };
    }
    auto started = start_browser(wanted, placeholder, launched);
    if (!started) {
      close_first_frame();
      return std::unexpected(started.error());
    }
    attached = wait_claim(std::chrono::seconds(20));
  } else {
    WindowRecord* opener = nullptr;
    {
      std::lock_guard lock(mutex);
      for (auto& [id, record] : windows) {
        opener = static_cast<WindowRecord*>(record.get());
        break;
      }
      if (opener) {
        claim = Claim{};
        claim.active = true;
        claim.opener = opener->target_id;
      }
    }
    if (!opener) return std::unexpected(std::string("no window is open to open another one from"));
    // An isolated world: the page's own scripts cannot have changed
    // window.open there.
    auto world = call("Page.createIsolatedWorld", {{"frameId", opener->target_id}, {"worldName", "kvwv"}},
                      opener->session_id);
    std::optional<std::int64_t> context = world ? int_at(*world, "executionContextId") : std::nullopt;
    if (!context) {
      std::lock_guard lock(mutex);
      claim = Claim{};
      return std::unexpected("cannot open a window: " + (world ? std::string("no context") : world.error()));
    }
    const std::string features = "popup,noopener,noreferrer,width=" + std::to_string(wanted.inner_size.width) +
                                 ",height=" + std::to_string(wanted.inner_size.height);
    // Pages may not open data: addresses in a new window: it starts blank
    // (and paused, so its background is set before anything is painted).
    const std::string expression = "window.open('about:blank', '_blank', " + browser::dump(features) + "), true";
    auto opened = call("Runtime.evaluate",
                       {{"expression", expression}, {"contextId", *context}, {"userGesture", true}},
                       opener->session_id);
    if (!opened) {
      std::lock_guard lock(mutex);
      claim = Claim{};
      return std::unexpected("cannot open a window: " + opened.error());
    }
    attached = wait_claim(std::chrono::seconds(15));
  }
  if (!attached) {
    close_first_frame();
    return std::unexpected(attached.error());
  }

  auto record = std::make_unique<WindowRecord>();
  record->id = reserved_id;
  record->first_frame_told = first_frame_told;
  const Json* info = member(*attached, "targetInfo");
  record->target_id = info ? string_at(*info, "targetId") : std::string();
  record->session_id = string_at(*attached, "sessionId");
  record->label = wanted.label;
  record->title = wanted.title;
  record->navigation_filter = std::move(wanted.navigation_filter);
  record->on_page_load = std::move(wanted.on_page_load);
  record->on_close_request = wanted.on_close_request;
  record->size = wanted.inner_size;
  record->centered = wanted.centered;
  record->maximize_on_show = wanted.maximized;
  record->mark = mark;
  record->draws_placeholder = !drawing.empty();
  record->on_first_frame = std::move(wanted.on_first_frame);
  record->opens_blank = bool_at(*attached, "waitingForDebugger");
  const bool waiting = bool_at(*attached, "waitingForDebugger");
  WindowRecord& r = add_window(std::move(record));
  session_window[r.session_id] = r.id;
  if (!watching_bounds) {
    watching_bounds = true;
    std::weak_ptr<Core> weak = shared_from_this();
    std::lock_guard lock(mutex);
    timers.emplace(std::chrono::steady_clock::now() + std::chrono::seconds(1), [weak] {
      if (auto self = weak.lock()) self->watch_bounds();
    });
  }
  auto set_up = set_up_session(r, waiting, wanted);
  if (!set_up) {
    const std::string target = r.target_id;
    {
      std::lock_guard lock(mutex);
      windows.erase(r.id);
    }
    std::erase_if(session_window, [&](const auto& e) { return e.second == r.id; });
    send("Target.closeTarget", {{"targetId", target}});
    close_first_frame();
    return std::unexpected("cannot set up the window: " + set_up.error());
  }
  return handle(r);
}

// Sorts what the browser attached by parent and type. A page without a parent session is closed, a
// frame below a known window gets that window's set-up, and anything else is let go.
void Core::handle_attached(const Json& params, const std::string& parent_session) {
  const Json* info = member(params, "targetInfo");
  const std::string type = info ? string_at(*info, "type") : std::string();
  const std::string session = string_at(params, "sessionId");
  const bool waiting = bool_at(params, "waitingForDebugger");
  WindowRecord* r = parent_session.empty() ? nullptr : find_by_session(parent_session);
  if (parent_session.empty() && type == "page") {
    // A window a page opened by itself: the facility opens none of those.
    send("Target.closeTarget", {{"targetId", info ? string_at(*info, "targetId") : std::string()}});
    return;
  }
  if (!r || type != "iframe") {
    // A paused target has to be released before the detachment, or nobody would be left to let it
    // run.
    if (waiting) send("Runtime.runIfWaitingForDebugger", Json::object(), session);
    send("Target.detachFromTarget", {{"sessionId", session}}, parent_session);
    return;
  }
  // A frame of another site, in a process of its own: the same channels and
  // the same filter for what it loads.
  session_window[session] = r->id;
  // The page agent runs the scripts for new documents only once enabled.
  send("Page.enable", Json::object(), session);
  send("Runtime.enable", Json::object(), session);
  // Mirrors the steps of set_up_session; a change to one usually belongs in the other. Here the
  // commands are sent without waiting for answers, so a failing step does not stop the rest.
  if (!options.script_channels.empty()) {
    std::vector<std::string> names;
    for (const auto& c : options.script_channels) names.push_back(c.name);
    send("Runtime.addBinding", {{"name", std::string(browser::kPostBinding)}}, session);
    send("Page.addScriptToEvaluateOnNewDocument", {{"source", browser::channel_script(names)}}, session);
  }
  send("Page.addScriptToEvaluateOnNewDocument", {{"source", browser::app_window_guard_script()}}, session);
  if (!r->init_script.empty())
    send("Page.addScriptToEvaluateOnNewDocument", {{"source", r->init_script}}, session);
  Json patterns = Json::array({{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}}});
  for (const auto& p : browser::reserved_url_patterns(scheme_names)) {
    patterns.push_back({{"urlPattern", p}, {"requestStage", "Request"}});
  }
  send("Fetch.enable", {{"patterns", patterns}}, session);
  // Lets frames nested in this one attach as well. Their parent is then this session, which is
  // already mapped to the window, so any depth leads back to the same record.
  send("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, session);
  // Last, so that the frame's first document already meets the scripts and the filter.
  if (waiting) send("Runtime.runIfWaitingForDebugger", Json::object(), session);
}

// A window has one main session and may have more for its frames. The end of the main one means
// the window is gone; the end of a frame's only removes its mapping. Sessions that were never
// mapped, such as those let go in handle_attached, are ignored.
void Core::handle_detached(const Json& params) {
  const std::string session = string_at(params, "sessionId");
  auto it = session_window.find(session);
  if (it == session_window.end()) return;
  const std::uint64_t id = it->second;
  WindowRecord* r = find(id);
  if (r && r->session_id == session) {
    window_gone(id);
  } else {
    session_window.erase(it);
  }
}

void Core::handle_request(WindowRecord& r, const std::string& session, const Json& params) {
  const std::string request_id = string_at(params, "requestId");
  const Json* request = member(params, "request");
  const std::string url = request ? string_at(*request, "url") : std::string();
  const std::string method = request ? string_at(*request, "method") : std::string("GET");
  const std::string caller_url = browser::page_url_to_scheme(url, scheme_names);
  const std::uint64_t id = r.id;
  std::string label = r.label;
  if (string_at(params, "resourceType") == "Document" && r.navigation_filter) {
    auto filter = r.navigation_filter;  // the callback may close the window
    if (!filter(caller_url)) {
      send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Aborted"}}, session);
      return;
    }
    if (!find(id)) label.clear();
  }
  const auto scheme = browser::served_scheme_of(url, scheme_names);
  if (!scheme) {
    send("Fetch.continueRequest", {{"requestId", request_id}}, session);
    return;
  }
  const SchemeResponse response =
      serve_scheme(*scheme, SchemeRequest{caller_url, browser::url_path(caller_url), method, label});
  Json headers = Json::array({{{"name", "Content-Type"}, {"value", response.mime_type}}});
  for (const auto& [name, value] : response.headers) headers.push_back({{"name", name}, {"value", value}});
  send("Fetch.fulfillRequest",
       {{"requestId", request_id},
        {"responseCode", response.status},
        {"responseHeaders", headers},
        {"body", browser::base64(response.body)}},
       session);
}

void Core::handle_binding(WindowRecord& r, const std::string& session, const Json& params) {
  if (string_at(params, "name") != browser::kPostBinding) return;
  auto payload = browser::parse(string_at(params, "payload"));
  if (!payload || !payload->is_object()) return;
  const auto call_id = int_at(*payload, "i");
  const auto context = int_at(params, "executionContextId");
  if (!call_id || !context) return;
  const std::string name = string_at(*payload, "c");
  std::string body = string_at(*payload, "b");
  if (body.empty()) body = "null";

  std::string origin;
  if (auto s = r.origins.find(session); s != r.origins.end()) {
    if (auto o = s->second.find(*context); o != s->second.end()) origin = o->second;
  }
  // Opaque origins (data:, error pages) show as "://" or nothing.
  if (origin.empty() || origin == "://") origin = "null";

  const ScriptReply answer =
      answer_script(ScriptMessage{name, r.label, r.url, browser::page_origin_to_scheme(origin, scheme_names), body});
  bool ok = answer.has_value();
  std::string value;
  if (ok) {
    auto parsed = browser::parse(answer->empty() ? std::string("null") : *answer);
    if (parsed) {
      value = browser::dump(*parsed);
    } else {
      ok = false;
      value = browser::dump(Json("the reply is not valid JSON"));
    }
  } else {
    value = browser::dump(Json(answer.error()));
  }
  send("Runtime.evaluate", {{"expression", browser::reply_script(*call_id, ok, value)}, {"contextId", *context}},
       session);
}

void Core::answer_close(WindowRecord& r) {
  r.leave_question_open = false;
  r.close_held = false;
  const std::string session = r.session_id;
  bool close = true;
  if (!exiting && r.on_close_request) {
    auto ask = r.on_close_request;  // the callback may close the window
    const std::uint64_t id = r.id;
    close = ask(handle(r));
    if (!find(id)) return;
  }
  send("Page.handleJavaScriptDialog", {{"accept", close}}, session);
}

void Core::handle_event(const std::string& method, const Json& params, const std::string& session) {
  if (method == "Target.attachedToTarget") {
    handle_attached(params, session);
    return;
  }
  if (method == "Target.detachedFromTarget") {
    handle_detached(params);
    return;
  }
  WindowRecord* r = find_by_session(session);
  if (!r) return;
  if (method == "Fetch.requestPaused") {
    handle_request(*r, session, params);
  } else if (method == "Runtime.bindingCalled" && string_at(params, "name") == browser::kCloseHeldBinding) {
    if (session != r->session_id || !r->on_close_request) return;
    r->close_held = true;
    if (r->leave_question_open && !r->browser_navigating) answer_close(*r);
  } else if (method == "Runtime.bindingCalled") {
    handle_binding(*r, session, params);
  } else if (method == "Runtime.executionContextCreated") {
    const Json* context = member(params, "context");
    if (auto id = context ? int_at(*context, "id") : std::nullopt) r->origins[session][*id] = string_at(*context, "origin");
  } else if (method == "Runtime.executionContextDestroyed") {
    if (auto id = int_at(params, "executionContextId")) r->origins[session].erase(*id);
  } else if (method == "Runtime.executionContextsCleared") {
    r->origins[session].clear();
  } else if (session != r->session_id) {
    return;
  } else if (method == "Page.frameStartedNavigating") {
    if (string_at(params, "frameId") == r->target_id) r->browser_navigating = true;
  } else if (method == "Page.frameStoppedLoading") {
    if (string_at(params, "frameId") == r->target_id) r->browser_navigating = false;
  } else if (method == "Page.javascriptDialogOpening") {
    // The leave question: the browser's own navigation goes ahead (the page
    // cannot see it coming), a close the page held is asked about, any
    // other question (the page's own) stays for the user to answer.
    if (string_at(params, "type") != "beforeunload" || !r->on_close_request) return;
    r->leave_question_open = true;
    if (r->browser_navigating) {
      r->leave_question_open = false;
      r->close_held = false;
      send("Page.handleJavaScriptDialog", {{"accept", true}}, session);
    } else if (r->close_held) {
      answer_close(*r);
    }
  } else if (method == "Page.javascriptDialogClosed") {
    r->leave_question_open = false;
    r->close_held = false;
  } else if (method == "Page.frameNavigated") {
    const Json* frame = member(params, "frame");
    if (!frame || member(*frame, "parentId")) return;
    r->browser_navigating = false;
    r->close_held = false;
    std::string url = string_at(*frame, "unreachableUrl");
    if (url.empty()) url = string_at(*frame, "url") + string_at(*frame, "urlFragment");
    if (browser::is_placeholder(url, r->mark) || (url == "about:blank" && r->opens_blank)) {
      r->on_placeholder = true;
      r->loading = false;
      return;
    }
    r->on_placeholder = false;
    r->opens_blank = false;
    r->loading = true;
    // The browser asks its leave question only after a user gesture in the
    // document: this one counts as one.
    if (r->on_close_request) send("Runtime.evaluate", {{"expression", "0"}, {"userGesture", true}}, session);
    r->url = browser::page_url_to_scheme(url, scheme_names);
    if (auto callback = r->on_page_load) callback(handle(*r), PageLoad{PageLoadKind::started, r->url});
  } else if (method == "Page.navigatedWithinDocument") {
    if (string_at(params, "frameId") == r->target_id) r->url = browser::page_url_to_scheme(string_at(params, "url"), scheme_names);
  } else if (method == "Page.loadEventFired") {
    if (r->on_placeholder || !r->loading) return;
    r->loading = false;
    if (r->show_on_load) {
      const std::uint64_t id = r->id;
      wait_painted(*r, std::chrono::milliseconds(500), false);
      r = find(id);
      if (!r) return;
      if (r->show_on_load) {
        r->show_on_load = false;
        r->shown = true;
        place_visible(*r);
      }
    }
    if (auto callback = r->on_page_load) callback(handle(*r), PageLoad{PageLoadKind::finished, r->url});
  }
}

void Core::carry_out(WindowRecordBase& base, WindowRequest request) {
  auto& r = static_cast<WindowRecord&>(base);
  switch (request) {
    case WindowRequest::show:
      if (r.shown) return;
      r.show_on_load = false;
      r.shown = true;
      place_visible(r);
      break;
    case WindowRequest::focus:
      send("Target.activateTarget", {{"targetId", r.target_id}});
      send("Page.bringToFront", Json::object(), r.session_id);
      break;
    case WindowRequest::unminimize: {
      auto window = call("Browser.getWindowForTarget", {{"targetId", r.target_id}});
      const Json* bounds = window ? member(*window, "bounds") : nullptr;
      if (bounds && string_at(*bounds, "windowState") == "minimized") {
        send("Browser.setWindowBounds", {{"windowId", r.window_id}, {"bounds", {{"windowState", "normal"}}}});
      }
      break;
    }
    case WindowRequest::close: {
      const std::string target = r.target_id;
      if (!r.close_announced && !exiting) {
        r.close_announced = true;
        emit(RunEvent{RunEventKind::window_close_requested, r.label, std::nullopt});
      }
      send("Target.closeTarget", {{"targetId", target}});
      break;
    }
    case WindowRequest::reveal_page:
      // The placeholder is the window's first document, which its page
      // replaces: there is nothing drawn over the page to remove.
      break;
  }
}

void Core::eval_in_window(WindowRecordBase& base, const std::string& script) {
  send("Runtime.evaluate", {{"expression", script}}, static_cast<WindowRecord&>(base).session_id);
}

void Core::load_in_window(WindowRecordBase& base, const std::string& url) {
  navigate(static_cast<WindowRecord&>(base), url);
}

void Core::show_when_painted(WindowRecordBase& base, std::chrono::milliseconds at_most, std::function<void()> shown) {
  auto& r = static_cast<WindowRecord&>(base);
  // Whichever comes first: the page's answer that it has painted (the
  // window waits off the screen, where the browser still draws it), or
  // `at_most`. A window on the screen already has nothing to wait for.
  std::weak_ptr<Core> weak = shared_from_this();
  auto finish = show_once(r.id, std::move(shown));
  if (r.shown || !connection) {
    finish();
    return;
  }
  post_after(at_most, finish);
  connection->send("Runtime.evaluate", {{"expression", kPainted}, {"awaitPromise", true}, {"returnByValue", true}},
                   r.session_id, [weak, finish](const browser::Reply& got) {
                     // No answer (the document went meanwhile): the limit.
                     const Json* result = got ? member(*got, "result") : nullptr;
                     const Json* value = result ? member(*result, "value") : nullptr;
                     if (!value || !value->is_string()) return;
                     if (auto self = weak.lock()) self->post(finish);
                   });
}

WindowState Core::window_state(WindowRecordBase& base) {
  auto* r = static_cast<WindowRecord*>(&base);
  WindowState s;
  s.url = r->url;
  s.visible = r->shown;
  s.inner_size = r->size;
  s.title = r->title;
  auto window = call("Browser.getWindowForTarget", {{"targetId", r->target_id}});
  if (const Json* bounds = window ? member(*window, "bounds") : nullptr) {
    note_bounds(*r, *window);
    s.minimized = string_at(*bounds, "windowState") == "minimized";
  }
  // What the browser said last, also when the window has just gone.
  s.maximized = r->maximized;
  s.restore_size = r->restore_size;
  auto page = call(
      "Runtime.evaluate",
      {{"expression", "[innerWidth, innerHeight, document.hasFocus(), document.title]"}, {"returnByValue", true}},
      r->session_id, std::chrono::seconds(5));
  const Json* result = page ? member(*page, "result") : nullptr;
  const Json* value = result ? member(*result, "value") : nullptr;
  if (value && value->is_array() && value->size() == 4) {
    if ((*value)[0].is_number_integer() && (*value)[1].is_number_integer()) {
      s.inner_size = Size{(*value)[0].get<int>(), (*value)[1].get<int>()};
    }
    s.focused = (*value)[2].is_boolean() && (*value)[2].get<bool>();
    // The window shows the page's own title when it has one.
    if ((*value)[3].is_string() && !(*value)[3].get<std::string>().empty()) s.title = (*value)[3].get<std::string>();
  }
  return s;
}

}  // namespace detail

}  // namespace kv::platform::webview
