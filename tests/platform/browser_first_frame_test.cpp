// The browser backend's first frame on a real X server (Xvfb, 1280x800, no
// window manager): the window's place, class, title and pixels as another
// X client sees them (tests/desktop/xwin.py), its text's direction, and its
// end.
#include "platform/browser/first_frame.h"
#include "xwin_answer.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wv = kv::platform::webview;
namespace fb = kv::platform::webview::browser;
namespace d = kv::platform::drawing;
using namespace std::chrono_literals;

namespace {

using kv::test::xwin;

std::string hex_id(std::uintptr_t id) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(id));
  return text;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

d::Paint solid(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return d::Paint{.kind = d::PaintKind::solid, .color = d::Color{r, g, b}};
}

// A 100 x 100 drawing: a navy background, a green square in its middle
// quarter (25..75), and along its bottom (80..100) a band from red on the
// left to blue on the right.
d::Drawing square_drawing() {
  d::Drawing drawing{.width = 100, .height = 100, .background = d::Color{0x0b, 0x12, 0x28}};
  drawing.shapes.push_back(d::Rectangle{25, 25, 50, 50, 0, solid(20, 200, 60)});
  drawing.shapes.push_back(d::Rectangle{
      0, 80, 100, 20, 0,
      d::Paint{.kind = d::PaintKind::linear,
               .stops = {{0, d::Color{255, 0, 0}}, {1, d::Color{0, 0, 255}}},
               .x1 = 0, .y1 = 0, .x2 = 1, .y2 = 0}});
  return drawing;
}

// "#rrggbb" -> {r, g, b}; {-1, -1, -1} when it is none.
std::array<int, 3> channels(const std::string& colour) {
  if (colour.size() != 7 || colour[0] != '#') return {-1, -1, -1};
  return {std::stoi(colour.substr(1, 2), nullptr, 16), std::stoi(colour.substr(3, 2), nullptr, 16),
          std::stoi(colour.substr(5, 2), nullptr, 16)};
}

class FirstFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under run_with_display.sh)";
  }
};

struct PlaceCase {
  const char* name;
  wv::Rect where;
  std::optional<bool> centered_in_work_area;
  bool maximized;
  bool decorated;
  const char* geometry;  // as xwin.py prints it
};
void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class FirstFramePlaceTest : public FirstFrameTest, public ::testing::WithParamInterface<PlaceCase> {};

// On the screen where asked (or where the browser puts a window of its size
// in the work area: here the whole 1280x800 screen, no window manager), with its class and
// title, the drawing scaled to the window; gone once closed.
TEST_P(FirstFramePlaceTest, IsOnTheScreenWithItsClassTitleAndDrawingUntilClosed) {
  const PlaceCase& c = GetParam();
  const std::string title = std::string("kv-first-frame-") + c.name;
  std::atomic<int> painted_calls{0};
  fb::FirstFrameOptions options{.title = title,
                                .window_class = "kestavion",
                                .where = c.where,
                                .centered_in_work_area = c.centered_in_work_area,
                                .maximized = c.maximized,
                                .decorated = c.decorated,
                                .drawing = square_drawing()};
  options.on_painted = [&] { ++painted_calls; };
  auto frame = fb::show_first_frame(std::move(options));
  ASSERT_TRUE(frame.has_value()) << frame.error();
  const std::string id = hex_id((*frame)->native_handle());
  ASSERT_NE((*frame)->native_handle(), 0u);
  ASSERT_TRUE(wait_for([&] { return (*frame)->painted(); }));
  EXPECT_EQ(painted_calls.load(), 1);

  EXPECT_EQ(xwin({"list", title}), id);
  EXPECT_EQ(xwin({"geometry", id}), c.geometry);
  EXPECT_EQ(xwin({"props", id}), "kestavion kestavion");
  int width = 0, height = 0;
  ASSERT_EQ(std::sscanf(c.geometry, "%dx%d", &width, &height), 2);
  EXPECT_EQ(xwin({"pixel", id, "2", "2"}), "#0b1228");
  EXPECT_EQ(xwin({"pixel", id, std::to_string(width / 2), std::to_string(height / 2)}), "#14c83c");
  EXPECT_EQ(xwin({"pixel", id, std::to_string(width / 5), std::to_string(height / 2)}), "#0b1228");
  // The band's gradient runs across its own box.
  const std::string band_y = std::to_string(height * 9 / 10);
  const auto left = channels(xwin({"pixel", id, std::to_string(width / 50), band_y}));
  const auto right = channels(xwin({"pixel", id, std::to_string(width - 1 - width / 50), band_y}));
  EXPECT_GT(left[0], 220);
  EXPECT_LT(left[2], 35);
  EXPECT_LT(right[0], 35);
  EXPECT_GT(right[2], 220);

  (*frame)->close();
  EXPECT_EQ((*frame)->native_handle(), 0u);
  EXPECT_EQ(xwin({"list", title}), "");
  (*frame)->close();  // once more: nothing
}

