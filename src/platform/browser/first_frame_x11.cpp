// The first frame on X11: a window made with Xlib and drawn with cairo and
// pango, all loaded by name when a frame is first shown (a headless run
// never loads them). The few functions used are declared here by their
// documented C signatures; every handle is an opaque pointer.
//
// The window is made with the drawing's background as its X background (the
// server fills it the moment it is mapped), mapped, and then the drawing is
// rendered once into a pixmap that becomes the window's background: the
// server itself repaints every exposure from then on, so the window's
// thread only waits for close().
//
// Without a compositor the server keeps no picture of a window that is off
// the screen or covered: the browser's window, moved in from off the
// screen, would show its background colour (white) until the browser has
// drawn it again. hand_over_to() therefore gives the browser's windows no
// background (the server then leaves what is on the screen) and raises the
// frame above them; once the frame is closed they show its picture until
// they have redrawn themselves.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/browser/first_frame.h"

namespace kv::platform::webview::browser {

namespace {

// --- Xlib ---------------------------------------------------------------
using XID = unsigned long;
using Atom = unsigned long;
struct XDisplay;
struct XVisual;

// The parts of an event this window reads: every event starts with its type.
union XEventBuffer {
  int type;
  long pad[24];
};

constexpr int kExposureMask = 1 << 15;
constexpr int kStructureNotifyMask = 1 << 17;
constexpr Atom kAtomCardinal = 6;
constexpr Atom kAtomString = 31;
constexpr Atom kAtomWindow = 33;
constexpr Atom kAtomWmHints = 35;
constexpr Atom kAtomWmName = 39;
constexpr Atom kAtomWmNormalHints = 40;
constexpr Atom kAtomWmSizeHints = 41;
constexpr Atom kAtomWmClass = 67;
constexpr int kPropModeReplace = 0;

struct X11 {
  int (*init_threads)() = nullptr;
  XDisplay* (*open_display)(const char*) = nullptr;
  int (*close_display)(XDisplay*) = nullptr;
  int (*default_screen)(XDisplay*) = nullptr;
  XID (*root_window)(XDisplay*, int) = nullptr;
  XVisual* (*default_visual)(XDisplay*, int) = nullptr;
  int (*default_depth)(XDisplay*, int) = nullptr;
  int (*display_width)(XDisplay*, int) = nullptr;
  int (*display_height)(XDisplay*, int) = nullptr;
  int (*connection_number)(XDisplay*) = nullptr;
  XID (*create_simple_window)(XDisplay*, XID, int, int, unsigned, unsigned, unsigned, unsigned long,
                              unsigned long) = nullptr;
  int (*destroy_window)(XDisplay*, XID) = nullptr;
  int (*select_input)(XDisplay*, XID, long) = nullptr;
  Atom (*intern_atom)(XDisplay*, const char*, int) = nullptr;
  int (*change_property)(XDisplay*, XID, Atom, Atom, int, int, const unsigned char*, int) = nullptr;
  int (*get_window_property)(XDisplay*, XID, Atom, long, long, int, Atom, Atom*, int*, unsigned long*,
                             unsigned long*, unsigned char**) = nullptr;
  int (*set_wm_protocols)(XDisplay*, XID, Atom*, int) = nullptr;
  int (*intern_atoms)(XDisplay*, char**, int, int, Atom*) = nullptr;
  int (*map_window)(XDisplay*, XID) = nullptr;
  XID (*create_pixmap)(XDisplay*, XID, unsigned, unsigned, unsigned) = nullptr;
  int (*free_pixmap)(XDisplay*, XID) = nullptr;
  int (*set_window_background_pixmap)(XDisplay*, XID, XID) = nullptr;
  int (*clear_window)(XDisplay*, XID) = nullptr;
  int (*pending)(XDisplay*) = nullptr;
  int (*next_event)(XDisplay*, XEventBuffer*) = nullptr;
  int (*flush)(XDisplay*) = nullptr;
  int (*sync)(XDisplay*, int) = nullptr;
  int (*free)(void*) = nullptr;
  int (*query_tree)(XDisplay*, XID, XID*, XID*, XID**, unsigned*) = nullptr;
  int (*raise_window)(XDisplay*, XID) = nullptr;
  void* (*set_error_handler)(int (*)(XDisplay*, void*)) = nullptr;
  void* (*set_io_error_handler)(int (*)(XDisplay*)) = nullptr;
  // Xlib 1.7 and later; without it a lost connection still ends the process.
  void (*set_io_error_exit_handler)(XDisplay*, void (*)(XDisplay*, void*), void*) = nullptr;
};

// --- cairo and pango ----------------------------------------------------
struct cairo_t;
struct cairo_surface_t;
struct cairo_pattern_t;
struct cairo_device_t;
struct PangoLayout;
struct PangoContext;
struct PangoFontDescription;
struct PangoAttrList;
struct PangoAttribute;
struct CairoMatrix {
  double xx, yx, xy, yy, x0, y0;
};
struct PangoRectangle {
  int x, y, width, height;
};
using cairo_read_func_t = int (*)(void*, unsigned char*, unsigned int);

constexpr int kCairoLineCapRound = 1;
constexpr int kCairoFormatArgb32 = 0;
constexpr int kCairoStatusSuccess = 0;
constexpr int kCairoStatusReadError = 10;
constexpr int kPangoScale = 1024;
constexpr int kPangoDirectionLtr = 0;
constexpr int kPangoDirectionRtl = 1;

struct Cairo {
  cairo_surface_t* (*xlib_surface_create)(XDisplay*, XID, XVisual*, int, int) = nullptr;
  cairo_surface_t* (*image_surface_create_from_png_stream)(cairo_read_func_t, void*) = nullptr;
  int (*surface_status)(cairo_surface_t*) = nullptr;
  void (*surface_flush)(cairo_surface_t*) = nullptr;
  void (*surface_destroy)(cairo_surface_t*) = nullptr;
  int (*image_surface_get_width)(cairo_surface_t*) = nullptr;
  int (*image_surface_get_height)(cairo_surface_t*) = nullptr;
  int (*image_surface_get_stride)(cairo_surface_t*) = nullptr;
  int (*image_surface_get_format)(cairo_surface_t*) = nullptr;
  unsigned char* (*image_surface_get_data)(cairo_surface_t*) = nullptr;
  cairo_t* (*create)(cairo_surface_t*) = nullptr;
  void (*destroy)(cairo_t*) = nullptr;
  void (*scale)(cairo_t*, double, double) = nullptr;
  void (*set_source_rgba)(cairo_t*, double, double, double, double) = nullptr;
  void (*set_source)(cairo_t*, cairo_pattern_t*) = nullptr;
  void (*paint)(cairo_t*) = nullptr;
  void (*new_path)(cairo_t*) = nullptr;
  void (*new_sub_path)(cairo_t*) = nullptr;
  void (*close_path)(cairo_t*) = nullptr;
  void (*move_to)(cairo_t*, double, double) = nullptr;
  void (*curve_to)(cairo_t*, double, double, double, double, double, double) = nullptr;
  void (*rectangle)(cairo_t*, double, double, double, double) = nullptr;
  void (*arc)(cairo_t*, double, double, double, double, double) = nullptr;
  void (*fill)(cairo_t*) = nullptr;
  void (*stroke)(cairo_t*) = nullptr;
  void (*set_line_width)(cairo_t*, double) = nullptr;
  void (*set_line_cap)(cairo_t*, int) = nullptr;
  cairo_pattern_t* (*pattern_create_linear)(double, double, double, double) = nullptr;
  cairo_pattern_t* (*pattern_create_radial)(double, double, double, double, double, double) = nullptr;
  void (*pattern_add_color_stop_rgba)(cairo_pattern_t*, double, double, double, double, double) = nullptr;
  void (*pattern_destroy)(cairo_pattern_t*) = nullptr;
  void (*pattern_set_matrix)(cairo_pattern_t*, const CairoMatrix*) = nullptr;
  cairo_device_t* (*surface_get_device)(cairo_surface_t*) = nullptr;
  cairo_device_t* (*device_reference)(cairo_device_t*) = nullptr;
  void (*device_finish)(cairo_device_t*) = nullptr;
  void (*device_destroy)(cairo_device_t*) = nullptr;
};

struct Pango {
  PangoLayout* (*create_layout)(cairo_t*) = nullptr;  // pangocairo
  void (*show_layout)(cairo_t*, PangoLayout*) = nullptr;  // pangocairo
  void (*update_layout)(cairo_t*, PangoLayout*) = nullptr;  // pangocairo
  void (*layout_set_text)(PangoLayout*, const char*, int) = nullptr;
  void (*layout_set_font_description)(PangoLayout*, const PangoFontDescription*) = nullptr;
  void (*layout_set_attributes)(PangoLayout*, PangoAttrList*) = nullptr;
  void (*layout_set_auto_dir)(PangoLayout*, int) = nullptr;
  PangoContext* (*layout_get_context)(PangoLayout*) = nullptr;
  void (*layout_context_changed)(PangoLayout*) = nullptr;
  void (*layout_get_pixel_extents)(PangoLayout*, PangoRectangle*, PangoRectangle*) = nullptr;
  int (*layout_get_baseline)(PangoLayout*) = nullptr;
  void (*context_set_base_dir)(PangoContext*, int) = nullptr;
  PangoFontDescription* (*font_description_new)() = nullptr;
  void (*font_description_set_family)(PangoFontDescription*, const char*) = nullptr;
  void (*font_description_set_absolute_size)(PangoFontDescription*, double) = nullptr;
  void (*font_description_set_weight)(PangoFontDescription*, int) = nullptr;
  void (*font_description_free)(PangoFontDescription*) = nullptr;
  PangoAttrList* (*attr_list_new)() = nullptr;
  void (*attr_list_insert)(PangoAttrList*, PangoAttribute*) = nullptr;
  void (*attr_list_unref)(PangoAttrList*) = nullptr;
  PangoAttribute* (*attr_letter_spacing_new)(int) = nullptr;
  void (*object_unref)(void*) = nullptr;  // gobject
};

struct Libraries {
  X11 x;
  Cairo c;
  Pango p;
};

template <typename F>
bool look_up(void* lib, const char* name, F& fn) {
  fn = lib ? reinterpret_cast<F>(::dlsym(lib, name)) : nullptr;
  return fn != nullptr;
}

std::string load_error(const char* name) {
  const char* why = ::dlerror();
  return std::string("cannot load ") + name + (why ? std::string(": ") + why : std::string());
}

// Xlib: loaded once per process (when the first frame is shown) and kept
// (its error handler points into it).
std::expected<const X11*, std::string> x11_library() {
  static std::once_flag once;
  static X11 x;
  static std::string error;
  std::call_once(once, [] {
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!x11) {
      error = load_error("libX11.so.6");
      return;
    }
    const bool ok =
        look_up(x11, "XInitThreads", x.init_threads) && look_up(x11, "XOpenDisplay", x.open_display) &&
        look_up(x11, "XCloseDisplay", x.close_display) && look_up(x11, "XDefaultScreen", x.default_screen) &&
        look_up(x11, "XRootWindow", x.root_window) && look_up(x11, "XDefaultVisual", x.default_visual) &&
        look_up(x11, "XDefaultDepth", x.default_depth) && look_up(x11, "XDisplayWidth", x.display_width) &&
        look_up(x11, "XDisplayHeight", x.display_height) && look_up(x11, "XConnectionNumber", x.connection_number) &&
        look_up(x11, "XCreateSimpleWindow", x.create_simple_window) &&
        look_up(x11, "XDestroyWindow", x.destroy_window) && look_up(x11, "XSelectInput", x.select_input) &&
        look_up(x11, "XInternAtom", x.intern_atom) && look_up(x11, "XChangeProperty", x.change_property) &&
        look_up(x11, "XGetWindowProperty", x.get_window_property) &&
        look_up(x11, "XSetWMProtocols", x.set_wm_protocols) && look_up(x11, "XInternAtoms", x.intern_atoms) && look_up(x11, "XMapWindow", x.map_window) &&
        look_up(x11, "XCreatePixmap", x.create_pixmap) && look_up(x11, "XFreePixmap", x.free_pixmap) &&
        look_up(x11, "XSetWindowBackgroundPixmap", x.set_window_background_pixmap) &&
        look_up(x11, "XClearWindow", x.clear_window) && look_up(x11, "XPending", x.pending) &&
        look_up(x11, "XNextEvent", x.next_event) && look_up(x11, "XFlush", x.flush) &&
        look_up(x11, "XSync", x.sync) && look_up(x11, "XFree", x.free) &&
        look_up(x11, "XQueryTree", x.query_tree) && look_up(x11, "XRaiseWindow", x.raise_window) &&
        look_up(x11, "XSetErrorHandler", x.set_error_handler);
    if (!ok) {
      error = "libX11.so.6 lacks a function it should have";
      return;
    }
    // Xlib since 1.8 does this by itself; before, it must come first.
    x.init_threads();
    // A request the server refuses (a property it will not take, a window
    // the window manager destroyed) must never end the program, as Xlib's
    // default handler would: this process has no other Xlib user.
    x.set_error_handler([](XDisplay*, void*) { return 0; });
    // Nor a lost connection (the server ended under the frame): the default
    // handler's message is kept out, and every connection this file opens
    // gets an exit handler that returns, so Xlib marks the connection dead
    // (every later call on it does nothing) instead of ending the process.
    if (look_up(x11, "XSetIOErrorHandler", x.set_io_error_handler)) {
      x.set_io_error_handler([](XDisplay*) { return 0; });
    }
    (void)look_up(x11, "XSetIOErrorExitHandler", x.set_io_error_exit_handler);
  });
  if (!error.empty()) return std::unexpected(error);
  return &x;
}

// cairo and pango: loaded once, on the window's thread after it is on the
// screen (they and what they load take longer than the window itself).
std::expected<void, std::string> load_drawing_libraries(Cairo& cairo_out, Pango& pango_out) {
  static std::once_flag once;
  static Cairo cairo_fns;
  static Pango pango_fns;
  static std::string error;
  std::call_once(once, [] {
    const char* names[] = {"libcairo.so.2", "libgobject-2.0.so.0", "libpango-1.0.so.0", "libpangocairo-1.0.so.0"};
    void* libs[4] = {};
    for (int i = 0; i < 4; ++i) {
      libs[i] = ::dlopen(names[i], RTLD_NOW | RTLD_LOCAL);
      if (!libs[i]) {
        error = load_error(names[i]);
        return;
      }
    }
    void* cairo = libs[0];
    void* gobject = libs[1];
    void* pango = libs[2];
    void* pangocairo = libs[3];
    Cairo& c = cairo_fns;
    Pango& p = pango_fns;
    const bool ok =
        look_up(cairo, "cairo_xlib_surface_create", c.xlib_surface_create) &&
        look_up(cairo, "cairo_image_surface_create_from_png_stream", c.image_surface_create_from_png_stream) &&
        look_up(cairo, "cairo_surface_status", c.surface_status) &&
        look_up(cairo, "cairo_surface_flush", c.surface_flush) &&
        look_up(cairo, "cairo_surface_destroy", c.surface_destroy) &&
        look_up(cairo, "cairo_image_surface_get_width", c.image_surface_get_width) &&
        look_up(cairo, "cairo_image_surface_get_height", c.image_surface_get_height) &&
        look_up(cairo, "cairo_image_surface_get_stride", c.image_surface_get_stride) &&
        look_up(cairo, "cairo_image_surface_get_format", c.image_surface_get_format) &&
        look_up(cairo, "cairo_image_surface_get_data", c.image_surface_get_data) &&
        look_up(cairo, "cairo_create", c.create) && look_up(cairo, "cairo_destroy", c.destroy) &&
        look_up(cairo, "cairo_scale", c.scale) &&
        look_up(cairo, "cairo_set_source_rgba", c.set_source_rgba) &&
        look_up(cairo, "cairo_set_source", c.set_source) && look_up(cairo, "cairo_paint", c.paint) &&
        look_up(cairo, "cairo_new_path", c.new_path) && look_up(cairo, "cairo_new_sub_path", c.new_sub_path) &&
        look_up(cairo, "cairo_close_path", c.close_path) && look_up(cairo, "cairo_move_to", c.move_to) &&
        look_up(cairo, "cairo_curve_to", c.curve_to) && look_up(cairo, "cairo_rectangle", c.rectangle) &&
        look_up(cairo, "cairo_arc", c.arc) && look_up(cairo, "cairo_fill", c.fill) &&
        look_up(cairo, "cairo_stroke", c.stroke) && look_up(cairo, "cairo_set_line_width", c.set_line_width) &&
        look_up(cairo, "cairo_set_line_cap", c.set_line_cap) &&
        look_up(cairo, "cairo_pattern_create_linear", c.pattern_create_linear) &&
        look_up(cairo, "cairo_pattern_create_radial", c.pattern_create_radial) &&
        look_up(cairo, "cairo_pattern_add_color_stop_rgba", c.pattern_add_color_stop_rgba) &&
        look_up(cairo, "cairo_pattern_destroy", c.pattern_destroy) &&
        look_up(cairo, "cairo_pattern_set_matrix", c.pattern_set_matrix) &&
        look_up(cairo, "cairo_surface_get_device", c.surface_get_device) &&
        look_up(cairo, "cairo_device_reference", c.device_reference) &&
        look_up(cairo, "cairo_device_finish", c.device_finish) && look_up(cairo, "cairo_device_destroy", c.device_destroy) &&
        look_up(pangocairo, "pango_cairo_create_layout", p.create_layout) &&
        look_up(pangocairo, "pango_cairo_show_layout", p.show_layout) &&
        look_up(pangocairo, "pango_cairo_update_layout", p.update_layout) &&
        look_up(pango, "pango_layout_set_text", p.layout_set_text) &&
        look_up(pango, "pango_layout_set_font_description", p.layout_set_font_description) &&
        look_up(pango, "pango_layout_set_attributes", p.layout_set_attributes) &&
        look_up(pango, "pango_layout_set_auto_dir", p.layout_set_auto_dir) &&
        look_up(pango, "pango_layout_get_context", p.layout_get_context) &&
        look_up(pango, "pango_layout_context_changed", p.layout_context_changed) &&
        look_up(pango, "pango_layout_get_pixel_extents", p.layout_get_pixel_extents) &&
        look_up(pango, "pango_layout_get_baseline", p.layout_get_baseline) &&
        look_up(pango, "pango_context_set_base_dir", p.context_set_base_dir) &&
        look_up(pango, "pango_font_description_new", p.font_description_new) &&
        look_up(pango, "pango_font_description_set_family", p.font_description_set_family) &&
        look_up(pango, "pango_font_description_set_absolute_size", p.font_description_set_absolute_size) &&
        look_up(pango, "pango_font_description_set_weight", p.font_description_set_weight) &&
        look_up(pango, "pango_font_description_free", p.font_description_free) &&
        look_up(pango, "pango_attr_list_new", p.attr_list_new) &&
        look_up(pango, "pango_attr_list_insert", p.attr_list_insert) &&
        look_up(pango, "pango_attr_list_unref", p.attr_list_unref) &&
        look_up(pango, "pango_attr_letter_spacing_new", p.attr_letter_spacing_new) &&
        look_up(gobject, "g_object_unref", p.object_unref);
    if (!ok) error = "a drawing library lacks a function it should have";
  });
  if (!error.empty()) return std::unexpected(error);
  cairo_out = cairo_fns;
  pango_out = pango_fns;
  return {};
}

// --- Drawing ------------------------------------------------------------
using namespace drawing;

struct Box {
  double x = 0, y = 0, w = 0, h = 0;
};

// Sets the paint as the source, its gradient geometry in the box's fractions.
void set_paint(const Cairo& c, cairo_t* cr, const Paint& paint, Box box) {
  if (paint.kind == PaintKind::solid || paint.stops.empty()) {
    const Color& k = paint.kind == PaintKind::solid ? paint.color : Color{};
    c.set_source_rgba(cr, k.r / 255.0, k.g / 255.0, k.b / 255.0, k.alpha);
    return;
  }
  cairo_pattern_t* pattern = paint.kind == PaintKind::linear
                                 ? c.pattern_create_linear(paint.x1, paint.y1, paint.x2, paint.y2)
                                 : c.pattern_create_radial(paint.x1, paint.y1, 0, paint.x1, paint.y1, paint.x2);
  for (const Stop& s : paint.stops) {
    c.pattern_add_color_stop_rgba(pattern, s.offset, s.color.r / 255.0, s.color.g / 255.0, s.color.b / 255.0,
                                  s.color.alpha);
  }
  // The pattern's space is the box as the unit square (the matrix maps the
  // drawing's space to it).
  const double w = box.w > 0 ? box.w : 1;
  const double h = box.h > 0 ? box.h : 1;
  const CairoMatrix to_box{1 / w, 0, 0, 1 / h, -box.x / w, -box.y / h};
  c.pattern_set_matrix(pattern, &to_box);
  c.set_source(cr, pattern);
  c.pattern_destroy(pattern);
}

void rounded_rectangle(const Cairo& c, cairo_t* cr, const Rectangle& r) {
  const double radius = std::min({r.corner_radius, r.width / 2, r.height / 2});
  if (radius <= 0) {
    c.rectangle(cr, r.x, r.y, r.width, r.height);
    return;
  }
  constexpr double pi = std::numbers::pi;
  c.new_sub_path(cr);
  c.arc(cr, r.x + r.width - radius, r.y + radius, radius, -pi / 2, 0);
  c.arc(cr, r.x + r.width - radius, r.y + r.height - radius, radius, 0, pi / 2);
  c.arc(cr, r.x + radius, r.y + r.height - radius, radius, pi / 2, pi);
  c.arc(cr, r.x + radius, r.y + radius, radius, pi, 3 * pi / 2);
  c.close_path(cr);
}

std::string family_list(const std::vector<std::string>& families) {
  std::string out;
  for (const auto& f : families) {
    if (!out.empty()) out += ",";
    out += f;
  }
  return out.empty() ? std::string("sans-serif") : out + ",sans-serif";
}

void draw_text(const Libraries& l, cairo_t* cr, const Text& t) {
  const Cairo& c = l.c;
  const Pango& p = l.p;
  PangoLayout* layout = p.create_layout(cr);
  if (!layout) return;
  p.context_set_base_dir(p.layout_get_context(layout), t.rtl ? kPangoDirectionRtl : kPangoDirectionLtr);
  p.layout_set_auto_dir(layout, 0);
  p.layout_context_changed(layout);
  PangoFontDescription* font = p.font_description_new();
  p.font_description_set_family(font, family_list(t.families).c_str());
  p.font_description_set_absolute_size(font, t.size * kPangoScale);
  p.font_description_set_weight(font, t.weight);
  p.layout_set_font_description(layout, font);
  p.font_description_free(font);
  if (t.letter_spacing != 0) {
    PangoAttrList* attrs = p.attr_list_new();
    p.attr_list_insert(attrs, p.attr_letter_spacing_new(static_cast<int>(std::lround(t.letter_spacing * kPangoScale))));
    p.layout_set_attributes(layout, attrs);
    p.attr_list_unref(attrs);
  }
  p.layout_set_text(layout, t.utf8.c_str(), static_cast<int>(t.utf8.size()));
  PangoRectangle ink{};
  PangoRectangle logical{};
  p.layout_get_pixel_extents(layout, &ink, &logical);
  const double baseline = static_cast<double>(p.layout_get_baseline(layout)) / kPangoScale;
  // The anchor's edge: `start` is the right edge of a right-to-left line.
  double left = t.x;
  const bool at_right = (t.anchor == Anchor::start) == t.rtl;
  if (t.anchor == Anchor::middle) {
    left = t.x - logical.width / 2.0;
  } else if (at_right) {
    left = t.x - logical.width;
  }
  left -= logical.x;
  const double top = t.y - baseline;
  set_paint(c, cr, t.fill, Box{left + logical.x, top + logical.y, static_cast<double>(logical.width),
                               static_cast<double>(logical.height)});
  c.move_to(cr, left, top);
  p.show_layout(cr, layout);
  c.new_path(cr);
  p.object_unref(layout);
}

void render(const Libraries& l, cairo_t* cr, const Drawing& d, int width, int height) {
  const Cairo& c = l.c;
  c.set_source_rgba(cr, d.background.r / 255.0, d.background.g / 255.0, d.background.b / 255.0, 1.0);
  c.paint(cr);
  if (d.width <= 0 || d.height <= 0) return;
  c.scale(cr, width / d.width, height / d.height);
  for (const Shape& shape : d.shapes) {
    c.new_path(cr);
    if (const auto* r = std::get_if<Rectangle>(&shape)) {
      rounded_rectangle(c, cr, *r);
      set_paint(c, cr, r->fill, Box{r->x, r->y, r->width, r->height});
      c.fill(cr);
    } else if (const auto* k = std::get_if<Circle>(&shape)) {
      c.arc(cr, k->cx, k->cy, k->r, 0, 2 * std::numbers::pi);
      set_paint(c, cr, k->fill, Box{k->cx - k->r, k->cy - k->r, 2 * k->r, 2 * k->r});
      c.fill(cr);
    } else if (const auto* v = std::get_if<Curve>(&shape)) {
      const double x0 = std::min({v->x0, v->c1x, v->c2x, v->x1});
      const double x1 = std::max({v->x0, v->c1x, v->c2x, v->x1});
      const double y0 = std::min({v->y0, v->c1y, v->c2y, v->y1});
      const double y1 = std::max({v->y0, v->c1y, v->c2y, v->y1});
      c.move_to(cr, v->x0, v->y0);
      c.curve_to(cr, v->c1x, v->c1y, v->c2x, v->c2y, v->x1, v->y1);
      c.set_line_width(cr, v->stroke_width);
      c.set_line_cap(cr, kCairoLineCapRound);
      set_paint(c, cr, v->stroke, Box{x0, y0, x1 - x0, y1 - y0});
      c.stroke(cr);
    } else if (const auto* t = std::get_if<Text>(&shape)) {
      draw_text(l, cr, *t);
    }
  }
}

// --- Window properties ---------------------------------------------------
struct PngReader {
  const std::string* bytes;
  std::size_t at = 0;
};

// _NET_WM_ICON: for each icon its width, height and ARGB pixels, one a long.
std::vector<long> icon_property(const Cairo& c, const std::vector<std::string>& pngs) {
  std::vector<long> out;
  for (const auto& png : pngs) {
    PngReader reader{&png};
    cairo_surface_t* image = c.image_surface_create_from_png_stream(
        [](void* closure, unsigned char* data, unsigned int length) {
          auto* r = static_cast<PngReader*>(closure);
          if (r->bytes->size() - r->at < length) return kCairoStatusReadError;
          std::memcpy(data, r->bytes->data() + r->at, length);
          r->at += length;
          return kCairoStatusSuccess;
        },
        &reader);
    if (!image) continue;
    if (c.surface_status(image) == kCairoStatusSuccess && c.image_surface_get_format(image) == kCairoFormatArgb32) {
      c.surface_flush(image);
      const int w = c.image_surface_get_width(image);
      const int h = c.image_surface_get_height(image);
      const int stride = c.image_surface_get_stride(image);
      const unsigned char* data = c.image_surface_get_data(image);
      if (data && w > 0 && h > 0 && w <= 1024 && h <= 1024) {
        out.push_back(w);
        out.push_back(h);
        for (int y = 0; y < h; ++y) {
          const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
          for (int x = 0; x < w; ++x) {
            // Premultiplied in cairo, straight in the property.
            const std::uint32_t px = row[x];
            const std::uint32_t a = px >> 24;
            auto un = [a](std::uint32_t v) { return a ? std::min<std::uint32_t>(255, (v * 255 + a / 2) / a) : 0; };
            const std::uint32_t r = un((px >> 16) & 0xff), g = un((px >> 8) & 0xff), b = un(px & 0xff);
            out.push_back(static_cast<long>((a << 24) | (r << 16) | (g << 8) | b));
          }
        }
      }
    }
    c.surface_destroy(image);
  }
  return out;
}

// A connection to the display in DISPLAY whose loss never ends the process;
// `lost` (if given) is set once it is lost.
XDisplay* open_display(const X11& x, std::atomic<bool>* lost = nullptr) {
  XDisplay* dpy = x.open_display(nullptr);
  if (dpy && x.set_io_error_exit_handler) {
    x.set_io_error_exit_handler(
        dpy,
        [](XDisplay*, void* flag) {
          if (flag) static_cast<std::atomic<bool>*>(flag)->store(true);
        },
        lost);
  }
  return dpy;
}

bool is_ascii(const std::string& s) {
  for (unsigned char ch : s) {
    if (ch >= 0x80) return false;
  }
  return true;
}

// The desktop's work area (_NET_WORKAREA of the current desktop), else the
// whole screen.
Rect work_area(const X11& x, XDisplay* dpy, int screen, XID root) {
  Rect area{0, 0, x.display_width(dpy, screen), x.display_height(dpy, screen)};
  const Atom workarea = x.intern_atom(dpy, "_NET_WORKAREA", 1);
  if (!workarea) return area;
  long desktop = 0;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (const Atom current = x.intern_atom(dpy, "_NET_CURRENT_DESKTOP", 1); current) {
    if (x.get_window_property(dpy, root, current, 0, 1, 0, kAtomCardinal, &type, &format, &count, &after, &data) == 0 &&
        data && format == 32 && count == 1) {
      desktop = *reinterpret_cast<long*>(data);
    }
    if (data) x.free(data);
    data = nullptr;
  }
  if (x.get_window_property(dpy, root, workarea, 0, 4096, 0, kAtomCardinal, &type, &format, &count, &after, &data) ==
          0 &&
      data && format == 32 && count >= 4) {
    const auto* v = reinterpret_cast<long*>(data);
    const unsigned long at = desktop >= 0 && static_cast<unsigned long>(desktop) * 4 + 4 <= count ? desktop * 4 : 0;
    if (v[at + 2] > 0 && v[at + 3] > 0) {
      area = Rect{static_cast<int>(v[at]), static_cast<int>(v[at + 1]), static_cast<int>(v[at + 2]),
                  static_cast<int>(v[at + 3])};
    }
  }
  if (data) x.free(data);
  return area;
}

// A window manager that follows the desktop's conventions says so on the
// root window; only then do windows get maximised.
bool has_window_manager(const X11& x, XDisplay* dpy, XID root) {
  const Atom check = x.intern_atom(dpy, "_NET_SUPPORTING_WM_CHECK", 1);
  if (!check) return false;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = x.get_window_property(dpy, root, check, 0, 1, 0, kAtomWindow, &type, &format, &count, &after,
                                           &data) == 0 &&
                     data && count == 1;
  if (data) x.free(data);
  return found;
}

class X11FirstFrame final : public FirstFrame {
 public:
  X11FirstFrame(const X11& x, FirstFrameOptions options) : options_(std::move(options)) { l_.x = x; }
  ~X11FirstFrame() override { close(); }

