// A still drawing as a list of shapes, for a window that draws itself with
// the system's own means (no web engine): a few filled rectangles, circles,
// curves and lines of text, in CSS pixels, painted in order.
//
// Plain data; nothing here draws. Coordinates are in the drawing's own
// space (0,0 at its top left, `width` x `height`); a backend scales it to its
// window's size in device pixels. Every paint is a colour or a gradient
// whose geometry is given in fractions of the shape's bounding box (0 to 1),
// as SVG's default gradient units are.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kv::platform::drawing {

struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  double alpha = 1.0;  // 0 transparent .. 1 opaque
  friend bool operator==(const Color&, const Color&) = default;
};

struct Stop {
  double offset = 0;  // 0 .. 1, ascending within a gradient
  Color color{};
  friend bool operator==(const Stop&, const Stop&) = default;
};

enum class PaintKind { solid, linear, radial };

// solid: `color`. linear: from (x1, y1) to (x2, y2). radial: centred at
// (x1, y1) with radius x2 (a fraction of the box's width across, and of its
// height down: an ellipse in a box that is not square); outside the radius
// the last stop's colour. Stops: at least one for a gradient.
struct Paint {
  PaintKind kind = PaintKind::solid;
  Color color{};
  std::vector<Stop> stops{};
  double x1 = 0;
  double y1 = 0;
  double x2 = 1;
  double y2 = 0;
  friend bool operator==(const Paint&, const Paint&) = default;
};

struct Rectangle {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double corner_radius = 0;
  Paint fill{};
};

struct Circle {
  double cx = 0;
  double cy = 0;
  double r = 0;
  Paint fill{};
};

// One cubic Bezier curve stroked with round caps; its paint's box is the
// box of its four points.
struct Curve {
  double x0 = 0, y0 = 0;
  double c1x = 0, c1y = 0;
  double c2x = 0, c2y = 0;
  double x1 = 0, y1 = 0;
  double stroke_width = 1;
  Paint stroke{};
};

enum class Anchor { start, middle, end };

// One line of text. (x, y) is the anchor point on the baseline: `start` and
// `end` are the text's own start and end in its direction (its right edge
// is its start when `rtl`). The text is shaped by the system (Arabic joins,
// right-to-left runs); `families` are tried in order, then the system's
// sans-serif. Its paint's box is the text's extent.
struct Text {
  std::string utf8{};
  double x = 0;
  double y = 0;
  double size = 12;  // the font's size in pixels
  int weight = 400;  // 400 normal, 600 semibold, 700 bold
  Anchor anchor = Anchor::start;
  bool rtl = false;
  double letter_spacing = 0;  // extra pixels between letters
  std::vector<std::string> families{};
  Paint fill{};
};

using Shape = std::variant<Rectangle, Circle, Curve, Text>;

struct Drawing {
  double width = 0;
  double height = 0;
  Color background{};  // under every shape
  std::vector<Shape> shapes{};
};

}  // namespace kv::platform::drawing
