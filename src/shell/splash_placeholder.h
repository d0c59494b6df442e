// The splash as the window draws it natively before its page has painted:
// one SVG document of the window's size with the page's background, its
// wordmark, the tagline and the first stage, laid out as the page lays them
// out, so the switch to the page shows no jump.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/drawing.h"

namespace kv {

struct SplashTexts {
  std::string_view tag;        // the tagline
  std::string_view preparing;  // the first stage
  bool rtl = false;
};

// The page's own texts for "ar", "fr" or "en" (anything else: Arabic, as the page).
SplashTexts splash_texts(std::string_view language);

// The page's wordmark: its first <svg>...</svg> element; empty when the page
// has none.
std::string_view splash_wordmark_svg(std::string_view page);

// Where the splash's parts go in a window of `width` x `height` CSS pixels
// (each at least 1), as the page lays them out: its column (logo min(430px,
// 72vw) at 1000:300, the tagline 2px under it, the panel min(380px, 70vw)
// 34px under that: step line, 7px track, dots, status line), centred. The
// step text stands at the panel's start edge (the right one when `rtl`),
// the percentage and the track's fill start at the other one.
struct SplashLayout {
  double width = 0, height = 0;
  double cx = 0;  // the column's centre
  double logo_x = 0, logo_y = 0, logo_w = 0, logo_h = 0;
  double tag_y = 0;  // baselines
  double meta_y = 0;
  double status_y = 0;
  double panel_l = 0, panel_r = 0, panel_w = 0;
  double track_y = 0;
  double track_h = 7;
  double fill_x = 0, fill_w = 0;  // 8 %
  double step_x = 0;              // the step text's start (its anchor)
  double percent_x = 0;           // the percentage's anchor
  bool percent_at_start = false;  // the percentage is anchored at its start (left edge), else its end
  double dots_y = 0;
  std::array<double, 5> dot_x{};
  double dot_r = 3;
};
SplashLayout splash_layout(int width, int height, bool rtl);

// The whole splash at `width` x `height` CSS pixels (at least 1 x 1).
// `wordmark` is embedded as it is (see splash_wordmark_svg); texts are escaped.
std::string splash_placeholder_svg(std::string_view language, int width, int height, std::string_view wordmark);

// The same splash as a still drawing for a window that draws it itself: the
// page's background and glows, its wordmark (the name in its gradient, the
// curve and the dot, as the page draws them in its 1000 x 300 box, without
// the shadow), the tagline, the step line, the track with its 8 % fill, the
// dots and the status line, in the language's texts and direction.
platform::drawing::Drawing splash_drawing(std::string_view language, int width, int height);

}  // namespace kv
