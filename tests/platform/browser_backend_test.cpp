// The browser backend's own parts: the pipe's framing and messages, the
// transport against a fake browser on a real pipe (a reply split across
// reads, a browser killed in the middle of a message), where application
// schemes are served, the browser's command line and its look-up.
#include <gtest/gtest.h>

// GCC 12 at -O2 takes a moved-from std::expected<json, ...> for an
// uninitialised one (a false positive inside nlohmann's move constructor).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/browser/browser_locate.h"
#include "platform/browser/connection.h"
#include "platform/browser/page_bridge.h"
#include "platform/browser/protocol.h"
#include "platform/browser/os.h"
#include "platform/process.h"
#include "platform/webview.h"
#include "platform/system.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kv::platform::webview::browser {
namespace {

using namespace std::chrono_literals;

TEST(MessageFramer, CutsAtEveryNulWhateverTheReadSizes) {
  // The stream is 22 bytes with four NULs. Two of them stand side by side, so an empty message is
  // expected between "{}" and the last object.
  const std::string stream = std::string("{\"a\":1}") + '\0' + "{}" + '\0' + '\0' + "{\"b\":\"x\"}" + '\0';
  const std::vector<std::string> expected{"{\"a\":1}", "{}", "", "{\"b\":\"x\"}"};
  // Piece sizes run from 1 byte to the whole stream, so a NUL falls at the start, inside and at
  // the end of a read. substr shortens the last piece by itself.
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    MessageFramer framer;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(framer.feed(std::string_view(stream).substr(at, piece), got));
    }
    EXPECT_EQ(got, expected) << "pieces of " << piece;
    EXPECT_FALSE(framer.mid_message());
  }
}

TEST(MessageFramer, HoldsAnUnfinishedMessageAndRefusesAnEndlessOne) {
  // The limit is 16 bytes. The first feed holds 8 and fits; the second adds 13, which makes 21
  // with no NUL and must be refused.
  MessageFramer framer(16);
  std::vector<std::string> got;
  ASSERT_TRUE(framer.feed("{\"half\":", got));
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(framer.mid_message());
  EXPECT_FALSE(framer.feed("\"0123456789\"}", got));  // 21 bytes without an end
  // The refusal also drops what was held, so the framer no longer counts as being inside a
  // message.
  EXPECT_FALSE(framer.mid_message());
}

// One message and what classify should make of it. The id and ok fields are compared only for
// replies, and detail only for failed replies and events, so the other rows just carry fillers
// there.
struct ClassifyCase {
  const char* name;
  std::string text;
  Incoming::Kind kind;
  std::int64_t id;
  bool ok;
  std::string detail;  // error text, or event method
  std::string session;
};
// Without this GoogleTest would print the struct's raw bytes in a failure.
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.name; }

class Classify : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, TellsRepliesEventsAndNonsense) {
  const auto& c = GetParam();
  Incoming in = classify(c.text);
  EXPECT_EQ(in.kind, c.kind);
  // The session is compared for every kind, so a message whose sessionId is a number must come out
  // with an empty session.
  EXPECT_EQ(in.session_id, c.session);
  if (c.kind == Incoming::Kind::reply) {
    EXPECT_EQ(in.id, c.id);
    EXPECT_EQ(in.ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(in.error, c.detail);
    }
  }
  if (c.kind == Incoming::Kind::event) {
    EXPECT_EQ(in.method, c.detail);
  }
}