INSTANTIATE_TEST_SUITE_P(
    Places, FirstFramePlaceTest,
    ::testing::Values(PlaceCase{"where_asked", {10, 20, 300, 200}, std::nullopt, false, true, "300x200+10+20"},
                      PlaceCase{"centred_in_the_work_area", {0, 0, 600, 400}, true, false, false, "600x400+340+200"},
                      PlaceCase{"at_the_work_areas_corner", {500, 500, 600, 400}, false, false, true, "600x400+0+0"},
                      PlaceCase{"too_large_fitted_and_centred", {0, 0, 2000, 1000}, false, false, false,
                                "1280x800+0+0"},
                      // No window manager maximises it here (nor the browser's window).
                      PlaceCase{"maximised_without_a_window_manager", {0, 0, 600, 400}, true, true, true,
                                "600x400+340+200"}),
    [](const auto& p) { return std::string(p.param.name); });

struct TextCase {
  const char* name;
  const char* utf8;
  bool rtl;
  d::Anchor anchor;
  bool ink_left_of_anchor;  // else right of it
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class FirstFrameTextTest : public FirstFrameTest, public ::testing::WithParamInterface<TextCase> {};

// A line's start is its right edge when it runs right to left: the ink of a
// line anchored at its start (or end) at the window's middle lies on the
// side its direction gives.
TEST_P(FirstFrameTextTest, StandsOnTheSideItsDirectionAndAnchorGive) {
  const TextCase& c = GetParam();
  d::Drawing drawing{.width = 400, .height = 100, .background = d::Color{0, 0, 0}};
  drawing.shapes.push_back(d::Text{.utf8 = c.utf8,
                                   .x = 200,
                                   .y = 60,
                                   .size = 24,
                                   .weight = 700,
                                   .anchor = c.anchor,
                                   .rtl = c.rtl,
                                   .fill = solid(255, 255, 255)});
  const std::string title = std::string("kv-first-frame-text-") + c.name;
  auto frame = fb::show_first_frame(fb::FirstFrameOptions{
      .title = title, .where = {0, 0, 400, 100}, .decorated = false, .drawing = drawing});
  ASSERT_TRUE(frame.has_value()) << frame.error();
  ASSERT_TRUE(wait_for([&] { return (*frame)->painted(); }));
  const std::string id = hex_id((*frame)->native_handle());
  std::istringstream ink(xwin({"ink", id, "0", "0", "400", "100"}));
  int x0 = -1, y0 = -1, x1 = -1, y1 = -1;
  ink >> x0 >> y0 >> x1 >> y1;
  ASSERT_GE(x0, 0) << "no text drawn";
  if (c.ink_left_of_anchor) {
    EXPECT_LE(x1, 201);
    EXPECT_LT(x0, 170);
  } else {
    EXPECT_GE(x0, 199);
    EXPECT_GT(x1, 230);
  }
  // On its baseline: the glyphs stand above y = 60 (no descenders here).
  EXPECT_LT(y0, 60);
  EXPECT_GT(y1, 40);
}

INSTANTIATE_TEST_SUITE_P(
    Directions, FirstFrameTextTest,
    ::testing::Values(TextCase{"arabic_start", "\u0646\u062d\u0636\u0651\u0631 \u0628\u064a\u0626\u0629", true,
                               d::Anchor::start, true},
                      TextCase{"arabic_end", "\u0646\u062d\u0636\u0651\u0631 \u0628\u064a\u0626\u0629", true,
                               d::Anchor::end, false},
                      TextCase{"latin_start", "Kestavion", false, d::Anchor::start, false},
                      TextCase{"latin_end", "Kestavion", false, d::Anchor::end, true}),
    [](const auto& p) { return std::string(p.param.name); });

// Without a display to reach, no window and an error to say why (the start
// goes on without it); the process goes on.
TEST(FirstFrameWithoutDisplay, IsAnErrorNeverAnEnd) {
  const char* was = std::getenv("DISPLAY");
  const std::string saved = was ? was : "";
  ::setenv("DISPLAY", ":4093", 1);  // no server there
  auto frame = fb::show_first_frame(fb::FirstFrameOptions{.title = "kv-first-frame-nowhere", .where = {0, 0, 50, 50}});
  ::unsetenv("DISPLAY");
  auto unset = fb::show_first_frame(fb::FirstFrameOptions{.title = "kv-first-frame-unset", .where = {0, 0, 50, 50}});
  if (was) ::setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(frame.has_value());
  EXPECT_NE(frame.error().find("display"), std::string::npos) << frame.error();
  ASSERT_FALSE(unset.has_value());
  EXPECT_NE(unset.error().find("DISPLAY"), std::string::npos) << unset.error();
}

// A size past what X can give a window (its sides are 16-bit, at most
// 32767) is the largest one, never a window cut to the size's low 16 bits
// (70000 would be 4464 wide, 65536 none at all while show() said it was
// there).
TEST_F(FirstFrameTest, LargerThanXAllowsIsTheLargestWindowX11Has) {
  for (const int side : {65536, 70000}) {
    const std::string title = "kv-first-frame-side-" + std::to_string(side);
    auto frame = fb::show_first_frame(fb::FirstFrameOptions{
        .title = title, .where = {0, 0, side, 40}, .drawing = d::Drawing{.width = 10, .height = 10}});
    ASSERT_TRUE(frame.has_value()) << frame.error();
    const std::string id = hex_id((*frame)->native_handle());
    EXPECT_EQ(xwin({"list", title}), id) << side;
    EXPECT_EQ(xwin({"geometry", id}), "32767x40+0+0") << side;
    (*frame)->close();
    EXPECT_EQ(xwin({"list", title}), "") << side;
  }
}

// An X server of the test's own (Xvfb, its display number from -displayfd),
// ended by the test when it likes.
class PrivateXServer {
 public:
  PrivateXServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char ch = 0;
    while (pid_ > 0 && ::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~PrivateXServer() { end(); }
  const std::string& display() const { return display_; }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The X server going away under a frame on the screen (a session that ends,
// a display server that crashes) ends the frame, never the program: Xlib's
// own answer to a lost connection is to end the process.
TEST(FirstFrameServerGone, EndsTheFrameNeverTheProgram) {
  PrivateXServer server;
  if (server.display().empty()) GTEST_SKIP() << "no Xvfb to start";
  const char* was = std::getenv("DISPLAY");
  const std::string saved = was ? was : "";
  ::setenv("DISPLAY", server.display().c_str(), 1);
  auto frame = fb::show_first_frame(
      fb::FirstFrameOptions{.title = "kv-first-frame-server-gone", .where = {0, 0, 200, 100}, .drawing = square_drawing()});
  if (was) {
    ::setenv("DISPLAY", saved.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
  ASSERT_TRUE(frame.has_value()) << frame.error();
  ASSERT_TRUE(wait_for([&] { return (*frame)->painted(); }));
  server.end();
  // The frame's thread sees the connection go and ends the window; its
  // teardown on the dead connection must not end this process.
  EXPECT_TRUE(wait_for([&] { return (*frame)->native_handle() == 0; }));
  (*frame)->close();
  (*frame)->hand_over_to(static_cast<std::uint32_t>(::getpid()));  // on a display that is gone: nothing
  EXPECT_EQ((*frame)->native_handle(), 0u);
}

}  // namespace