  // Starts the thread and waits until the window exists.
  std::expected<void, std::string> start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("cannot make the window's wake-up pipe"));
    wake_read_ = fds[0];
    wake_write_ = fds[1];
    std::promise<std::string> made;
    auto made_result = made.get_future();
    thread_ = std::thread([this, made = std::move(made)]() mutable { run(made); });
    std::string error = made_result.get();
    if (!error.empty()) {
      thread_.join();
      ::close(wake_read_);
      ::close(wake_write_);
      wake_read_ = wake_write_ = -1;
      return std::unexpected(error);
    }
    return {};
  }

  bool painted() const override { return painted_.load(); }

  void close() override {
    std::lock_guard lock(close_mutex_);
    if (!thread_.joinable()) return;
    const char byte = 1;
    while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(wake_read_);
    ::close(wake_write_);
    wake_read_ = wake_write_ = -1;
  }

  std::uintptr_t native_handle() const override { return window_.load(); }

  // The X server fills a window that comes into view with its background
  // before its client can draw it; with none, it leaves what was there.
  void hand_over_to(std::uint32_t pid) override {
    const X11& x = l_.x;
    XDisplay* dpy = open_display(x);
    if (!dpy) return;
    const Atom wm_pid = x.intern_atom(dpy, "_NET_WM_PID", 1);
    const XID root = x.root_window(dpy, x.default_screen(dpy));
    auto owned = [&](XID w) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      bool match = false;
      if (x.get_window_property(dpy, w, wm_pid, 0, 1, 0, kAtomCardinal, &type, &format, &count, &after, &data) == 0 &&
          data && format == 32 && count == 1) {
        match = static_cast<std::uint32_t>(*reinterpret_cast<long*>(data)) == pid;
      }
      if (data) x.free(data);
      return match;
    };
    auto children = [&](XID parent) {
      std::vector<XID> out;
      XID r = 0, p = 0;
      XID* kids = nullptr;
      unsigned n = 0;
      if (x.query_tree(dpy, parent, &r, &p, &kids, &n) && kids) {
        out.assign(kids, kids + n);
        x.free(kids);
      }
      return out;
    };
    // The process's top-level windows (also one level down, inside a window
    // manager's frames) and every window inside them (the browser draws in
    // a child window of its own).
    std::vector<XID> level = children(root);
    std::vector<XID> theirs;
    for (int depth = 0; depth < 2 && wm_pid; ++depth) {
      std::vector<XID> next;
      for (XID w : level) {
        if (owned(w)) {
          theirs.push_back(w);
        } else if (depth == 0) {
          for (XID k : children(w)) next.push_back(k);
        }
      }
      level = std::move(next);
    }
    for (std::size_t i = 0; i < theirs.size() && i < 4096; ++i) {
      x.set_window_background_pixmap(dpy, theirs[i], 0);  // None
      for (XID k : children(theirs[i])) theirs.push_back(k);
    }
    // And the frame stays above them until it is closed: what they draw
    // while they come in is not seen, and once the frame goes they show the
    // frame's picture until they have drawn themselves again.
    if (const XID frame = window_.load()) x.raise_window(dpy, frame);
    x.sync(dpy, 0);
    x.close_display(dpy);
  }

 private:
  void run(std::promise<std::string>& made) {
    const X11& x = l_.x;
    XDisplay* dpy = open_display(x, &lost_);
    if (!dpy) {
      made.set_value("no X display to show the first frame on");
      return;
    }
    const int screen = x.default_screen(dpy);
    const XID root = x.root_window(dpy, screen);
    Rect at = options_.where;
    if (options_.maximized && has_window_manager(x, dpy, root)) {
      at = work_area(x, dpy, screen, root);
    } else if (options_.centered_in_work_area) {
      at = place_in_work_area(Size{at.width, at.height}, work_area(x, dpy, screen, root), *options_.centered_in_work_area);
    }
    // A window's sides are 16-bit in the protocol and at most 32767: a
    // larger one would be cut to its low bits (or refused), not made smaller.
    constexpr int kLargestSide = 32767;
    const int width = std::clamp(at.width, 1, kLargestSide);
    const int height = std::clamp(at.height, 1, kLargestSide);
    // Made now (it is cheap): its background is the window's from the start.
    const Drawing drawing = options_.drawing_for ? options_.drawing_for(Size{width, height}) : options_.drawing;
    const Color& bg = drawing.background;
    const unsigned long bg_pixel = (static_cast<unsigned long>(bg.r) << 16) | (bg.g << 8) | bg.b;
    const XID window = x.create_simple_window(dpy, root, at.left, at.top, width, height, 0, bg_pixel, bg_pixel);
    x.select_input(dpy, window, kExposureMask | kStructureNotifyMask);

    // Every atom in one round trip.
    enum { kUtf8, kNetWmName, kNetWmUserTime, kNetWmPid, kMotifWmHints, kWmDeleteWindow, kNetWmIcon, kAtoms };
    const char* atom_names[kAtoms] = {"UTF8_STRING",     "_NET_WM_NAME",     "_NET_WM_USER_TIME", "_NET_WM_PID",
                                      "_MOTIF_WM_HINTS", "WM_DELETE_WINDOW", "_NET_WM_ICON"};
    Atom atoms[kAtoms] = {};
    x.intern_atoms(dpy, const_cast<char**>(atom_names), kAtoms, 0, atoms);
    auto set = [&](Atom property, Atom type, int format, const void* data, int count) {
      x.change_property(dpy, window, property, type, format, kPropModeReplace, static_cast<const unsigned char*>(data), count);
    };
    const Atom utf8 = atoms[kUtf8];
    const std::string& title = options_.title;
    set(kAtomWmName, is_ascii(title) ? kAtomString : utf8, 8, title.data(), static_cast<int>(title.size()));
    set(atoms[kNetWmName], utf8, 8, title.data(), static_cast<int>(title.size()));
    const std::string cls = options_.window_class.empty() ? std::string("kestavion-first-frame") : options_.window_class;
    const std::string class_hint = cls + '\0' + cls + '\0';
    set(kAtomWmClass, kAtomString, 8, class_hint.data(), static_cast<int>(class_hint.size()));
    // No input: the window never takes the focus (WM_HINTS input false,
    // and no user time, so a window manager does not raise it to the user).
    const long wm_hints[9] = {1 | 2, 0, 1, 0, 0, 0, 0, 0, 0};  // InputHint | StateHint; NormalState
    set(kAtomWmHints, kAtomWmHints, 32, wm_hints, 9);
    const long user_time = 0;
    set(atoms[kNetWmUserTime], kAtomCardinal, 32, &user_time, 1);
    const long pid = ::getpid();
    set(atoms[kNetWmPid], kAtomCardinal, 32, &pid, 1);
    // The place and size are the program's, as the browser's window's are.
    long size_hints[18] = {};
    size_hints[0] = 1 | 2 | 4 | 8;  // USPosition | USSize | PPosition | PSize
    size_hints[1] = at.left;
    size_hints[2] = at.top;
    size_hints[3] = width;
    size_hints[4] = height;
    set(kAtomWmNormalHints, kAtomWmSizeHints, 32, size_hints, 18);
    if (!options_.decorated) {
      const long motif[5] = {2, 0, 0, 0, 0};  // decorations given: none
      const Atom motif_hints = atoms[kMotifWmHints];
      set(motif_hints, motif_hints, 32, motif, 5);
    }
    // A close request is taken (so the window manager does not end the
    // connection instead) and refused.
    Atom delete_window = atoms[kWmDeleteWindow];
    x.set_wm_protocols(dpy, window, &delete_window, 1);
    x.map_window(dpy, window);
    x.flush(dpy);
    window_.store(window);
    made.set_value(std::string());

    // Without its drawing libraries the window keeps the background colour.
    XID pixmap = 0;
    if (load_drawing_libraries(l_.c, l_.p)) {
      pixmap = paint(dpy, screen, window, drawing, width, height);
      if (const auto icon = icon_property(l_.c, options_.icon_pngs); !icon.empty()) {
        set(atoms[kNetWmIcon], kAtomCardinal, 32, icon.data(), static_cast<int>(icon.size()));
      }
      x.sync(dpy, 0);
      painted_.store(true);
      if (options_.on_painted) options_.on_painted();
    }
    serve(dpy, window);
    if (lost_.load()) {
      // Xlib must never meet the lost connection (a call that did would
      // run its I/O error path, which leaves the connection's lock
      // unbalanced once its exit handler returns): the connection is kept
      // as it is, unused, for the rest of the process.
      keep_lost_connection(dpy);
      return;
    }
    if (pixmap) x.free_pixmap(dpy, pixmap);
    x.sync(dpy, 0);
    x.close_display(dpy);
  }

  // The drawing, once, into the window's background.
  XID paint(XDisplay* dpy, int screen, XID window, const Drawing& drawing, int width, int height) {
    const X11& x = l_.x;
    const XID pixmap = x.create_pixmap(dpy, window, width, height, x.default_depth(dpy, screen));
    cairo_surface_t* surface = l_.c.xlib_surface_create(dpy, pixmap, x.default_visual(dpy, screen), width, height);
    cairo_t* cr = l_.c.create(surface);
    render(l_, cr, drawing, width, height);
    l_.c.destroy(cr);
    l_.c.surface_flush(surface);
    // cairo keeps state per X connection until it is finished: done here,
    // before this thread closes its connection, not in Xlib's close hook.
    cairo_device_t* device = l_.c.device_reference(l_.c.surface_get_device(surface));
    l_.c.surface_destroy(surface);
    if (device) {
      l_.c.device_finish(device);
      l_.c.device_destroy(device);
    }
    x.set_window_background_pixmap(dpy, window, pixmap);
    x.clear_window(dpy, window);
    return pixmap;
  }

  void serve(XDisplay* dpy, XID window) {
    const X11& x = l_.x;
    // Serve the connection until close(): every event is read and dropped
    // (the server repaints exposures from the background itself).
    const int xfd = x.connection_number(dpy);
    for (;;) {
      while (x.pending(dpy) > 0) {
        XEventBuffer event{};
        x.next_event(dpy, &event);
      }
      if (lost_.load()) break;
      pollfd fds[2] = {{wake_read_, POLLIN, 0}, {xfd, POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      // The server went away (seen here before Xlib reads the connection's
      // end): nothing more to show, and nothing more to ask of it.
      if ((fds[1].revents & (POLLHUP | POLLERR)) || ((fds[1].revents & POLLIN) && connection_ended(xfd))) {
        lost_.store(true);
        break;
      }
      if (fds[0].revents & POLLIN) break;
    }
    window_.store(0);
    if (!lost_.load()) x.destroy_window(dpy, window);
  }

  // Whether the server has closed its end (the socket reads as ended).
  static bool connection_ended(int fd) {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  static void keep_lost_connection(XDisplay* dpy) {
    static std::mutex m;
    static auto* kept = new std::vector<XDisplay*>();  // never freed: reachable to the end
    std::lock_guard lock(m);
    kept->push_back(dpy);
  }

  Libraries l_;  // Xlib's functions at once, the drawing's on the window's thread
  const FirstFrameOptions options_;
  std::atomic<bool> painted_{false};
  std::atomic<bool> lost_{false};  // the connection to the server is gone
  std::atomic<std::uintptr_t> window_{0};
  std::mutex close_mutex_;
  std::thread thread_;
  int wake_read_ = -1;
  int wake_write_ = -1;
};

}  // namespace

std::expected<std::unique_ptr<FirstFrame>, std::string> show_first_frame(FirstFrameOptions options) {
  if (const char* display = std::getenv("DISPLAY"); !display || !*display) {
    return std::unexpected(std::string("no X display (DISPLAY is not set)"));
  }
  auto x11 = x11_library();
  if (!x11) return std::unexpected(x11.error());
  auto frame = std::make_unique<X11FirstFrame>(**x11, std::move(options));
  if (auto started = frame->start(); !started) return std::unexpected(started.error());
  return frame;
}

}  // namespace kv::platform::webview::browser
