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

std::uint8_t byte_of(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0) + 0.5); }

Color straight(const Premul& p) {
  if (p.a <= 0) return Color{0, 0, 0, 0.0};
  return Color{byte_of(p.r / p.a), byte_of(p.g / p.a), byte_of(p.b / p.a), std::clamp(p.a, 0.0, 1.0)};
}

// (x, y) as fractions of the box.
double fraction(double v, double origin, double extent) { return extent > 0 ? (v - origin) / extent : 0.5; }

// Source over, `c` taken `coverage` (0 .. 1) of the way. Every sum stays
// within 0 .. 255 (a premultiplied channel is at most its alpha's share).
void blend(std::uint8_t* px, const Premul& c, double coverage) {
  const float cov = static_cast<float>(coverage);
  const float a = static_cast<float>(c.a) * cov;
  if (a <= 0) return;
  const float keep = 1.0f - a;
  px[0] = static_cast<std::uint8_t>(static_cast<float>(c.b) * cov + px[0] * keep + 0.5f);
  px[1] = static_cast<std::uint8_t>(static_cast<float>(c.g) * cov + px[1] * keep + 0.5f);
  px[2] = static_cast<std::uint8_t>(static_cast<float>(c.r) * cov + px[2] * keep + 0.5f);
  px[3] = static_cast<std::uint8_t>(255.0f * a + px[3] * keep + 0.5f);
}

// Lengths here are a few thousand pixels at most: no need for hypot's care
// (and its cost, paid per pixel).
double length(double dx, double dy) { return std::sqrt(dx * dx + dy * dy); }

// A paint made ready to be asked for its colour at many points: its stops
// premultiplied once.
class Sampler {
 public:
  explicit Sampler(const Paint& paint) : paint_(paint), flat_(premul(paint.color)) {
    stops_.reserve(paint.stops.size());
    for (const Stop& s : paint.stops) stops_.push_back({s.offset, premul(s.color)});
  }
  bool solid() const { return paint_.kind == PaintKind::solid; }

  Premul at(const Box& box, double x, double y) const {
    switch (paint_.kind) {
      case PaintKind::solid:
        break;
      case PaintKind::linear: {
        const double dx = paint_.x2 - paint_.x1, dy = paint_.y2 - paint_.y1;
        const double len2 = dx * dx + dy * dy;
        if (len2 <= 0) return last();
        const double u = fraction(x, box.x, box.width), v = fraction(y, box.y, box.height);
        return at_offset(((u - paint_.x1) * dx + (v - paint_.y1) * dy) / len2);
      }
      case PaintKind::radial: {
        if (paint_.x2 <= 0) return last();
        const double u = fraction(x, box.x, box.width), v = fraction(y, box.y, box.height);
        return at_offset(length(u - paint_.x1, v - paint_.y1) / paint_.x2);
      }
    }
    return flat_;
  }

 private:
  struct PremulStop {
    double offset;
    Premul color;
  };

  Premul last() const { return stops_.empty() ? Premul{} : stops_.back().color; }

  // The gradient's colour at t (0 .. 1 along it).
  Premul at_offset(double t) const {
    if (stops_.empty()) return Premul{};
    if (t <= stops_.front().offset) return stops_.front().color;
    for (std::size_t i = 1; i < stops_.size(); ++i) {
      const PremulStop& lo = stops_[i - 1];
      const PremulStop& hi = stops_[i];
      if (t < hi.offset) {
        const double span = hi.offset - lo.offset;
        const double f = span > 0 ? (t - lo.offset) / span : 1.0;
        const Premul& a = lo.color;
        const Premul& b = hi.color;
        return Premul{a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f, a.a + (b.a - a.a) * f};
      }
    }
    return stops_.back().color;
  }

  const Paint& paint_;
  Premul flat_;
  std::vector<PremulStop> stops_;
};

double smaller(Scale s) { return std::min(s.x, s.y); }

// A pixel index for a coordinate rounded down (up), kept within lo .. hi
// before it becomes an int (a shape far off, or not a number, comes to an
// empty range instead of an overflow).
int index_below(double v, int lo, int hi) {
  if (!(v > lo)) return lo;
  return v < hi ? static_cast<int>(std::floor(v)) : hi;
}
int index_above(double v, int lo, int hi) {
  if (!(v > lo)) return lo;
  return v < hi ? static_cast<int>(std::ceil(v)) : hi;
}

