// The first frame on Windows: a Win32 window on a thread of its own.
//
//   window    shown without activation (WS_EX_NOACTIVATE, SW_SHOWNOACTIVATE,
//             MA_NOACTIVATE on clicks), so the window the user works in
//             keeps the focus; WM_CLOSE (its close button, Alt+F4) refused;
//             decorated as the browser's window is (a resizable frame, so
//             that its client area falls where the browser's does), but its
//             borders do not resize it and it has no maximise button.
//   units     `where` is in the desktop's logical pixels: a process the
//             system scales (not DPI-aware) takes them as they are; a
//             DPI-aware one (the program's manifest says per monitor)
//             scales them by the DPI of the monitor the window lands on.
//             A window placed in the work area: the primary monitor's
//             (SPI_GETWORKAREA), in the same coordinates. A drawing asked
//             for (drawing_for) is asked at the client area's size in
//             logical pixels, on the window's thread, before it is shown.
//   drawing   painted once per client size into a 32-bit DIB section, then
//             copied to the window on every WM_PAINT (and WM_PRINTCLIENT):
//             shapes and gradients by the portable rasteriser
//             (platform/portable/raster.h, antialiased), text by GDI
//             (DrawTextW: Uniscribe shapes and orders it, so Arabic joins
//             and runs right to left). Text in one opaque colour is drawn
//             with ClearType straight into the picture; any other paint
//             (gradient, alpha) fills a greyscale-antialiased mask of it.
//   icon      the PNGs as Vista icons (CreateIconFromResourceEx takes PNG
//             bytes), the nearest sizes to the system's big and small ones.
#include "platform/win32/win32_util.h"  // <windows.h> first

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/browser/first_frame.h"
#include "platform/portable/raster.h"

namespace kv::platform::webview::browser {

namespace {

using win32::widen;

constexpr UINT kCloseMessage = WM_APP + 1;
constexpr wchar_t kDefaultClass[] = L"kestavion-first-frame";

// The width of a PNG (its IHDR chunk), 0 when the bytes are not one.
int png_width(const std::string& png) {
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (png.size() < 24 || !std::equal(kSignature, kSignature + 8, reinterpret_cast<const unsigned char*>(png.data())))
    return 0;
  const auto* w = reinterpret_cast<const unsigned char*>(png.data() + 16);
  return static_cast<int>((static_cast<std::uint32_t>(w[0]) << 24) | (w[1] << 16) | (w[2] << 8) | w[3]);
}

// The icon of the smallest PNG at least `size` wide (else the largest).
HICON icon_of(const std::vector<std::string>& pngs, int size) {
  const std::string* best = nullptr;
  int best_width = 0;
  for (const std::string& png : pngs) {
    const int w = png_width(png);
    if (w <= 0) continue;
    const bool better = best == nullptr || (best_width < size ? w > best_width : (w >= size && w < best_width));
    if (better) {
      best = &png;
      best_width = w;
    }
  }
  if (best == nullptr || best->size() > 0x7fffffff) return nullptr;
  return ::CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(best->data())),
                                    static_cast<DWORD>(best->size()), TRUE, 0x00030000, size, size,
                                    LR_DEFAULTCOLOR);
}

// A font family the system has.
bool font_installed(HDC dc, const std::wstring& face) {
  if (face.empty() || face.size() >= LF_FACESIZE) return false;
  LOGFONTW lf{};
  lf.lfCharSet = DEFAULT_CHARSET;
  std::copy(face.begin(), face.end(), lf.lfFaceName);
  bool found = false;
  ::EnumFontFamiliesExW(
      dc, &lf,
      [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM p) -> int {
        *reinterpret_cast<bool*>(p) = true;
        return 0;
      },
      reinterpret_cast<LPARAM>(&found), 0);
  return found;
}

// The first of `families` the system has (CSS's generic names mapped to
// Windows' own faces), else the system's sans-serif.
std::wstring pick_face(HDC dc, const std::vector<std::string>& families, std::map<std::wstring, bool>& known) {
  auto have = [&](const std::wstring& face) {
    auto it = known.find(face);
    if (it == known.end()) it = known.emplace(face, font_installed(dc, face)).first;
    return it->second;
  };
  for (const std::string& family : families) {
    std::wstring face = widen(family);
    if (face == L"sans-serif" || face == L"system-ui" || face == L"ui-sans-serif" || face == L"-apple-system" ||
        face == L"BlinkMacSystemFont")
      face = L"Segoe UI";
    else if (face == L"serif" || face == L"ui-serif")
      face = L"Times New Roman";
    else if (face == L"monospace" || face == L"ui-monospace")
      face = L"Consolas";
    if (have(face)) return face;
  }
  for (const wchar_t* face : {L"Segoe UI", L"Tahoma", L"Arial"}) {
    if (have(face)) return face;
  }
  return L"";
}