// A failed reply's text is the message followed by the code in brackets: "No target (-32000)". A
// reply needs a numeric id together with a result or an error; a text id, or an id alone, is
// invalid.
INSTANTIATE_TEST_SUITE_P(
    Table, Classify,
    ::testing::Values(
        ClassifyCase{"result", R"({"id":3,"result":{"x":1},"sessionId":"S"})", Incoming::Kind::reply, 3, true, "", "S"},
        ClassifyCase{"error", R"({"id":4,"error":{"code":-32000,"message":"No target"}})", Incoming::Kind::reply, 4,
                     false, "No target (-32000)", ""},
        ClassifyCase{"event", R"({"method":"Page.loadEventFired","params":{},"sessionId":"T"})",
                     Incoming::Kind::event, 0, false, "Page.loadEventFired", "T"},
        ClassifyCase{"not_json", "{oops", Incoming::Kind::invalid, 0, false, "", ""},
        ClassifyCase{"array", "[1,2]", Incoming::Kind::invalid, 0, false, "", ""},
        ClassifyCase{"string_id", R"({"id":"3","result":{}})", Incoming::Kind::invalid, 0, false, "", ""},
        ClassifyCase{"neither", R"({"id":5})", Incoming::Kind::invalid, 0, false, "", ""},
        ClassifyCase{"wrong_types", R"({"method":7,"sessionId":1})", Incoming::Kind::invalid, 0, false, "", ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FrameCommand, OneJsonObjectEndedByNul) {
  // The lone byte 0xff can never occur in UTF-8, and a JSON library may throw on it while writing.
  // The framing has to turn it into the replacement character, the bytes ef bf bd.
  const std::string framed = frame_command(9, "Page.navigate", Json{{"url", "http://127.0.0.1/\xff"}}, "S1");
  ASSERT_EQ(framed.back(), '\0');
  // The ending NUL belongs to the framing and not to the JSON, so it is cut off before parsing.
  auto parsed = parse(std::string_view(framed).substr(0, framed.size() - 1));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["id"], 9);
  EXPECT_EQ((*parsed)["method"], "Page.navigate");
  EXPECT_EQ((*parsed)["sessionId"], "S1");
  // Invalid UTF-8 is replaced, never thrown.
  EXPECT_EQ((*parsed)["params"]["url"], "http://127.0.0.1/\xef\xbf\xbd");
  // An empty session leaves the key out altogether, which addresses the command to the browser
  // itself and not to a page.
  EXPECT_EQ(frame_command(1, "Browser.close", Json(), "").find("sessionId"), std::string::npos);
}

TEST(Base64, EncodesEveryTailLength) {
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  // The length is given because the data contains a NUL. The bits of ff 00 80 split into 63, 48, 2
  // and 0, which are the letters "/wCA".
  EXPECT_EQ(base64(std::string("\xff\x00\x80", 3)), "/wCA");
}

// The transport against fake_browser.cpp on real pipes, started the way the
// backend starts the browser (descriptors 3 and 4, or inherited handles
// named on its command line).
struct FakeBrowser {
  platform::Process process;
  std::unique_ptr<Connection> connection;
  // Guards events and closed, which the connection's handlers fill while the test reads them.
  std::mutex m;
  std::vector<std::string> events;
  std::vector<std::string> closed;

  // The pipes must exist before the process starts, because it inherits the child ends and,
  // depending on the system, finds their values on its command line. The first argument is the
  // mode that selects how the fake behaves.
  explicit FakeBrowser(const std::string& mode) {
    prepare_process_for_pipes();
    auto pipes = make_child_pipes();
    EXPECT_TRUE(pipes) << (pipes ? "" : pipes.error());
    platform::LaunchOptions lo;
    lo.pass_handles = {pipes->child_read, pipes->child_write};
    lo.stderr_to = platform::OutputTo::inherit;
    std::vector<std::string> args{mode};
    for (auto& s : pipe_switches(native_pipe_convention(), pipes->child_read, pipes->child_write)) args.push_back(s);
    auto p = platform::spawn(KV_FAKE_BROWSER, args, lo);
    // Our copies of the child's ends must go once it has started. While this process held the
    // writing end open, the reading end would never report that the browser had died.
    pipes->close_child_ends();
    EXPECT_TRUE(p) << (p ? "" : p.error());
    if (p) process = std::move(*p);
    // Created last, as its handlers use m, events and closed, which are all constructed by then.
    connection = std::make_unique<Connection>(
        std::move(pipes->ours),
        [this](const std::string& method, const Json& params, const std::string&) {
          std::lock_guard lock(m);
          events.push_back(method + " " + dump(params));
        },
        [this](const std::string& why) {
          std::lock_guard lock(m);
          closed.push_back(why);
        });
  }
  ~FakeBrowser() {
    // The connection goes first, explicitly. Members are destroyed in reverse order, so events,
    // closed and the mutex would otherwise be gone while a handler could still use them. The
    // process is ended only after that.
    connection.reset();
    if (process.valid()) {
      (void)process.kill();
      (void)process.wait();
    }
  }
};

TEST(Transport, MessagesSplitAcrossReadsArriveWholeAndInOrder) {
  FakeBrowser fake("split");
  // The calls run one after another, so their ids are 1, 2 and 3, and the events checked below
  // carry the same numbers.
  for (int i = 0; i < 3; ++i) {
    auto reply = fake.connection->call("Test.echo" + std::to_string(i), Json{{"n", i}}, "S", 10s);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["method"], "Test.echo" + std::to_string(i));
    EXPECT_EQ((*reply)["text"].get<std::string>().size(), 6000u);  // 3000 two-byte characters
  }
  std::lock_guard lock(fake.m);
  // Each event was handed over before its reply, and nothing was lost.
  ASSERT_EQ(fake.events.size(), 3u);
  EXPECT_EQ(fake.events[0], "Fake.before {\"id\":1}");
  EXPECT_EQ(fake.events[2], "Fake.before {\"id\":3}");
  EXPECT_TRUE(fake.closed.empty());
}

