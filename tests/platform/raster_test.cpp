// Paints and shapes of a still drawing rasterised into BGRA pixels.
#include "platform/portable/raster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace kv::platform::drawing {
namespace {

constexpr Color kRed{255, 0, 0, 1.0};
constexpr Color kBlue{0, 0, 255, 1.0};
constexpr Color kWhite{255, 255, 255, 1.0};
constexpr Color kBlack{0, 0, 0, 1.0};

Paint linear(double x1, double y1, double x2, double y2, std::vector<Stop> stops) {
  return Paint{PaintKind::linear, {}, std::move(stops), x1, y1, x2, y2};
}
Paint radial(double cx, double cy, double r, std::vector<Stop> stops) {
  return Paint{PaintKind::radial, {}, std::move(stops), cx, cy, r, 0};
}
Paint solid(Color c) { return Paint{PaintKind::solid, c, {}, 0, 0, 1, 0}; }

std::string text_of(const Color& c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + " a" +
         std::to_string(c.alpha) + ")";
}

bool near(const Color& a, const Color& b) {
  return std::abs(a.r - b.r) <= 1 && std::abs(a.g - b.g) <= 1 && std::abs(a.b - b.b) <= 1 &&
         std::abs(a.alpha - b.alpha) <= 0.01;
}

struct PaintCase {
  const char* name;
  Paint paint;
  Box box;
  double x, y;
  Color expected;
};
void PrintTo(const PaintCase& c, std::ostream* os) { *os << c.name; }

class PaintAt : public ::testing::TestWithParam<PaintCase> {};

TEST_P(PaintAt, ColourAtAPointOfTheBox) {
  const PaintCase& c = GetParam();
  const Color got = paint_at(c.paint, c.box, c.x, c.y);
  EXPECT_TRUE(near(got, c.expected)) << text_of(got) << " wanted " << text_of(c.expected);
}

const std::vector<Stop> kRedToBlue{{0, kRed}, {1, kBlue}};

INSTANTIATE_TEST_SUITE_P(
    Paints, PaintAt,
    ::testing::Values(
        PaintCase{"solid", solid(kRed), {0, 0, 10, 10}, 50, 50, kRed},
        // Across a box that does not start at the origin.
        PaintCase{"linear_start", linear(0, 0, 1, 0, kRedToBlue), {100, 0, 200, 10}, 100, 5, kRed},
        PaintCase{"linear_middle", linear(0, 0, 1, 0, kRedToBlue), {100, 0, 200, 10}, 200, 5, {128, 0, 128, 1.0}},
        PaintCase{"linear_before_first_stop", linear(0.5, 0, 1, 0, kRedToBlue), {0, 0, 100, 10}, 10, 5, kRed},
        PaintCase{"linear_after_last_stop", linear(0, 0, 0.5, 0, kRedToBlue), {0, 0, 100, 10}, 90, 5, kBlue},
        PaintCase{"linear_stops_inside",
                  linear(0, 0, 1, 0, {{0.25, kRed}, {0.75, kBlue}}), {0, 0, 100, 10}, 50, 5, {128, 0, 128, 1.0}},
        // Bounding-box units: on a 200 x 100 box the diagonal gradient has
        // the same colour at the top right corner as at the centre.
        PaintCase{"linear_diagonal_wide_box", linear(0, 0, 1, 1, kRedToBlue), {0, 0, 200, 100}, 200, 0,
                  {128, 0, 128, 1.0}},
        PaintCase{"linear_vertical", linear(0, 0, 0, 1, kRedToBlue), {0, 0, 10, 100}, 5, 75, {64, 0, 191, 1.0}},
        // Premultiplied: fading to transparent keeps red, halves alpha.
        PaintCase{"linear_to_transparent", linear(0, 0, 1, 0, {{0, kRed}, {1, {0, 0, 255, 0.0}}}), {0, 0, 100, 10},
                  50, 5, {255, 0, 0, 0.5}},
        PaintCase{"linear_same_points_last_stop", linear(0.3, 0.3, 0.3, 0.3, kRedToBlue), {0, 0, 10, 10}, 1, 1,
                  kBlue},
        PaintCase{"linear_no_stops_transparent", linear(0, 0, 1, 0, {}), {0, 0, 10, 10}, 5, 5, {0, 0, 0, 0.0}},
        PaintCase{"linear_box_without_height", linear(0, 0, 1, 0, kRedToBlue), {0, 20, 100, 0}, 25, 20,
                  {191, 0, 64, 1.0}},
        PaintCase{"radial_centre", radial(0.5, 0.5, 0.5, kRedToBlue), {0, 0, 100, 100}, 50, 50, kRed},
        PaintCase{"radial_half_way", radial(0.5, 0.5, 0.5, kRedToBlue), {0, 0, 100, 100}, 75, 50, {128, 0, 128, 1.0}},
        PaintCase{"radial_outside_last_stop", radial(0.5, 0.5, 0.5, kRedToBlue), {0, 0, 100, 100}, 0, 0, kBlue},
        // An ellipse in a wide box: half way across is 50 of 200 pixels
        // right of the centre, half way down 25 of 100.
        PaintCase{"radial_ellipse_across", radial(0.5, 0.5, 0.5, kRedToBlue), {0, 0, 200, 100}, 150, 50,
                  {128, 0, 128, 1.0}},
        PaintCase{"radial_ellipse_down", radial(0.5, 0.5, 0.5, kRedToBlue), {0, 0, 200, 100}, 100, 75,
                  {128, 0, 128, 1.0}},
        PaintCase{"radial_off_centre", radial(0, 0, 1, kRedToBlue), {10, 10, 100, 100}, 10, 110, kBlue},
        PaintCase{"radial_zero_radius_last_stop", radial(0.5, 0.5, 0, kRedToBlue), {0, 0, 10, 10}, 5, 5, kBlue}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A small canvas of premultiplied BGRA pixels.
struct Canvas {
  int width, height;
  std::vector<std::uint8_t> bytes;
  Canvas(int w, int h, Color background) : width(w), height(h), bytes(static_cast<std::size_t>(w * h * 4)) {
    fill(view(), background);
  }
  PixelView view() { return PixelView{bytes.data(), width, height, width * 4}; }
  // The pixel as a straight colour.
  Color at(int i, int j) const {
    const std::uint8_t* p = &bytes[static_cast<std::size_t>((j * width + i) * 4)];
    if (p[3] == 0) return Color{0, 0, 0, 0.0};
    const double a = p[3] / 255.0;
    auto un = [&](std::uint8_t v) { return static_cast<std::uint8_t>(std::lround(v / a)); };
    return Color{un(p[2]), un(p[1]), un(p[0]), a};
  }
};

TEST(Raster, FillStoresPremultipliedBgra) {
  Canvas c(2, 2, {200, 100, 50, 0.5});
  EXPECT_EQ(c.bytes[0], 25);   // blue
  EXPECT_EQ(c.bytes[1], 50);   // green
  EXPECT_EQ(c.bytes[2], 100);  // red
  EXPECT_EQ(c.bytes[3], 128);  // alpha
}

struct Probe {
  int i, j;
  Color expected;
};

struct ShapeCase {
  const char* name;
  Shape shape;
  Scale scale;
  std::vector<Probe> probes;
};
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class RasterShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(RasterShape, PixelsInsideOutsideAndOnTheEdge) {
  const ShapeCase& c = GetParam();
  Canvas canvas(64, 64, kWhite);
  std::visit(
      [&](const auto& s) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, Text>) paint_shape(canvas.view(), s, c.scale);
      },
      c.shape);
  for (const Probe& p : c.probes) {
    const Color got = canvas.at(p.i, p.j);
    EXPECT_TRUE(near(got, p.expected)) << "pixel " << p.i << "," << p.j << ": " << text_of(got) << " wanted "
                                       << text_of(p.expected);
  }
}

const Color kHalfRed{255, 127, 127, 1.0};  // half red over white

INSTANTIATE_TEST_SUITE_P(
    Shapes, RasterShape,
    ::testing::Values(
        // Edges on pixel boundaries cover whole pixels; half a pixel, half.
        ShapeCase{"rectangle",
                  Rectangle{10, 10, 20, 10.5, 0, solid(kRed)},
                  {},
                  {{10, 10, kRed}, {29, 19, kRed}, {9, 10, kWhite}, {30, 15, kWhite}, {15, 20, kHalfRed}}},
        // A rounded corner leaves the corner pixel, not the side's middle.
        ShapeCase{"rounded_rectangle",
                  Rectangle{10, 10, 40, 40, 10, solid(kRed)},
                  {},
                  {{10, 10, kWhite}, {11, 11, kWhite}, {10, 30, kRed}, {30, 10, kRed}, {13, 13, kRed}}},
        // A radius over half the side makes a circle of the square.
        ShapeCase{"rounded_rectangle_radius_clamped",
                  Rectangle{0, 0, 40, 40, 100, solid(kRed)},
                  {},
                  {{20, 20, kRed}, {3, 3, kWhite}, {1, 20, kRed}, {38, 20, kRed}, {0, 0, kWhite}}},
        ShapeCase{"rectangle_scaled",
                  Rectangle{5, 5, 10, 10, 0, solid(kRed)},
                  {2, 2},
                  {{10, 10, kRed}, {29, 29, kRed}, {9, 9, kWhite}, {30, 30, kWhite}}},
        ShapeCase{"rectangle_half_transparent",
                  Rectangle{0, 0, 64, 64, 0, solid({255, 0, 0, 0.5})},
                  {},
                  {{32, 32, kHalfRed}}},
        ShapeCase{"rectangle_radial_glow",
                  Rectangle{0.5, 0.5, 64, 64, 0, radial(0.5, 0.5, 0.5, {{0, kRed}, {1, {255, 0, 0, 0.0}}})},
                  {},
                  {{32, 32, kRed}, {0, 0, kWhite}, {48, 32, kHalfRed}}},
        ShapeCase{"circle",
                  Circle{32, 32, 10, solid(kBlue)},
                  {},
                  {{32, 32, kBlue}, {32, 23, kBlue}, {32, 20, kWhite}, {24, 24, kWhite}, {40, 32, kBlue}}},
        ShapeCase{"circle_scaled_by_the_smaller_factor",
                  Circle{10, 10, 5, solid(kBlue)},
                  {3, 2},
                  {{30, 20, kBlue}, {30, 28, kBlue}, {30, 31, kWhite}, {38, 20, kBlue}, {42, 20, kWhite}}},
        // A straight curve along y = 32 from x 10 to 50, 6 wide, round caps
        // reaching 3 past its ends.
        ShapeCase{"curve_round_caps",
                  Curve{10, 32, 20, 32, 40, 32, 50, 32, 6, solid(kBlack)},
                  {},
                  {{30, 31, kBlack}, {30, 33, kBlack}, {30, 36, kWhite}, {8, 32, kBlack}, {51, 32, kBlack},
                   {54, 32, kWhite}, {7, 29, kWhite}}},
        // A bent curve: its middle lies three quarters of the way to the
        // control points (y = 10 + 0.75 * 40 = 40).
        ShapeCase{"curve_bent",
                  Curve{10, 10, 10, 50, 50, 50, 50, 10, 4, solid(kBlack)},
                  {},
                  {{30, 39, kBlack}, {30, 45, kWhite}, {30, 33, kWhite}, {10, 11, kBlack}}},
        // A gradient stroke: its paint box is the four points' box.
        ShapeCase{"curve_gradient",
                  Curve{0, 32, 20, 32, 44, 32, 64, 32, 8, linear(0, 0, 1, 0, kRedToBlue)},
                  {},
                  {{1, 32, {249, 0, 6, 1.0}}, {62, 32, {6, 0, 249, 1.0}}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Raster, ShapesOfNoSizePaintNothing) {
  Canvas canvas(8, 8, kWhite);
  paint_shape(canvas.view(), Rectangle{1, 1, 0, 5, 0, solid(kRed)}, {});
  paint_shape(canvas.view(), Rectangle{1, 1, -3, 5, 0, solid(kRed)}, {});
  paint_shape(canvas.view(), Circle{4, 4, 0, solid(kRed)}, {});
  paint_shape(canvas.view(), Curve{0, 0, 1, 1, 2, 2, 3, 3, 0, solid(kRed)}, {});
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(near(canvas.at(i, j), kWhite)) << i << "," << j;
}

TEST(Raster, ShapesFarOffOrNotANumberPaintNothing) {
  const double nan = std::nan("");
  const double far = 1e300;
  Canvas canvas(8, 8, kWhite);
  paint_shape(canvas.view(), Rectangle{far, far, 10, 10, 0, solid(kRed)}, {});
  paint_shape(canvas.view(), Rectangle{-far, -far, 10, 10, 0, solid(kRed)}, {});
  paint_shape(canvas.view(), Rectangle{nan, 0, 10, 10, 0, solid(kRed)}, {});
  paint_shape(canvas.view(), Circle{far, 4, 3, solid(kRed)}, {});
  paint_shape(canvas.view(), Circle{4, 4, nan, solid(kRed)}, {});
  paint_shape(canvas.view(), Curve{far, 4, far, 4, far, 8, far, 9, 2, solid(kRed)}, {});
  paint_shape(canvas.view(), Curve{nan, 4, 0, 4, 8, 4, 8, 4, 2, solid(kRed)}, {});
  paint_shape(canvas.view(), Rectangle{0, 0, 8, 8, 0, solid(kRed)}, {nan, 1});
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(near(canvas.at(i, j), kWhite)) << i << "," << j;
}

TEST(Raster, ShapesPartlyOffTheCanvasAreClipped) {
  Canvas canvas(16, 16, kWhite);
  paint_shape(canvas.view(), Rectangle{-20, -20, 30, 30, 4, solid(kRed)}, {});
  paint_shape(canvas.view(), Circle{16, 16, 6, solid(kBlue)}, {});
  paint_shape(canvas.view(), Curve{-10, 8, 0, 8, 20, 8, 30, 8, 2, solid(kBlack)}, {});
  EXPECT_TRUE(near(canvas.at(0, 0), kRed));
  EXPECT_TRUE(near(canvas.at(15, 15), kBlue));
  EXPECT_TRUE(near(canvas.at(12, 8), kBlack));
  EXPECT_TRUE(near(canvas.at(12, 3), kWhite));
}

TEST(Raster, MaskBlendsItsCoverageInThePaintAndClipsAtTheEdges) {
  Canvas canvas(8, 4, kWhite);
  // A 4 x 2 mask in rows of 7 bytes: full, full, half, none, then four
  // full; its left column falls off the canvas.
  const std::uint8_t mask[] = {255, 255, 128, 0, 9, 9, 9, 255, 255, 255, 255, 9, 9, 9};
  paint_mask(canvas.view(), mask, 4, 2, 7, -1, 2, linear(0, 0, 1, 0, kRedToBlue), Box{-1, 2, 4, 2});
  EXPECT_TRUE(near(canvas.at(0, 2), {160, 0, 96, 1.0})) << text_of(canvas.at(0, 2));  // t = 1.5 / 4
  EXPECT_TRUE(near(canvas.at(1, 2), {175, 127, 207, 1.0})) << text_of(canvas.at(1, 2));
  EXPECT_TRUE(near(canvas.at(2, 2), kWhite));
  EXPECT_TRUE(near(canvas.at(2, 3), {32, 0, 223, 1.0})) << text_of(canvas.at(2, 3));  // t = 3.5 / 4
  EXPECT_TRUE(near(canvas.at(3, 2), kWhite));
  EXPECT_TRUE(near(canvas.at(0, 0), kWhite));
  // Wholly outside: nothing, and nothing read or written out of bounds.
  paint_mask(canvas.view(), mask, 4, 2, 7, 8, 0, solid(kBlack), Box{});
  paint_mask(canvas.view(), mask, 4, 2, 7, 0, -2, solid(kBlack), Box{});
  EXPECT_TRUE(near(canvas.at(0, 0), kWhite));
}

}  // namespace
}  // namespace kv::platform::drawing