struct Dib {
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ old = nullptr;
  std::uint8_t* bits = nullptr;
  int width = 0;
  int height = 0;

  Dib() = default;
  Dib(const Dib&) = delete;
  Dib& operator=(const Dib&) = delete;
  ~Dib() { reset(); }

  bool make(int w, int h) {
    reset();
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;  // top down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* p = nullptr;
    dc = ::CreateCompatibleDC(nullptr);
    bitmap = dc ? ::CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &p, nullptr, 0) : nullptr;
    if (bitmap == nullptr) {
      reset();
      return false;
    }
    old = ::SelectObject(dc, bitmap);
    bits = static_cast<std::uint8_t*>(p);
    width = w;
    height = h;
    return true;
  }
  drawing::PixelView view() const { return drawing::PixelView{bits, width, height, width * 4}; }
  void reset() {
    if (dc && old) ::SelectObject(dc, old);
    if (bitmap) ::DeleteObject(bitmap);
    if (dc) ::DeleteDC(dc);
    dc = nullptr;
    bitmap = nullptr;
    old = nullptr;
    bits = nullptr;
    width = height = 0;
  }
};

class Font {
 public:
  Font(const std::wstring& face, int pixels, int weight, DWORD quality)
      : font_(::CreateFontW(-std::max(1, pixels), 0, 0, 0, std::clamp(weight, 1, 1000), FALSE, FALSE, FALSE,
                            DEFAULT_CHARSET, OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS, quality,
                            DEFAULT_PITCH | FF_SWISS, face.c_str())) {}
  ~Font() {
    if (font_) ::DeleteObject(font_);
  }
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;
  HFONT get() const { return font_; }

 private:
  HFONT font_;
};

// The text's extent with `font` in `dc` (letter spacing set there).
struct Extent {
  int width = 0;
  int height = 0;
  int ascent = 0;
};

Extent measure(HDC dc, const std::wstring& text, UINT flags) {
  RECT r{0, 0, 0, 0};
  ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, flags | DT_CALCRECT);
  TEXTMETRICW tm{};
  ::GetTextMetricsW(dc, &tm);
  return Extent{r.right - r.left, std::max<int>(r.bottom - r.top, tm.tmHeight), tm.tmAscent};
}

bool opaque_solid(const drawing::Paint& p) { return p.kind == drawing::PaintKind::solid && p.color.alpha >= 1.0; }