TEST(Transport, ABatchSentAtOnceGetsEachReplyInItsOwnPlace) {
  FakeBrowser fake("split");
  // The commands differ in method and session, and the last has no session, so a reply stored in
  // the wrong slot would show by its method name.
  const std::vector<Command> batch = {{"Test.first", Json::object(), "A"},
                                      {"Test.second", Json{{"n", 2}}, "B"},
                                      {"Test.third", Json::object(), ""}};
  const std::vector<Reply> replies = fake.connection->call_all(batch, 20s);
  ASSERT_EQ(replies.size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    ASSERT_TRUE(replies[i]) << replies[i].error();
    EXPECT_EQ((*replies[i])["method"], batch[i].method);
  }
}

TEST(Transport, ABatchWaitsOnlyForTheRepliesItAwaits) {
  FakeBrowser fake("split");
  Command unawaited{"Test.unanswered", Json::object(), "A"};
  // A command that is not awaited still takes a slot in the result: it reads as a success holding
  // an empty object, so the indexes of replies and commands stay equal.
  unawaited.awaited = false;
  const std::vector<Command> batch = {{"Test.first", Json::object(), "A"}, unawaited, {"Test.third", Json::object(), "A"}};
  const auto started = std::chrono::steady_clock::now();
  const std::vector<Reply> replies = fake.connection->call_all(batch, 60s);
  // Waiting for the missing answer would use up the whole 60 seconds. The bound of 30 leaves room
  // for a slow machine and still tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the batch waited for a reply it does not await";
  ASSERT_EQ(replies.size(), batch.size());
  ASSERT_TRUE(replies[0]) << replies[0].error();
  EXPECT_EQ((*replies[0])["method"], "Test.first");
  ASSERT_TRUE(replies[1]);
  EXPECT_EQ(*replies[1], Json::object());
  ASSERT_TRUE(replies[2]) << replies[2].error();
  EXPECT_EQ((*replies[2])["method"], "Test.third");
}

TEST(Transport, ABatchOnABrowserThatDiesFailsEveryCommandWithTheReason) {
  FakeBrowser fake("die");
  // The reason is the pipe's end, not the limit running out.
  const std::vector<Reply> replies =
      fake.connection->call_all({{"Test.one", Json::object(), ""}, {"Test.two", Json::object(), ""}}, 60s);
  ASSERT_EQ(replies.size(), 2u);
  // Both commands carry the reason, including the one the browser was not in the middle of
  // answering.
  for (const auto& r : replies) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("middle of a message"), std::string::npos) << r.error();
  }
}

TEST(Transport, AnUnreadableMessageIsSkipped) {
  FakeBrowser fake("garbage");
  auto reply = fake.connection->call("Test.after_garbage", Json::object(), "", 10s);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["method"], "Test.after_garbage");
  // One unreadable message must not end the connection; only that message is lost, and the command
  // sent after it is still answered.
  EXPECT_FALSE(fake.connection->closed());
}

TEST(Transport, ABrowserKilledInTheMiddleOfAMessageFailsWhatWaitsAndEverythingAfter) {
  FakeBrowser fake("die");
  // Atomic because the reply handler may run on another thread than the test's.
  std::atomic<int> async_failures{0};
  // Sent before the blocking call below, so it is already waiting when the pipe ends. Its handler
  // must have run by the time that call returns, as the count is checked without a further wait.
  fake.connection->send("Test.async", Json::object(), "", [&](Reply r) {
    if (!r) ++async_failures;
  });
  const auto started = std::chrono::steady_clock::now();
  auto reply = fake.connection->call("Test.never_answered", Json::object(), "", 20s);
  ASSERT_FALSE(reply);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the end of the pipe was not noticed";
  EXPECT_NE(reply.error().find("middle of a message"), std::string::npos) << reply.error();
  EXPECT_EQ(async_failures.load(), 1);
  EXPECT_TRUE(fake.connection->closed());
  // Later commands fail at once, with the same reason.
  auto later = fake.connection->call("Test.later", Json::object(), "", 20s);
  ASSERT_FALSE(later);
  // The connection keeps the first reason and gives it to later commands, instead of a general
  // "closed" text.
  EXPECT_EQ(later.error(), reply.error());
  // The closed handler runs once, right after the waiting commands failed.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(fake.m);
      if (!fake.closed.empty()) break;
    }
    // The lock is released before sleeping, otherwise the handler could not add its entry. The
    // loop waits at most 100 times 50 ms, about 5 seconds.
    std::this_thread::sleep_for(50ms);
  }
  {
    std::lock_guard lock(fake.m);
    ASSERT_EQ(fake.closed.size(), 1u);
    EXPECT_EQ(fake.closed[0], reply.error());
  }
  auto status = fake.process.wait_for(5s);
  // Checks both layers: the wait itself worked, and it holds a status, meaning the process ended
  // within the limit.
  ASSERT_TRUE(status && status->has_value());
