// The browser backend's first frame on Windows: a window of the program's
// own at the browser window's place, drawn with GDI, that takes no focus and
// no close request.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/browser/first_frame.h"

namespace kv::platform::webview::browser {
namespace {

using namespace std::chrono_literals;
namespace dr = drawing;

// Serves this thread's windows until `done` (a generous bound: Wine under
// load is slow, never a timing the test asserts).
bool pump_until(const std::function<bool()>& done, std::chrono::seconds bound = 30s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program's own icons (the sources are on Wine's drive Z:).
std::vector<std::string> icons() {
  std::vector<std::string> pngs;
  for (const char* name : {"16x16.png", "32x32.png", "48x48.png", "256x256.png"}) {
    pngs.push_back(read_bytes(std::string("Z:") + KV_SOURCE_DIR + "/config/icons/" + name));
  }
  return pngs;
}

// A plain window of the test's own that has the focus.
class OtherWindow {
 public:
  OtherWindow() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"kv-test-other-window";
    ::RegisterClassExW(&wc);
    hwnd_ = ::CreateWindowExW(0, wc.lpszClassName, L"the user's window", WS_OVERLAPPEDWINDOW, 700, 450, 300, 200,
                              nullptr, nullptr, wc.hInstance, nullptr);
    ::ShowWindow(hwnd_, SW_SHOW);
    ::SetForegroundWindow(hwnd_);
    ::SetFocus(hwnd_);
  }
  ~OtherWindow() { ::DestroyWindow(hwnd_); }
  HWND get() const { return hwnd_; }