// Calls paint(i, j, coverage) for every pixel of [x0, x1) x [y0, y1) within
// the view whose centre's signed distance to the shape (`distance`,
// negative inside) leaves it some coverage.
template <typename Distance>
void cover(PixelView pixels, double x0, double y0, double x1, double y1, const Paint& paint, const Box& box,
           Distance distance) {
  const int i0 = index_below(x0, 0, pixels.width), j0 = index_below(y0, 0, pixels.height);
  const int i1 = index_above(x1, 0, pixels.width), j1 = index_above(y1, 0, pixels.height);
  const Sampler sampler(paint);
  const bool solid = sampler.solid();
  const Premul flat = premul(paint.color);
  for (int j = j0; j < j1; ++j) {
    std::uint8_t* row = pixels.data + static_cast<std::ptrdiff_t>(j) * pixels.stride;
    const double py = j + 0.5;
    for (int i = i0; i < i1; ++i) {
      const double px = i + 0.5;
      const double coverage = std::clamp(0.5 - distance(px, py), 0.0, 1.0);
      if (coverage <= 0) continue;
      blend(row + i * 4, solid ? flat : sampler.at(box, px, py), coverage);
    }
  }
}

double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double len2 = dx * dx + dy * dy;
  double t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  return length(px - (ax + t * dx), py - (ay + t * dy));
}

}  // namespace

Color paint_at(const Paint& paint, const Box& box, double x, double y) {
  if (paint.kind == PaintKind::solid) return paint.color;
  return straight(Sampler(paint).at(box, x, y));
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
    return length(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - radius;
  });
}

void paint_shape(PixelView pixels, const Circle& c, Scale scale) {
  const double cx = c.cx * scale.x, cy = c.cy * scale.y, r = c.r * smaller(scale);
  if (!(r > 0)) return;
  cover(pixels, cx - r - 1, cy - r - 1, cx + r + 1, cy + r + 1, c.fill, Box{cx - r, cy - r, 2 * r, 2 * r},
        [&](double px, double py) { return length(px - cx, py - cy) - r; });
}

void paint_shape(PixelView pixels, const Curve& c, Scale scale) {
  const double xs[4] = {c.x0 * scale.x, c.c1x * scale.x, c.c2x * scale.x, c.x1 * scale.x};
  const double ys[4] = {c.y0 * scale.y, c.c1y * scale.y, c.c2y * scale.y, c.y1 * scale.y};
  const double half = c.stroke_width * smaller(scale) / 2;
  if (!(half > 0)) return;
  // The curve as a polyline of segments about two pixels long.
  double around = 0;
  for (int k = 1; k < 4; ++k) around += length(xs[k] - xs[k - 1], ys[k] - ys[k - 1]);
  const int n = std::max(8, index_above(around / 2, 0, 512));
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
  // Each pixel's distance to the polyline, segment by segment over the
  // pixels near each one only (the curve's whole box per segment would cost
  // its area times the segments).
  const int i0 = index_below(*minx - half - 1, 0, pixels.width);
  const int j0 = index_below(*miny - half - 1, 0, pixels.height);
  const int i1 = index_above(*maxx + half + 1, 0, pixels.width);
  const int j1 = index_above(*maxy + half + 1, 0, pixels.height);
  if (i0 >= i1 || j0 >= j1) return;
  const int bw = i1 - i0;
  std::vector<double> nearest(static_cast<std::size_t>(bw) * (j1 - j0), half + 1);
  for (int k = 1; k <= n; ++k) {
    const int si0 = index_below(std::min(px[k - 1], px[k]) - half - 1, i0, i1);
    const int si1 = index_above(std::max(px[k - 1], px[k]) + half + 1, i0, i1);
    const int sj0 = index_below(std::min(py[k - 1], py[k]) - half - 1, j0, j1);
    const int sj1 = index_above(std::max(py[k - 1], py[k]) + half + 1, j0, j1);
    for (int j = sj0; j < sj1; ++j) {
      for (int i = si0; i < si1; ++i) {
        double& d = nearest[static_cast<std::size_t>(j - j0) * bw + (i - i0)];
        d = std::min(d, segment_distance(i + 0.5, j + 0.5, px[k - 1], py[k - 1], px[k], py[k]));
      }
    }
  }
  cover(pixels, i0, j0, i1, j1, c.stroke, box, [&](double x, double y) {
    const int i = static_cast<int>(x) - i0, j = static_cast<int>(y) - j0;
    return nearest[static_cast<std::size_t>(j) * bw + i] - half;
  });
}

void paint_mask(PixelView pixels, const std::uint8_t* mask, int mask_width, int mask_height, int mask_stride,
                int left, int top, const Paint& paint, const Box& box) {
  const Sampler sampler(paint);
  const bool solid = sampler.solid();
  const Premul flat = premul(paint.color);
  for (int mj = std::max(0, -top); mj < mask_height && top + mj < pixels.height; ++mj) {
    const std::uint8_t* mrow = mask + static_cast<std::ptrdiff_t>(mj) * mask_stride;
    std::uint8_t* row = pixels.data + static_cast<std::ptrdiff_t>(top + mj) * pixels.stride;
    for (int mi = std::max(0, -left); mi < mask_width && left + mi < pixels.width; ++mi) {
      if (mrow[mi] == 0) continue;
      const int i = left + mi;
      blend(row + i * 4, solid ? flat : sampler.at(box, i + 0.5, top + mj + 0.5), mrow[mi] / 255.0);
    }
  }
}

}  // namespace kv::platform::drawing