void draw_text(const Dib& picture, const drawing::Text& t, drawing::Scale scale,
               std::map<std::wstring, bool>& known_faces) {
  const std::wstring text = widen(t.utf8);
  if (text.empty()) return;
  const double s = std::min(scale.x, scale.y);
  const std::wstring face = pick_face(picture.dc, t.families, known_faces);
  const bool direct = opaque_solid(t.fill);
  Font font(face, static_cast<int>(std::lround(t.size * s)), t.weight,
            direct ? CLEARTYPE_QUALITY : ANTIALIASED_QUALITY);
  if (font.get() == nullptr) return;
  const int spacing = static_cast<int>(std::lround(t.letter_spacing * s));
  const UINT flags = DT_SINGLELINE | DT_NOPREFIX | DT_NOCLIP | (t.rtl ? DT_RTLREADING : 0u);

  HGDIOBJ old_font = ::SelectObject(picture.dc, font.get());
  const int old_extra = ::SetTextCharacterExtra(picture.dc, spacing);
  const Extent e = measure(picture.dc, text, flags);
  const int x = static_cast<int>(std::lround(t.x * scale.x));
  const int top = static_cast<int>(std::lround(t.y * scale.y)) - e.ascent;
  // The text's start is its left edge, or its right edge right to left.
  int left = x;
  if (t.anchor == drawing::Anchor::middle) {
    left = x - e.width / 2;
  } else if ((t.anchor == drawing::Anchor::end) != t.rtl) {
    left = x - e.width;
  }

  if (direct) {
    RECT r{left, top, left + e.width, top + e.height};
    ::SetBkMode(picture.dc, TRANSPARENT);
    ::SetTextColor(picture.dc, RGB(t.fill.color.r, t.fill.color.g, t.fill.color.b));
    ::DrawTextW(picture.dc, text.c_str(), static_cast<int>(text.size()), &r, flags);
    ::GdiFlush();
  } else {
    // White on black in a mask with room for glyphs that reach past the
    // advance widths; its green channel is the coverage.
    const int margin = static_cast<int>(std::ceil(t.size * s / 4)) + 2;
    Dib mask;
    if (mask.make(e.width + 2 * margin, e.height + 2 * margin)) {
      ::SelectObject(mask.dc, font.get());
      ::SetTextCharacterExtra(mask.dc, spacing);
      ::SetBkMode(mask.dc, TRANSPARENT);
      ::SetTextColor(mask.dc, RGB(255, 255, 255));
      drawing::fill(mask.view(), drawing::Color{0, 0, 0, 1.0});
      RECT r{margin, margin, margin + e.width, margin + e.height};
      ::DrawTextW(mask.dc, text.c_str(), static_cast<int>(text.size()), &r, flags);
      ::GdiFlush();
      std::vector<std::uint8_t> coverage(static_cast<std::size_t>(mask.width) * mask.height);
      for (int j = 0; j < mask.height; ++j)
        for (int i = 0; i < mask.width; ++i)
          coverage[static_cast<std::size_t>(j) * mask.width + i] =
              mask.bits[(static_cast<std::size_t>(j) * mask.width + i) * 4 + 1];
      drawing::paint_mask(picture.view(), coverage.data(), mask.width, mask.height, mask.width, left - margin,
                          top - margin, t.fill,
                          drawing::Box{static_cast<double>(left), static_cast<double>(top),
                                       static_cast<double>(e.width), static_cast<double>(e.height)});
      ::SelectObject(mask.dc, ::GetStockObject(SYSTEM_FONT));
    }
  }
  ::SetTextCharacterExtra(picture.dc, old_extra);
  ::SelectObject(picture.dc, old_font);
}

// What the window's thread keeps.
struct WindowData {
  FirstFrameOptions options;
  std::atomic<bool>* painted = nullptr;
  Dib picture;
  std::map<std::wstring, bool> known_faces;
};

void render(WindowData& d, int width, int height) {
  if (!d.picture.make(width, height)) return;
  const drawing::Drawing& dr = d.options.drawing;
  const drawing::Scale scale{dr.width > 0 ? width / dr.width : 1.0, dr.height > 0 ? height / dr.height : 1.0};
  drawing::fill(d.picture.view(), dr.background);
  for (const drawing::Shape& shape : dr.shapes) {
    if (const auto* t = std::get_if<drawing::Text>(&shape)) {
      ::GdiFlush();
      draw_text(d.picture, *t, scale, d.known_faces);
    } else {
      std::visit(
          [&](const auto& s) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, drawing::Text>)
              drawing::paint_shape(d.picture.view(), s, scale);
          },
          shape);
    }
  }
  ::GdiFlush();
}

// Copies the picture (made again for a new client size) to `dc`.
void paint_into(HWND hwnd, WindowData& d, HDC dc) {
  RECT client{};
  ::GetClientRect(hwnd, &client);
  const int w = client.right - client.left, h = client.bottom - client.top;
  if (w <= 0 || h <= 0) return;
  if (d.picture.width != w || d.picture.height != h) render(d, w, h);
  if (d.picture.bits) ::BitBlt(dc, 0, 0, w, h, d.picture.dc, 0, 0, SRCCOPY);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    return ::DefWindowProcW(hwnd, msg, wp, lp);
  }
  auto* d = reinterpret_cast<WindowData*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (d == nullptr) return ::DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_CLOSE:
      return 0;  // only close() closes it
    case kCloseMessage:
      ::DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_NCHITTEST: {
      const LRESULT hit = ::DefWindowProcW(hwnd, msg, wp, lp);
      return hit >= HTLEFT && hit <= HTBOTTOMRIGHT ? HTBORDER : hit;
    }
    case WM_ERASEBKGND: {
      // Until its picture is made: the drawing's background at once.
      if (d->picture.bits == nullptr) {
        const drawing::Color& c = d->options.drawing.background;
        HBRUSH brush = ::CreateSolidBrush(RGB(c.r, c.g, c.b));
        RECT client{};
        ::GetClientRect(hwnd, &client);
        ::FillRect(reinterpret_cast<HDC>(wp), &client, brush);
        ::DeleteObject(brush);
      }
      return 1;
    }
    case WM_SIZE:
      ::InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    case WM_DPICHANGED: {
      const auto* r = reinterpret_cast<const RECT*>(lp);
      ::SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_PRINTCLIENT:
      paint_into(hwnd, *d, reinterpret_cast<HDC>(wp));
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps{};
      HDC dc = ::BeginPaint(hwnd, &ps);
      if (dc) paint_into(hwnd, *d, dc);
      ::EndPaint(hwnd, &ps);
      ::GdiFlush();
      if (!d->painted->exchange(true) && d->options.on_painted) d->options.on_painted();
      return 0;
    }
    default:
      return ::DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// The factor from the desktop's logical pixels to this thread's window
