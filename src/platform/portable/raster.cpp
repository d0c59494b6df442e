// Shapes and paints of a still drawing into premultiplied BGRA pixels.
#include "platform/portable/raster.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kv::platform::drawing {

namespace {

struct Premul {
  double r = 0, g = 0, b = 0, a = 0;
};

Premul premul(const Color& c) {
  const double a = std::clamp(c.alpha, 0.0, 1.0);
  return {c.r * a, c.g * a, c.b * a, a};
}

std::uint8_t byte_of(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

Color straight(const Premul& p) {
  if (p.a <= 0) return Color{0, 0, 0, 0.0};
  return Color{byte_of(p.r / p.a), byte_of(p.g / p.a), byte_of(p.b / p.a), std::clamp(p.a, 0.0, 1.0)};
}

// The gradient's colour at t (0 .. 1 along it).
Color at_offset(const std::vector<Stop>& stops, double t) {
  if (stops.empty()) return Color{0, 0, 0, 0.0};
  if (t <= stops.front().offset) return stops.front().color;
  for (std::size_t i = 1; i < stops.size(); ++i) {
    const Stop& lo = stops[i - 1];
    const Stop& hi = stops[i];
    if (t < hi.offset) {
      const double span = hi.offset - lo.offset;
      const double f = span > 0 ? (t - lo.offset) / span : 1.0;
      const Premul a = premul(lo.color), b = premul(hi.color);
      return straight({a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f, a.a + (b.a - a.a) * f});
    }
  }
  return stops.back().color;
}

// (x, y) as fractions of the box.
double fraction(double v, double origin, double extent) { return extent > 0 ? (v - origin) / extent : 0.5; }

void blend(std::uint8_t* px, const Color& c, double coverage) {
  const double a = std::clamp(c.alpha, 0.0, 1.0) * std::clamp(coverage, 0.0, 1.0);
  if (a <= 0) return;
  const double keep = 1.0 - a;
  px[0] = byte_of(c.b * a + px[0] * keep);
  px[1] = byte_of(c.g * a + px[1] * keep);
  px[2] = byte_of(c.r * a + px[2] * keep);
  px[3] = byte_of(255.0 * a + px[3] * keep);
}

double smaller(Scale s) { return std::min(s.x, s.y); }

// Calls paint(i, j, coverage) for every pixel of [x0, x1) x [y0, y1) within
// the view whose centre's signed distance to the shape (`distance`,
// negative inside) leaves it some coverage.
template <typename Distance>
void cover(PixelView pixels, double x0, double y0, double x1, double y1, const Paint& paint, const Box& box,
           Distance distance) {
  const int i0 = std::max(0, static_cast<int>(std::floor(x0)));
  const int j0 = std::max(0, static_cast<int>(std::floor(y0)));
  const int i1 = std::min(pixels.width, static_cast<int>(std::ceil(x1)));
  const int j1 = std::min(pixels.height, static_cast<int>(std::ceil(y1)));
  const bool solid = paint.kind == PaintKind::solid;
  for (int j = j0; j < j1; ++j) {
    std::uint8_t* row = pixels.data + static_cast<std::ptrdiff_t>(j) * pixels.stride;
    const double py = j + 0.5;
    for (int i = i0; i < i1; ++i) {
      const double px = i + 0.5;
      const double coverage = std::clamp(0.5 - distance(px, py), 0.0, 1.0);
      if (coverage <= 0) continue;
      blend(row + i * 4, solid ? paint.color : paint_at(paint, box, px, py), coverage);
    }
  }
}

double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double len2 = dx * dx + dy * dy;
  double t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

}  // namespace

Color paint_at(const Paint& paint, const Box& box, double x, double y) {
  switch (paint.kind) {
    case PaintKind::solid:
      return paint.color;
    case PaintKind::linear: {
      const double u = fraction(x, box.x, box.width), v = fraction(y, box.y, box.height);
      const double dx = paint.x2 - paint.x1, dy = paint.y2 - paint.y1;
      const double len2 = dx * dx + dy * dy;
      if (len2 <= 0) return paint.stops.empty() ? Color{0, 0, 0, 0.0} : paint.stops.back().color;
      return at_offset(paint.stops, ((u - paint.x1) * dx + (v - paint.y1) * dy) / len2);
    }
    case PaintKind::radial: {
      if (paint.x2 <= 0) return paint.stops.empty() ? Color{0, 0, 0, 0.0} : paint.stops.back().color;
      const double u = fraction(x, box.x, box.width), v = fraction(y, box.y, box.height);
      return at_offset(paint.stops, std::hypot(u - paint.x1, v - paint.y1) / paint.x2);
    }
  }
  return paint.color;
}

void fill(PixelView pixels, Color color) {
  const Premul p = premul(color);
  const std::uint8_t bgra[4] = {byte_of(p.b), byte_of(p.g), byte_of(p.r), byte_of(p.a * 255.0)};
  for (int j = 0; j < pixels.height; ++j) {
    std::uint8_t* row = pixels.data + static_cast<std::ptrdiff_t>(j) * pixels.stride;
    for (int i = 0; i < pixels.width; ++i) std::copy(bgra, bgra + 4, row + i * 4);
  }
}

void paint_shape(PixelView pixels, const Rectangle& r, Scale scale) {
  const double x = r.x * scale.x, y = r.y * scale.y, w = r.width * scale.x, h = r.height * scale.y;
  if (!(w > 0) || !(h > 0)) return;
  const double radius = std::clamp(r.corner_radius * smaller(scale), 0.0, std::min(w, h) / 2);
  const double cx = x + w / 2, cy = y + h / 2;
  const double hx = w / 2 - radius, hy = h / 2 - radius;
  cover(pixels, x - 1, y - 1, x + w + 1, y + h + 1, r.fill, Box{x, y, w, h}, [&](double px, double py) {
    const double qx = std::abs(px - cx) - hx, qy = std::abs(py - cy) - hy;
    return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - radius;
  });
}

void paint_shape(PixelView pixels, const Circle& c, Scale scale) {
  const double cx = c.cx * scale.x, cy = c.cy * scale.y, r = c.r * smaller(scale);
  if (!(r > 0)) return;
  cover(pixels, cx - r - 1, cy - r - 1, cx + r + 1, cy + r + 1, c.fill, Box{cx - r, cy - r, 2 * r, 2 * r},
        [&](double px, double py) { return std::hypot(px - cx, py - cy) - r; });
}

void paint_shape(PixelView pixels, const Curve& c, Scale scale) {
  const double xs[4] = {c.x0 * scale.x, c.c1x * scale.x, c.c2x * scale.x, c.x1 * scale.x};
  const double ys[4] = {c.y0 * scale.y, c.c1y * scale.y, c.c2y * scale.y, c.y1 * scale.y};
  const double half = c.stroke_width * smaller(scale) / 2;
  if (!(half > 0)) return;
  // The curve as a polyline of segments about two pixels long.
  double around = 0;
  for (int k = 1; k < 4; ++k) around += std::hypot(xs[k] - xs[k - 1], ys[k] - ys[k - 1]);
  const int n = std::clamp(static_cast<int>(std::ceil(around / 2)), 8, 512);
  std::vector<double> px(n + 1), py(n + 1);
  for (int k = 0; k <= n; ++k) {
    const double t = static_cast<double>(k) / n, s = 1 - t;
    const double b0 = s * s * s, b1 = 3 * s * s * t, b2 = 3 * s * t * t, b3 = t * t * t;
    px[k] = b0 * xs[0] + b1 * xs[1] + b2 * xs[2] + b3 * xs[3];
    py[k] = b0 * ys[0] + b1 * ys[1] + b2 * ys[2] + b3 * ys[3];
  }
  const auto [minx, maxx] = std::minmax_element(xs, xs + 4);
  const auto [miny, maxy] = std::minmax_element(ys, ys + 4);
  const Box box{*minx, *miny, *maxx - *minx, *maxy - *miny};
  cover(pixels, *minx - half - 1, *miny - half - 1, *maxx + half + 1, *maxy + half + 1, c.stroke, box,
        [&](double x, double y) {
          double d = segment_distance(x, y, px[0], py[0], px[1], py[1]);
          for (int k = 2; k <= n; ++k) d = std::min(d, segment_distance(x, y, px[k - 1], py[k - 1], px[k], py[k]));
          return d - half;
        });
}

void paint_mask(PixelView pixels, const std::uint8_t* mask, int mask_width, int mask_height, int mask_stride,
                int left, int top, const Paint& paint, const Box& box) {
  const bool solid = paint.kind == PaintKind::solid;
  for (int mj = std::max(0, -top); mj < mask_height && top + mj < pixels.height; ++mj) {
    const std::uint8_t* mrow = mask + static_cast<std::ptrdiff_t>(mj) * mask_stride;
    std::uint8_t* row = pixels.data + static_cast<std::ptrdiff_t>(top + mj) * pixels.stride;
    for (int mi = std::max(0, -left); mi < mask_width && left + mi < pixels.width; ++mi) {
      if (mrow[mi] == 0) continue;
      const int i = left + mi;
      const Color c = solid ? paint.color : paint_at(paint, box, i + 0.5, top + mj + 0.5);
      blend(row + i * 4, c, mrow[mi] / 255.0);
    }
  }
}

}  // namespace kv::platform::drawing
