// Paints the shapes of a still drawing (platform/drawing.h) into a pixel
// buffer, for a backend whose system has no antialiased shapes or gradients
// of its own (GDI): rectangles, circles and the curve are filled from their
// exact distance to each pixel's centre (antialiased edges), every paint is
// evaluated per pixel. Text is the system's: a backend draws it into a
// coverage mask and hands the mask to paint_mask().
// Not a face of the platform: only the first-frame backends include it.
//
// Pixels: 32 bits each, B G R A in memory order, colour premultiplied by
// alpha, rows top down (a Windows 32-bit DIB section; cairo's ARGB32 on a
// little-endian machine). Coordinates are device pixels; pixel (i, j)
// covers [i, i + 1) x [j, j + 1) and is sampled at its centre.
#pragma once

#include <cstdint>

#include "platform/drawing.h"

namespace kv::platform::drawing {

struct Box {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Box&, const Box&) = default;
};

// The colour of `paint` at (x, y) for a shape whose bounding box is `box`
// (same units). Gradient geometry is in fractions of the box, as SVG's
// objectBoundingBox: a linear gradient's lines of one colour are parallel
// to the box's diagonal when the box is not square; a radial one is an
// ellipse. Stops interpolate in premultiplied colour (a stop fading to
// transparent keeps its hue); before the first stop the first colour, after
// the last the last. A linear gradient whose two points coincide, or a
// radial one of radius 0 or less, is its last stop's colour; a gradient
// without stops is transparent. A box of no width (height) puts every point
// at the middle of that extent.
Color paint_at(const Paint& paint, const Box& box, double x, double y);

struct PixelView {
  std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes from one row to the next
};

// Device pixels per unit of the drawing across and down.
struct Scale {
  double x = 1;
  double y = 1;
};

// Every pixel set to `color` (not blended).
void fill(PixelView pixels, Color color);

// Each shape blended over what is there (source over), scaled by `scale`.
// Lengths that are not along one axis (corner radius, circle radius, stroke
// width) scale by the smaller of the two factors. A rectangle's corner
// radius is at most half its shorter side.
void paint_shape(PixelView pixels, const Rectangle& rectangle, Scale scale);
void paint_shape(PixelView pixels, const Circle& circle, Scale scale);
void paint_shape(PixelView pixels, const Curve& curve, Scale scale);

// A coverage mask (one byte a pixel, 0 none .. 255 whole; `mask_width` x
// `mask_height` at `mask_stride` bytes a row) whose top left lies on pixel
// (left, top), blended over what is there in `paint`; `box` is the paint's
// box in device pixels. Parts outside the pixels are skipped.
void paint_mask(PixelView pixels, const std::uint8_t* mask, int mask_width, int mask_height, int mask_stride,
                int left, int top, const Paint& paint, const Box& box);

}  // namespace kv::platform::drawing