// coordinates: 1 when the system scales the process itself; the system's
// DPI for a process aware of it, or a per-monitor one without a window
// yet; that of the window's monitor once there is one.
double logical_scale(HWND hwnd) {
  const DPI_AWARENESS awareness = ::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext());
  UINT dpi = 96;
  if (awareness == DPI_AWARENESS_PER_MONITOR_AWARE && hwnd != nullptr) {
    dpi = ::GetDpiForWindow(hwnd);
  } else if (awareness == DPI_AWARENESS_SYSTEM_AWARE || awareness == DPI_AWARENESS_PER_MONITOR_AWARE) {
    dpi = ::GetDpiForSystem();
  }
  return dpi > 0 ? dpi / 96.0 : 1.0;
}

RECT scaled(const Rect& r, double s) {
  const auto v = [s](int x) { return static_cast<LONG>(std::lround(x * s)); };
  return RECT{v(r.left), v(r.top), v(r.left + r.width), v(r.top + r.height)};
}

// The window's outer rectangle in this thread's coordinates, `s` window
// units to a logical pixel: `where`, or a window of its size placed in the
// primary monitor's work area.
RECT work_area() {
  RECT area{};
  if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) {
    area = RECT{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  }
  return area;
}

// A decorated window asked maximised is made so (WS_MAXIMIZE), and given
// the place the system gives a maximised window (its borders just outside
// the work area, its title bar and content inside), without the
// activation that maximising it would bring; one without a frame is given
// the work area itself.
bool system_maximized(const FirstFrameOptions& o) { return o.maximized && o.decorated; }

RECT maximized_rect(DWORD style, DWORD ex_style, UINT dpi) {
  RECT r = work_area();
  RECT frame{0, 0, 0, 0};
  ::AdjustWindowRectExForDpi(&frame, style & ~WS_MAXIMIZE, FALSE, ex_style, dpi);
  return RECT{r.left + frame.left, r.top - frame.bottom, r.right + frame.right, r.bottom + frame.bottom};
}

RECT target(const FirstFrameOptions& o, double s, DWORD style, DWORD ex_style) {
  if (o.maximized && !o.decorated) return work_area();
  if (system_maximized(o)) return maximized_rect(style, ex_style, static_cast<UINT>(std::lround(s * 96)));
  if (!o.centered_in_work_area) return scaled(o.where, s);
  const RECT area = work_area();
  const auto v = [s](int x) { return static_cast<int>(std::lround(x * s)); };
  const Rect at = place_in_work_area(Size{v(o.where.width), v(o.where.height)},
                                     Rect{area.left, area.top, area.right - area.left, area.bottom - area.top},
                                     *o.centered_in_work_area);
  return RECT{at.left, at.top, at.left + at.width, at.top + at.height};
}

struct Shown {
  HWND hwnd = nullptr;
  HICON big = nullptr;
  HICON small = nullptr;
};