 private:
  HWND hwnd_ = nullptr;
};

std::wstring window_text(HWND hwnd) {
  wchar_t buf[256] = {};
  ::GetWindowTextW(hwnd, buf, 256);
  return buf;
}

bool close_to(COLORREF c, dr::Color e, int tolerance) {
  return std::abs(GetRValue(c) - e.r) <= tolerance && std::abs(GetGValue(c) - e.g) <= tolerance &&
         std::abs(GetBValue(c) - e.b) <= tolerance;
}

std::string text_of(COLORREF c) {
  return "(" + std::to_string(GetRValue(c)) + "," + std::to_string(GetGValue(c)) + "," +
         std::to_string(GetBValue(c)) + ")";
}

constexpr dr::Color kBackground{18, 32, 58, 1.0};

dr::Paint solid(dr::Color c) { return dr::Paint{dr::PaintKind::solid, c, {}, 0, 0, 1, 0}; }

// A small splash: a glow at the left, a circle at the top right, a word
// below it.
dr::Drawing small_drawing() {
  dr::Drawing d{200, 100, kBackground, {}};
  d.shapes.push_back(dr::Rectangle{
      5, 5, 90, 90, 12,
      dr::Paint{dr::PaintKind::radial, {}, {{0, {60, 90, 160, 1.0}}, {1, {18, 32, 58, 0.0}}}, 0.5, 0.5, 0.5, 0}});
  d.shapes.push_back(dr::Circle{150, 25, 12, solid({230, 120, 30, 1.0})});
  d.shapes.push_back(dr::Text{"Kestavion", 100, 80, 16, 700, dr::Anchor::start, false, 0, {"Segoe UI"},
                              solid({255, 255, 255, 1.0})});
  return d;
}

FirstFrameOptions options_with(dr::Drawing d) {
  FirstFrameOptions o;
  o.title = "Kestavion \xE2\x80\x94 starting";
  o.window_class = "kv-test-first-frame";
  o.where = Rect{120, 80, 420, 300};
  o.drawing = std::move(d);
  return o;
}

TEST(WinFirstFrame, StandsAtItsPlaceWithItsTitleTakesNoFocusRefusesCloseAndCloses) {
  OtherWindow other;
  // (Other test programs may make windows of their own meanwhile.)
  ASSERT_TRUE(pump_until([&] {
    if (::GetForegroundWindow() == other.get()) return true;
    ::SetForegroundWindow(other.get());
    return false;
  }));

  FirstFrameOptions o = options_with(small_drawing());
  o.icon_pngs = icons();
  auto frame = show_first_frame(o);
  ASSERT_TRUE(frame) << frame.error();
  const HWND hwnd = reinterpret_cast<HWND>((*frame)->native_handle());
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(::FindWindowW(L"kv-test-first-frame", nullptr), hwnd);
  EXPECT_EQ(window_text(hwnd), L"Kestavion \u2014 starting");
  EXPECT_TRUE(::IsWindowVisible(hwnd));
  RECT r{};
  ::GetWindowRect(hwnd, &r);
  EXPECT_EQ(r.left, 120);
  EXPECT_EQ(r.top, 80);
  EXPECT_EQ(r.right - r.left, 420);
  EXPECT_EQ(r.bottom - r.top, 300);
  EXPECT_NE(::GetWindowLongW(hwnd, GWL_STYLE) & WS_CAPTION, 0);
  EXPECT_NE(::SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_NE(::SendMessageW(hwnd, WM_GETICON, ICON_SMALL, 0), 0);

  ASSERT_TRUE(pump_until([&] { return (*frame)->painted(); }));
  // The foreground stays where it was (with this program's window, unless
  // another program took it meanwhile); the frame's thread never had an
  // active window or the focus.
  const HWND foreground = ::GetForegroundWindow();
  EXPECT_NE(foreground, hwnd);
  DWORD foreground_process = 0;
  ::GetWindowThreadProcessId(foreground, &foreground_process);
  if (foreground_process == ::GetCurrentProcessId()) {
    EXPECT_EQ(foreground, other.get());
  }
  GUITHREADINFO gui{};
  gui.cbSize = sizeof(gui);
  ASSERT_TRUE(::GetGUIThreadInfo(::GetWindowThreadProcessId(hwnd, nullptr), &gui));
  EXPECT_EQ(gui.hwndActive, nullptr);
  EXPECT_EQ(gui.hwndFocus, nullptr);
  // A click on it does not take the focus either.
  EXPECT_EQ(::SendMessageW(hwnd, WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(hwnd), MAKELPARAM(HTCLIENT, WM_LBUTTONDOWN)),
            MA_NOACTIVATE);

  // Its close button and Alt+F4 ask it to close: refused.
  ::SendMessageW(hwnd, WM_CLOSE, 0, 0);
  ::SendMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_TRUE(::IsWindow(hwnd));
  EXPECT_EQ((*frame)->native_handle(), reinterpret_cast<std::uintptr_t>(hwnd));

  (*frame)->close();
  EXPECT_FALSE(::IsWindow(hwnd));
  EXPECT_EQ((*frame)->native_handle(), 0u);
  EXPECT_EQ(::FindWindowW(L"kv-test-first-frame", nullptr), nullptr);
  (*frame)->close();  // again: nothing
  frame->reset();
}

TEST(WinFirstFrame, DestroyedWithoutCloseTheWindowGoesAndAFrameOfTheDefaultClassFollows) {
  HWND first = nullptr;
  {
    FirstFrameOptions o = options_with(small_drawing());
    o.window_class.clear();
    auto frame = show_first_frame(o);
    ASSERT_TRUE(frame) << frame.error();
    first = reinterpret_cast<HWND>((*frame)->native_handle());
    EXPECT_EQ(::FindWindowW(L"kestavion-first-frame", nullptr), first);
  }
  EXPECT_FALSE(::IsWindow(first));
  // The class stays registered: a second frame of it is made all the same.
  auto again = show_first_frame(options_with(small_drawing()));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(::IsWindow(reinterpret_cast<HWND>((*again)->native_handle())));
}

// Placed in the work area instead of at `where`: only its size counts.
struct WorkAreaCase {
  const char* name;
  bool centered;
  bool oversize;
};
void PrintTo(const WorkAreaCase& c, std::ostream* os) { *os << c.name; }

class WinFirstFrameWorkArea : public ::testing::TestWithParam<WorkAreaCase> {};

TEST_P(WinFirstFrameWorkArea, PlacedAsTheBrowserPlacesAWindowOfItsSize) {
  const WorkAreaCase& c = GetParam();
  RECT area{};
  ASSERT_TRUE(::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0));
  const Rect work{area.left, area.top, area.right - area.left, area.bottom - area.top};
  FirstFrameOptions o = options_with(small_drawing());
  o.where = c.oversize ? Rect{5, 5, work.width + 300, work.height + 200} : Rect{5, 5, 420, 300};
  o.centered_in_work_area = c.centered;
  auto frame = show_first_frame(o);
  ASSERT_TRUE(frame) << frame.error();
  RECT r{};
  ::GetWindowRect(reinterpret_cast<HWND>((*frame)->native_handle()), &r);
  const Rect expected = place_in_work_area(Size{o.where.width, o.where.height}, work, c.centered);
  EXPECT_EQ((Rect{r.left, r.top, r.right - r.left, r.bottom - r.top}), expected)
      << r.left << "," << r.top << " " << r.right - r.left << "x" << r.bottom - r.top;
  // Not where `where` put it.
  EXPECT_NE(r.left, 5);
}

INSTANTIATE_TEST_SUITE_P(Placements, WinFirstFrameWorkArea,
                         ::testing::Values(WorkAreaCase{"at_the_corner", false, false},
                                           WorkAreaCase{"centred", true, false},
                                           WorkAreaCase{"too_big_fitted_and_centred", false, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Asked maximised: over the work area, as the browser's maximised window,
// still without taking the focus.
class WinFirstFrameMaximised : public ::testing::TestWithParam<bool> {};

TEST_P(WinFirstFrameMaximised, CoversTheWorkAreaWithoutTakingTheFocus) {
  const bool decorated = GetParam();
  const RECT area = [] {
    RECT a{};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &a, 0);
    return a;
  }();
  FirstFrameOptions o = options_with(small_drawing());
  o.maximized = true;
  o.decorated = decorated;
  auto frame = show_first_frame(o);
  ASSERT_TRUE(frame) << frame.error();
  const HWND hwnd = reinterpret_cast<HWND>((*frame)->native_handle());
  ASSERT_TRUE(pump_until([&] { return (*frame)->painted(); }));
  RECT r{};
  ::GetWindowRect(hwnd, &r);
  RECT client{};
  ::GetClientRect(hwnd, &client);
  POINT corner{0, 0};
  ::ClientToScreen(hwnd, &corner);
  if (decorated) {
    // The system's maximised window: its borders outside the work area,
    // its title bar and content inside, from edge to edge.
    EXPECT_TRUE(::IsZoomed(hwnd));
    EXPECT_LE(r.left, area.left);
    EXPECT_LE(r.top, area.top);
    EXPECT_GE(r.right, area.right);
    EXPECT_GE(r.bottom, area.bottom);
    EXPECT_EQ(corner.x, area.left);
    EXPECT_EQ(client.right, area.right - area.left);
    EXPECT_GT(corner.y, area.top);
    EXPECT_EQ(corner.y + client.bottom, area.bottom);
  } else {
    EXPECT_EQ((Rect{r.left, r.top, r.right - r.left, r.bottom - r.top}),
              (Rect{area.left, area.top, area.right - area.left, area.bottom - area.top}));
  }
  GUITHREADINFO gui{};
  gui.cbSize = sizeof(gui);
  ASSERT_TRUE(::GetGUIThreadInfo(::GetWindowThreadProcessId(hwnd, nullptr), &gui));
  EXPECT_EQ(gui.hwndActive, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Frames, WinFirstFrameMaximised, ::testing::Values(true, false),
                         [](const auto& param_info) { return std::string(param_info.param ? "decorated" : "popup"); });

TEST(WinFirstFrame, AsksForItsDrawingOnceAtItsContentSizeOnItsThread) {
  std::atomic<int> asked{0};
  std::atomic<DWORD> thread{0};
  Size asked_size{};
  FirstFrameOptions o = options_with(dr::Drawing{10, 10, {200, 10, 10, 1.0}, {}});
  o.drawing_for = [&](Size size) {
    thread = ::GetCurrentThreadId();
    asked_size = size;
    ++asked;
    return dr::Drawing{static_cast<double>(size.width), static_cast<double>(size.height), {10, 200, 30, 1.0}, {}};
  };
  auto frame = show_first_frame(o);
  ASSERT_TRUE(frame) << frame.error();
  const HWND hwnd = reinterpret_cast<HWND>((*frame)->native_handle());
  ASSERT_TRUE(pump_until([&] { return (*frame)->painted(); }));
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(thread.load(), ::GetWindowThreadProcessId(hwnd, nullptr));
  RECT client{};
  ::GetClientRect(hwnd, &client);
  EXPECT_EQ(asked_size, (Size{client.right, client.bottom}));
  HDC dc = ::GetDC(hwnd);
  const COLORREF c = ::GetPixel(dc, client.right / 2, client.bottom / 2);
  ::ReleaseDC(hwnd, dc);
  EXPECT_TRUE(close_to(c, {10, 200, 30, 1.0}, 2)) << text_of(c);
}

TEST(WinFirstFrame, TellsItsFirstPaintOnceOnItsOwnThread) {
  std::atomic<int> told{0};
  std::atomic<DWORD> thread{0};
  FirstFrameOptions o = options_with(small_drawing());
  o.on_painted = [&] {
    thread = ::GetCurrentThreadId();
    ++told;
  };
  auto frame = show_first_frame(o);
  ASSERT_TRUE(frame) << frame.error();
  const HWND hwnd = reinterpret_cast<HWND>((*frame)->native_handle());
  ASSERT_TRUE(pump_until([&] { return told.load() > 0; }));
  EXPECT_TRUE((*frame)->painted());
  EXPECT_EQ(thread.load(), ::GetWindowThreadProcessId(hwnd, nullptr));
  EXPECT_NE(thread.load(), ::GetCurrentThreadId());
  // Painted again (the whole window asked for): not told again.
  ::RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  (*frame)->close();
  EXPECT_EQ(told.load(), 1);
}

TEST(WinFirstFrame, NoPlaceIsAnError) {
  FirstFrameOptions o = options_with(small_drawing());
  o.where = Rect{10, 10, 0, 200};
  auto frame = show_first_frame(o);
  ASSERT_FALSE(frame);
  EXPECT_FALSE(frame.error().empty());
}

// What a spot of the window shows, in the drawing's own units.
struct Probe {
  double x, y;
  dr::Color expected;
};
// A region that has ink (some pixel unlike the background) or none.
struct Ink {
  double x0, y0, x1, y1;
  bool expected;
};

struct PixelCase {
  const char* name;
  bool decorated;
  dr::Drawing drawing;
  std::vector<Probe> probes;
  std::vector<Ink> ink;
};
void PrintTo(const PixelCase& c, std::ostream* os) { *os << c.name; }

class WinFirstFramePixels : public ::testing::TestWithParam<PixelCase> {};

TEST_P(WinFirstFramePixels, TheWindowShowsTheDrawing) {
  const PixelCase& c = GetParam();
  FirstFrameOptions o = options_with(c.drawing);
  o.decorated = c.decorated;
  auto frame = show_first_frame(o);
  ASSERT_TRUE(frame) << frame.error();
  const HWND hwnd = reinterpret_cast<HWND>((*frame)->native_handle());
  ASSERT_TRUE(pump_until([&] { return (*frame)->painted(); }));
  EXPECT_EQ(::GetWindowLongW(hwnd, GWL_STYLE) & WS_CAPTION, c.decorated ? WS_CAPTION : 0);

  RECT client{};
  ::GetClientRect(hwnd, &client);
  if (!c.decorated) {
    EXPECT_EQ(client.right, 420);
    EXPECT_EQ(client.bottom, 300);
  }
  const double sx = client.right / c.drawing.width, sy = client.bottom / c.drawing.height;
  HDC dc = ::GetDC(hwnd);
  ASSERT_NE(dc, nullptr);
  auto pixel = [&](double x, double y) {
    return ::GetPixel(dc, static_cast<int>(x * sx), static_cast<int>(y * sy));
  };
  for (const Probe& p : c.probes) {
    const COLORREF got = pixel(p.x, p.y);
    EXPECT_TRUE(close_to(got, p.expected, 3))
        << "at " << p.x << "," << p.y << ": " << text_of(got) << " wanted " << (int)p.expected.r << ","
        << (int)p.expected.g << "," << (int)p.expected.b;
  }
  for (const Ink& ink : c.ink) {
    int inked = 0;
    for (int j = static_cast<int>(ink.y0 * sy); j < static_cast<int>(ink.y1 * sy); ++j)
      for (int i = static_cast<int>(ink.x0 * sx); i < static_cast<int>(ink.x1 * sx); ++i)
        if (!close_to(::GetPixel(dc, i, j), c.drawing.background, 8)) ++inked;
    EXPECT_EQ(inked > 0, ink.expected) << "region " << ink.x0 << "," << ink.y0 << " - " << ink.x1 << "," << ink.y1
                                       << ": " << inked << " pixels unlike the background";
  }
  ::ReleaseDC(hwnd, dc);
}

dr::Drawing with_shapes(dr::Color background, std::vector<dr::Shape> shapes) {
  return dr::Drawing{200, 100, background, std::move(shapes)};
}

const std::vector<dr::Stop> kRedToBlue{{0, {255, 0, 0, 1.0}}, {1, {0, 0, 255, 1.0}}};

INSTANTIATE_TEST_SUITE_P(
    Drawings, WinFirstFramePixels,
    ::testing::Values(
        // A glow, a circle and a word: the corner is the background, the
        // circle's centre its colour, the glow's centre its first stop, the
        // word inked right of its start only.
        PixelCase{"splash_like",
                  true,
                  small_drawing(),
                  {{2, 2, kBackground}, {150, 25, {230, 120, 30, 1.0}}, {50, 50, {60, 90, 160, 1.0}}},
                  {{100, 66, 190, 84, true}, {96, 66, 99, 84, false}}},
        // Without decoration the drawing fills the whole window.
        PixelCase{"popup_linear_gradient",
                  false,
                  with_shapes(kBackground, {dr::Rectangle{0, 0, 200, 100, 0,
                                                          dr::Paint{dr::PaintKind::linear, {}, kRedToBlue, 0, 0, 1, 0}}}),
                  {{0.5, 50, {255, 0, 0, 1.0}}, {100, 50, {128, 0, 128, 1.0}}, {199.5, 50, {0, 0, 255, 1.0}}},
                  {}},
        // Half transparent white over the background.
        PixelCase{"alpha",
                  false,
                  with_shapes({0, 0, 0, 1.0}, {dr::Rectangle{50, 25, 100, 50, 0, solid({255, 255, 255, 0.5})}}),
                  {{100, 50, {128, 128, 128, 1.0}}, {25, 50, {0, 0, 0, 1.0}}},
                  {}},
        // Right to left, anchored at its end: the text's end is its left
        // edge, so it lies right of x; its gradient paints it.
        PixelCase{"rtl_gradient_text_end_anchor",
                  false,
                  with_shapes(kBackground,
                              {dr::Text{"\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", 100, 60, 28, 400, dr::Anchor::end, true,
                                        0, {"Segoe UI", "Tahoma"},
                                        dr::Paint{dr::PaintKind::linear, {}, kRedToBlue, 0, 0, 1, 0}}}),
                  {},
                  {{101, 30, 199, 70, true}, {0, 30, 98, 70, false}}},
        // Right to left, anchored at its start: its right edge at x.
        PixelCase{"rtl_text_start_anchor",
                  false,
                  with_shapes(kBackground,
                              {dr::Text{"\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", 100, 60, 28, 400, dr::Anchor::start,
                                        true, 0, {}, solid({255, 255, 255, 1.0})}}),
                  {},
                  {{1, 30, 99, 70, true}, {102, 30, 199, 70, false}}},
        // Centred, letter-spaced, semi-bold, a family the system lacks.
        PixelCase{"centred_text_unknown_family",
                  false,
                  with_shapes(kBackground,
                              {dr::Text{"KESTAVION", 100, 60, 14, 600, dr::Anchor::middle, false, 3,
                                        {"No Such Font Family"}, solid({255, 255, 255, 1.0})}}),
                  {},
                  {{60, 40, 99, 66, true}, {101, 40, 140, 66, true}, {0, 40, 30, 66, false},
                   {170, 40, 200, 66, false}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kv::platform::webview::browser
