// The splash as the window draws it natively before its page has painted:
// one SVG document of the window's size with the page's background, its
// wordmark, the tagline and the first stage, laid out as the page lays them
// out, so the switch to the page shows no jump.
#pragma once

#include <string>
#include <string_view>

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

// The whole splash at `width` x `height` CSS pixels (at least 1 x 1).
// `wordmark` is embedded as it is (see splash_wordmark_svg); texts are escaped.
std::string splash_placeholder_svg(std::string_view language, int width, int height, std::string_view wordmark);

}  // namespace kv