std::expected<Shown, std::string> make_window(WindowData& d) {
  const FirstFrameOptions& o = d.options;
  const std::wstring cls = o.window_class.empty() ? std::wstring(kDefaultClass) : widen(o.window_class);
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.lpszClassName = cls.c_str();
  // A class of this name from an earlier frame is this same class.
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return std::unexpected(win32::last_error_text("RegisterClassExW"));
  }
  const DWORD style = (o.decorated ? (WS_OVERLAPPEDWINDOW & ~WS_MAXIMIZEBOX) : WS_POPUP) |
                      (system_maximized(o) ? WS_MAXIMIZE : 0);
  const DWORD ex_style = WS_EX_NOACTIVATE;
  // Made hidden at the place the system's DPI gives, then moved to the
  // place the DPI of its monitor gives.
  const double system_scale = logical_scale(nullptr);
  RECT r = target(o, system_scale, style, ex_style);
  HWND hwnd = ::CreateWindowExW(ex_style, cls.c_str(), widen(o.title).c_str(), style, r.left, r.top,
                                r.right - r.left, r.bottom - r.top, nullptr, nullptr, instance, &d);
  if (hwnd == nullptr) return std::unexpected(win32::last_error_text("CreateWindowExW"));
  const double s = logical_scale(hwnd);
  if (s != system_scale) {
    r = target(o, s, style, ex_style);
    ::SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  Shown shown{hwnd, nullptr, nullptr};
  if (!o.icon_pngs.empty()) {
    const UINT dpi = ::GetDpiForWindow(hwnd);
    shown.big = icon_of(o.icon_pngs, ::GetSystemMetricsForDpi(SM_CXICON, dpi));
    shown.small = icon_of(o.icon_pngs, ::GetSystemMetricsForDpi(SM_CXSMICON, dpi));
    if (shown.big) ::SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(shown.big));
    if (shown.small) ::SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(shown.small));
  }
  // The drawing for the content area as the window has it now.
  if (d.options.drawing_for) {
    RECT client{};
    ::GetClientRect(hwnd, &client);
    const auto logical = [s](LONG v) { return static_cast<int>(std::lround(v / s)); };
    d.options.drawing = d.options.drawing_for(Size{logical(client.right), logical(client.bottom)});
  }
  // Shown as it is made (maximised or not), without activation.
  ::ShowWindow(hwnd, system_maximized(o) ? SW_SHOWNA : SW_SHOWNOACTIVATE);
  return shown;
}

class Win32FirstFrame final : public FirstFrame {
 public:
  static std::expected<std::unique_ptr<FirstFrame>, std::string> start(FirstFrameOptions options) {
    std::unique_ptr<Win32FirstFrame> frame(new Win32FirstFrame());
    std::promise<std::expected<HWND, std::string>> made;
    auto made_future = made.get_future();
    frame->thread_ = std::jthread([f = frame.get(), options = std::move(options), made = std::move(made)]() mutable {
      f->run(std::move(options), made);
    });
    auto hwnd = made_future.get();
    if (!hwnd) {
      frame->thread_.join();
      return std::unexpected(std::move(hwnd.error()));
    }
    frame->hwnd_.store(*hwnd);
    return std::unique_ptr<FirstFrame>(std::move(frame));
  }

  ~Win32FirstFrame() override { close(); }

  bool painted() const override { return painted_.load(); }

  void close() override {
    std::lock_guard lock(close_mutex_);
    if (!thread_.joinable()) return;
    HWND hwnd = hwnd_.exchange(nullptr);
    // Its window gone some other way, its loop is ended directly.
    if (hwnd == nullptr || !::PostMessageW(hwnd, kCloseMessage, 0, 0)) ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }

  std::uintptr_t native_handle() const override { return reinterpret_cast<std::uintptr_t>(hwnd_.load()); }

 private:
  Win32FirstFrame() = default;

  void run(FirstFrameOptions options, std::promise<std::expected<HWND, std::string>>& made) {
    WindowData data{std::move(options), &painted_, {}, {}};
    auto shown = make_window(data);
    if (!shown) {
      made.set_value(std::unexpected(std::move(shown.error())));
      return;
    }
    MSG msg;
    // The thread's message queue exists before anyone can post to it.
    ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    thread_id_.store(::GetCurrentThreadId());
    made.set_value(shown->hwnd);
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    if (shown->big) ::DestroyIcon(shown->big);
    if (shown->small) ::DestroyIcon(shown->small);
  }

  std::atomic<bool> painted_{false};
  std::atomic<HWND> hwnd_{nullptr};
  std::atomic<DWORD> thread_id_{0};
  std::mutex close_mutex_;
  std::jthread thread_;
};

}  // namespace

std::expected<std::unique_ptr<FirstFrame>, std::string> show_first_frame(FirstFrameOptions options) {
  if (options.where.width <= 0 || options.where.height <= 0) {
    return std::unexpected(std::string("the first frame has no place on the screen (an empty rectangle)"));
  }
  return Win32FirstFrame::start(std::move(options));
}

}  // namespace kv::platform::webview::browser