#ifdef _WIN32
  EXPECT_EQ(**status, 9u);  // TerminateProcess's code
#else
  // The usual convention for a process ended by a signal: 128 plus the signal's number, here 9 for
  // SIGKILL, so 137.
  EXPECT_EQ(**status, 128u + 9u);
#endif
}

// An empty page_url means that the address must not be mapped at all.
struct SchemeCase {
  const char* name;
  std::string scheme_url;
  std::optional<std::string> page_url;
};

void PrintTo(const SchemeCase& c, std::ostream* os) { *os << c.name; }

class SchemeAddresses : public ::testing::TestWithParam<SchemeCase> {};

TEST_P(SchemeAddresses, MapToReservedLoopbackNamesAndBack) {
  const std::vector<std::string> schemes{"kestavion", "kvtest"};
  const auto& c = GetParam();
  EXPECT_EQ(scheme_url_to_page(c.scheme_url, schemes), c.page_url);
  if (c.page_url) {
    // The way back must give exactly the original text, query, fragment and a missing host
    // included, since pages and handlers see the address from both sides.
    EXPECT_EQ(page_url_to_scheme(*c.page_url, schemes), c.scheme_url);
    EXPECT_TRUE(served_scheme_of(*c.page_url, schemes).has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SchemeAddresses,
    ::testing::Values(
        SchemeCase{"asset_index", "kestavion://localhost/index.html", "http://localhost.kestavion.localhost/index.html"},
        SchemeCase{"host_and_query", "kvtest://app/a/b?x=1#f", "http://app.kvtest.localhost/a/b?x=1#f"},
        SchemeCase{"no_host", "kvtest:///p", "http://kvtest.localhost/p"},
        SchemeCase{"dotted_host", "kvtest://a.b/", "http://a.b.kvtest.localhost/"},
        SchemeCase{"other_scheme", "https://localhost/index.html", std::nullopt},
        SchemeCase{"port_refused", "kvtest://app:81/", std::nullopt},
        SchemeCase{"user_refused", "kvtest://u@app/", std::nullopt},
        SchemeCase{"odd_host_refused", "kvtest://a_b/", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SchemeAddresses, OtherAddressesStayAsTheyAre) {
  const std::vector<std::string> schemes{"kestavion"};
  // Each of these comes close to a served address but differs in one point: no reserved name, a
  // further label after localhost, a longer scheme label, https, a data address, or an empty label
  // in the host.
  for (const char* url : {"http://127.0.0.1:8080/", "http://kestavion.localhost.evil/", "http://xkestavion.localhost/",
                          "https://a.kestavion.localhost/", "data:text/html,x", "http://a..kestavion.localhost/"}) {
    EXPECT_EQ(page_url_to_scheme(url, schemes), url);
    EXPECT_FALSE(served_scheme_of(url, schemes).has_value()) << url;
  }
  // An origin has no path, so the result has none either and no slash is added.
  EXPECT_EQ(page_origin_to_scheme("http://localhost.kestavion.localhost", schemes), "kestavion://localhost");
  EXPECT_EQ(url_path("kestavion://localhost/index.html?x#y"), "/index.html");
  // An address without a path counts as the root, so a handler gets at least "/".
  EXPECT_EQ(url_path("kestavion://localhost"), "/");
}

TEST(PageScripts, PlaceholderIsKnownByItsMarkAndTheInitScriptSkipsFrames) {
  const std::string url = placeholder_url("Kestavion <1>", 0x0b, 0x12, 0x28, 42);
  EXPECT_TRUE(url.starts_with("data:text/html;charset=utf-8,"));
  EXPECT_TRUE(is_placeholder(url, 42));
  // The number has to match as a whole: 4 is the beginning of 42, and 420 begins with 42, yet
  // neither may be taken for it.
  EXPECT_FALSE(is_placeholder(url, 4));
  EXPECT_FALSE(is_placeholder(placeholder_url("K", 0, 0, 0, 420), 42));
  // The three colour bytes are written as two digits each, with the leading zero kept: 0b, 12, 28.
  EXPECT_NE(url.find("0b1228"), std::string::npos);
  // The title contains angle brackets. None may stand bare in the address, where they could be
  // read as markup.
  EXPECT_EQ(url.find('<'), std::string::npos);
  // A drawing goes into the document as it is, encoded like the rest.
  const std::string drawn = placeholder_url("K", 0, 0, 0, 7, "<svg width='2'></svg>");
  EXPECT_TRUE(is_placeholder(drawn, 7));
  EXPECT_EQ(drawn.find('<'), std::string::npos);
  // The search text starts just after a percent sign. It shows the encoding of the drawing: space
  // is %20, "=" is %3D, the quote %27, ">" %3E and "/" %2F.
  EXPECT_NE(drawn.find("3Csvg%20width%3D%272%27%3E%3C%2Fsvg%3E"), std::string::npos);
  const std::string wrapped = top_frame_only("var x = 1;");
  EXPECT_NE(wrapped.find("window.top !== window"), std::string::npos);
  EXPECT_NE(wrapped.find("var x = 1;"), std::string::npos);
  // The third argument goes into the script as it is, so it must already be JSON text. The script
  // first looks whether the reply function exists, because a page may not have it.
  EXPECT_EQ(reply_script(7, false, "\"no\""), "window['__kvwvReply'] && window['__kvwvReply'](7, false, \"no\");");
}

// What leads out of the application in an app window: developer tools, the
// page's source, zoom (which the browser would remember per site).
TEST(PageScripts, TheGuardStopsDeveloperToolsSourceAndZoomKeys) {
  const std::string guard = app_window_guard_script();
  // The script is searched as text and not run, so a change of spelling there, even one that keeps
  // the behaviour, needs a change here.
  for (const char* part : {"'f12'", "e.shiftKey && (k === 'i' || k === 'j' || k === 'c')", "k === 'u'", "k === '0'",
                           "'wheel'", "passive: false", "preventDefault"})
    EXPECT_NE(guard.find(part), std::string::npos) << part;
  EXPECT_EQ(guard.find("window.top"), std::string::npos);  // every frame
}

// cleaned is empty where the preferences need no rewriting, which includes text that cannot be
// read as a JSON object.
struct ZoomCase {
  const char* name;
  const char* preferences;
  std::optional<std::string> cleaned;
};
void PrintTo(const ZoomCase& c, std::ostream* os) { *os << c.name; }
class RememberedZoom : public ::testing::TestWithParam<ZoomCase> {};

TEST_P(RememberedZoom, IsForgottenAndNothingElse) {
  const auto& c = GetParam();
  const auto got = without_remembered_zoom(c.preferences);
  ASSERT_EQ(got.has_value(), c.cleaned.has_value());
  if (got) {
    // Both sides are parsed before comparing, so the order of keys and the spacing in the
    // rewritten text do not matter.
    EXPECT_EQ(*parse(*got), *parse(*c.cleaned));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RememberedZoom,
    ::testing::Values(
        ZoomCase{"zoom_removed",
                 R"({"partition":{"per_host_zoom_levels":{"x":{"127.0.0.1":{"zoom_level":2.0}}},"other":1},"a":[1]})",
                 R"({"partition":{"other":1},"a":[1]})"},
        ZoomCase{"no_zoom", R"({"partition":{"other":1}})", std::nullopt},
        ZoomCase{"no_partition", R"({"a":1})", std::nullopt},
        ZoomCase{"not_json", "{broken", std::nullopt},
        ZoomCase{"not_an_object", "[1,2]", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(BrowserCommandLine, QuietOfflineAppWindowAndTheSandboxSwitchOnlyForRoot) {
  BrowserLaunch launch{"/p/browser", "data:x", 1366, 768, false};
  auto args = browser_arguments(launch);
  // Captures args by reference, so after each new assignment below it searches the new list.
  auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  for (const char* a : {"--user-data-dir=/p/browser", "--no-first-run", "--disable-background-networking",
                        "--disable-component-update", "--disable-sync", "--disable-quic", "--window-size=1366,768",
                        "--disable-pinch"}) {
    EXPECT_TRUE(has(a)) << a;
  }
  EXPECT_FALSE(has("--no-sandbox"));
  EXPECT_FALSE(has("--kiosk-printing"));
  // The --app switch is expected at the end of the list each time, also when further switches are
  // added.
  EXPECT_EQ(args.back(), "--app=data:x");
  // The first window opens off the screen, to be placed once it has painted.
  EXPECT_TRUE(has("--window-position=-32000,-32000"));
  // With no window class set there is no --class switch at all, not one with an empty value.
  EXPECT_EQ(std::count_if(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("--class"); }), 0);
  launch.run_as_root = true;
  launch.window_class = "kestavion";
  args = browser_arguments(launch);
  EXPECT_TRUE(has("--no-sandbox"));
  EXPECT_TRUE(has("--test-type"));
  // Silent printing only when asked for.
  launch.kiosk_printing = true;
  args = browser_arguments(launch);
  EXPECT_TRUE(has("--kiosk-printing"));
  EXPECT_EQ(args.back(), "--app=data:x");
  EXPECT_TRUE(has("--class=kestavion"));
  EXPECT_EQ(args.back(), "--app=data:x");
}

// A window waiting off the screen is a tool window (no taskbar button, not
// in Alt-Tab), never an app window; only our far placement counts as
// waiting, not a window partly off the screen's edge.
TEST(TaskSwitching, WaitingWindowsAreToolWindowsOnlyFarOffTheScreen) {
  // The tool window bit is 0x80 and the app window bit 0x40000. So 0x100 becomes 0x180, 0x40100
  // loses the high bit and becomes 0x180 too, and a style that already is 0x80 stays unchanged.
  EXPECT_EQ(waiting_window_ex_style(0x00000100u), 0x00000180u);  // WS_EX_WINDOWEDGE kept
  EXPECT_EQ(waiting_window_ex_style(0x00040100u), 0x00000180u);  // WS_EX_APPWINDOW taken away
  EXPECT_EQ(waiting_window_ex_style(0x00000080u), 0x00000080u);
  EXPECT_TRUE(waits_off_screen(-32000, -32000, -32000));
  // The window system may shift a window a little, here by 10 and 50 pixels, and it still counts
  // as waiting. Both coordinates have to be near the far placement; one alone is not enough.
  EXPECT_TRUE(waits_off_screen(-31990, -31950, -32000));
  EXPECT_FALSE(waits_off_screen(-200, -100, -32000));
  EXPECT_FALSE(waits_off_screen(-32000, 0, -32000));
  EXPECT_FALSE(waits_off_screen(0, 0, -32000));
}

TEST(PipeSwitches, DescriptorsOnPosixHandleValuesOnWindows) {
  // The values 7 and 8 do not appear in the result: under this convention the browser expects its
  // pipes at descriptors 3 and 4, whatever numbers the parent holds.
  EXPECT_EQ(pipe_switches(PipeConvention::descriptors_3_4, 7, 8), std::vector<std::string>{"--remote-debugging-pipe"});
  EXPECT_EQ(pipe_switches(PipeConvention::handle_values, 1234, 5678),
            (std::vector<std::string>{"--remote-debugging-pipe", "--remote-debugging-io-pipes=1234,5678"}));
}

TEST(BrowserLookup, CandidatesInOrderPerSystem) {
  using Kind = BrowserCandidate::Kind;
  // The lookup finds no variable here, so the POSIX list must not depend on the environment.
  const auto posix = browser_candidates(OsFamily::posix, [](const std::string&) { return std::nullopt; });
  EXPECT_EQ(posix, (std::vector<BrowserCandidate>{{Kind::on_path, "chromium"},
                                                   {Kind::on_path, "google-chrome"},
                                                   {Kind::on_path, "microsoft-edge"}}));
  // The environment is passed in as a function, so the Windows list can be checked on any system.
  // LOCALAPPDATA ends with a backslash on purpose: the joined paths must not contain it twice.
  const auto windows = browser_candidates(OsFamily::windows, [](const std::string& name) -> std::optional<std::string> {
    if (name == "ProgramFiles(x86)") return "C:\\Program Files (x86)";
    if (name == "LOCALAPPDATA") return "C:\\Users\\u\\AppData\\Local\\";
    return std::nullopt;  // ProgramFiles unset: its folders are left out
  });
  // For each browser the registration comes before the folders, and all of Edge's places come
  // before Chrome's.
  EXPECT_EQ(windows,
            (std::vector<BrowserCandidate>{
                {Kind::app_paths, "msedge.exe"},
                {Kind::file, "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe"},
                {Kind::file, "C:\\Users\\u\\AppData\\Local\\Microsoft\\Edge\\Application\\msedge.exe"},
                {Kind::app_paths, "chrome.exe"},
                {Kind::file, "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe"},
                {Kind::file, "C:\\Users\\u\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe"}}));
  EXPECT_EQ(browser_not_found_message(posix),
            "no Chromium-family browser found (looked for chromium, google-chrome, microsoft-edge on PATH)");
  EXPECT_EQ(browser_not_found_message({{Kind::app_paths, "msedge.exe"}, {Kind::file, "C:\\e.exe"}}),
            "no Chromium-family browser found (looked for msedge.exe registered under App Paths, C:\\e.exe)");
}

TEST(BrowserLookup, AGivenBrowserMustExist) {
  // A browser named by the caller is the only one tried; when it is missing the answer is an error
  // with its path, and no search for another one follows.
  auto missing = locate_browser(std::filesystem::path("/nonexistent/kv-browser"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the browser /nonexistent/kv-browser does not exist");
  auto given = locate_browser(std::filesystem::path(KV_FAKE_BROWSER));
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, std::filesystem::path(KV_FAKE_BROWSER));
}

// The windows' own launch (App on the browser backend) against the fake
// browser in its "browser" modes: the browser started with its pipes, a
// window made on the page target it attaches, and the two ways it ends.
struct FakeBrowserRun {
  std::string log;   // what the fake browser recorded
  int exit_code = -1;
  std::vector<std::string> engine_exits;
};

FakeBrowserRun run_app_on_fake_browser(const std::string& mode) {
  static int n = 0;
  // The process id and the counter make the folder, and below also the application id, differ from
  // run to run. A run thus cannot meet files or a running instance of another one.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kv-fake-browser-" + std::to_string(platform::current_pid()) + "-" + std::to_string(++n));
  std::filesystem::create_directories(dir);
  const auto log_path = dir / "browser.log";
  // The backend builds the browser's command line itself, so the mode and the log path reach the
  // fake through the environment it inherits. Both must be set before the App is created and are
  // removed after the run.
  platform::env_set("KV_FAKE_BROWSER_MODE", mode);
  platform::env_set("KV_FAKE_BROWSER_LOG", log_path.string());
  FakeBrowserRun out;
  AppOptions o;
  o.application_id = "org.kestavion.fakebrowsertest.p" + std::to_string(platform::current_pid()) + "n" + std::to_string(n);
  o.data_directory = dir / "data";
  o.browser_program = std::filesystem::path(KV_FAKE_BROWSER);
  o.setup = [](App& app) -> std::expected<void, std::string> {
    WindowOptions w;
    w.label = "main";
    w.title = "Fake";
    w.url = "http://127.0.0.1:9/start";
    auto made = app.create_window(w);
    if (!made) return std::unexpected(made.error());
    return {};
  };
  // Keeps a reference to out, which is valid because the run ends before this function returns.
  o.on_engine_exit = [&out](App&, const std::string& what) { out.engine_exits.push_back(what); };
  auto app = App::create(std::move(o));
  EXPECT_TRUE(app) << (app ? "" : app.error());
  if (app) {
    // "browser": the test ends the run once the page is on its way.
    if (mode == "browser") app->dispatch_after(300ms, [a = *app] { a.quit(7); });
    std::atomic<bool> done{false};
    // A watchdog: after 600 steps of 50 ms, about 30 seconds, it quits the run with 124, so a hang
    // becomes a wrong exit code and not a test that never ends.
    std::thread dog([&] {
      for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(50ms);
      if (!done) app->quit(124);
    });
    out.exit_code = app->run({"browser_backend_tests"});
    // Must be set before the join, or the watchdog would go on through its remaining steps and the
    // join would wait for them.
    done = true;
    dog.join();
  }
  platform::env_unset("KV_FAKE_BROWSER_MODE");
  platform::env_unset("KV_FAKE_BROWSER_LOG");
  // Read only after the run has ended and before the folder is removed. A missing log gives an
  // empty text, which then fails the checks for what it should contain.
  auto text = platform::read_file(log_path);
  out.log = text ? *text : std::string();
  std::error_code ec;
  // The error code variant does not throw, so a file that cannot be removed leaves the result of
  // the run as it is.
  std::filesystem::remove_all(dir, ec);
  return out;
}

TEST(BrowserApp, AWindowOnTheLaunchedBrowserThenQuitClosesIt) {
  const auto run = run_app_on_fake_browser("browser");
  EXPECT_EQ(run.exit_code, 7) << run.log;
  // A quit asked for by the application must not be reported as the engine ending.
  EXPECT_TRUE(run.engine_exits.empty());
  // Started with the pipe switches for this system and an app window.
  const auto args_end = run.log.find('\n');
  // The first line of the log holds the browser's arguments; the commands it received follow, one
  // to a line.
  const std::string args = run.log.substr(0, args_end);
  EXPECT_NE(args.find("--remote-debugging-pipe"), std::string::npos) << args;
#ifdef _WIN32
  EXPECT_NE(args.find("--remote-debugging-io-pipes="), std::string::npos) << args;
#endif
  EXPECT_NE(args.find("--app="), std::string::npos) << args;
  // The version first, the page sent to its address, Browser.close last.
  EXPECT_TRUE(run.log.substr(args_end + 1).starts_with("Browser.getVersion\n")) << run.log;
  EXPECT_NE(run.log.find("Page.navigate http://127.0.0.1:9/start\n"), std::string::npos) << run.log;
  EXPECT_TRUE(run.log.ends_with("Browser.close\n")) << run.log;
}

TEST(BrowserApp, ABrowserThatEndsOnItsOwnEndsTheRunAndSaysHow) {
  const auto run = run_app_on_fake_browser("browser-dies");
  // The run's own exit code stays 0 although the browser ended with 3; that status appears only in
  // the text given to the handler.
  EXPECT_EQ(run.exit_code, 0) << run.log;
  ASSERT_EQ(run.engine_exits.size(), 1u) << run.log;
  EXPECT_NE(run.engine_exits[0].find("exit status 3"), std::string::npos) << run.engine_exits[0];
  // The browser is already gone, so no close command can have reached it.
  EXPECT_EQ(run.log.find("Browser.close"), std::string::npos) << run.log;
}

// Differs for each call, process and login session, so tests running at the same time do not claim
// each other's key.
std::string unique_key() {
  static int n = 0;
  return "kestavion-test|" + std::to_string(platform::current_pid()) + "|" + std::to_string(++n) + "|" + session_name();
}

TEST(InstanceGuard, TheFirstClaimHoldsTheKeyAndReceivesWhatLaterStartsHandOver) {
  const std::string key = unique_key();
  auto first = claim_instance(key);
  ASSERT_TRUE(first);
  auto second = claim_instance(key);
  ASSERT_FALSE(second);
  // The error must say that the key is held, as distinct from a claim that failed for another
  // reason.
  EXPECT_EQ(second.error(), ClaimError::taken);
  // Nobody has written yet: the wait ends at its limit with nothing.
  EXPECT_EQ((*first)->receive(50ms), std::nullopt);

  // Two later starts, one after the other, each answered; a message larger
  // than one read and one with every byte value arrive whole.
  std::string big(20000, 'x');
  std::string bytes;
  // Adds the values 1 to 255. NUL is not among them.
  for (int c = 1; c < 256; ++c) bytes += static_cast<char>(c);
  for (const std::string& message : {big, bytes}) {
    std::atomic<int> taken{-1};
    // The hand-over blocks until the first instance has taken the message, so it needs its own
    // thread while this one receives.
    std::thread later([&] { taken = hand_to_first_instance(key, message, 10s) ? 1 : 0; });
    std::optional<std::string> got;
    // Up to 50 waits of 200 ms, 10 seconds in all, the same limit as the hand-over has.
    for (int i = 0; i < 50 && !got; ++i) got = (*first)->receive(200ms);
    // Joined before the assertions: ASSERT_TRUE leaves the function on failure, and destroying a
    // thread that is still joinable ends the program.
    later.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, message);
    EXPECT_EQ(taken.load(), 1);
  }

  // Gone with its holder: the key is free again, and nobody takes a
  // hand-over any more.
  first->reset();
  EXPECT_FALSE(hand_to_first_instance(key, "late", 500ms));
  EXPECT_TRUE(claim_instance(key));
}

TEST(InstanceGuard, AHandOverThatNobodyAnswersFailsInTime) {
  const std::string key = unique_key();
  // The result has to stay in scope, because the key is held only as long as this object lives.
  auto first = claim_instance(key);
  ASSERT_TRUE(first);
  // Claimed, but never asked to receive: the hand-over gives up at its limit.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(hand_to_first_instance(key, "hello", 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(DefaultHandler, OnlyAbsoluteAddressesAreHandedOn) {
  // A scheme starts with a letter, goes on with letters, digits, "+", "-" or ".", and ends at a
  // colon. So "x-kv+1.2:rest" passes, while "1http:" starts with a digit, "ht tp:" has a space and
  // "C" has no colon.
  for (const char* ok : {"https://example.test/", "mailto:a@b.test", "x-kv+1.2:rest"}) EXPECT_TRUE(is_absolute_uri(ok)) << ok;
  for (const char* bad : {"", ":x", "1http://a", "/etc/passwd", "C", "ht tp://a", "relative/path"})
    EXPECT_FALSE(is_absolute_uri(bad)) << bad;
}

#ifdef _WIN32
// The browser registered under App Paths: the user's registration first, a
// quoted value unquoted; nothing when neither the user nor the machine has one.
TEST(BrowserLookup, AppPathsRegistrationIsFound) {
  // The process id in the name keeps the test away from real registrations and from other runs.
  // Copying the characters one by one into a wide string works because the name is plain ASCII.
  const std::string exe = "kv-test-browser-" + std::to_string(platform::current_pid()) + ".exe";
  const std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" +
                           std::wstring(exe.begin(), exe.end());
  EXPECT_EQ(registered_app_path(exe), std::nullopt);
  const std::wstring value = L"\"C:\\Program Files\\Kv Test\\browser.exe\"";
  // A null value name writes the key's default value, and a missing key is created. The size is in
  // bytes and includes the ending NUL, hence the plus one.
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  // The look-up comes first and the key is deleted right after it, before any assertion can leave
  // the test, so a failure leaves no registration behind.
  const auto found = registered_app_path(exe);
  ::RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->wstring(), L"C:\\Program Files\\Kv Test\\browser.exe");
}
#endif

}  // namespace
}  // namespace kv::platform::webview::browser
