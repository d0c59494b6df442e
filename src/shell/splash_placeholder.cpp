/*
 * Builds the splash's still picture in two forms: an SVG text and a list of drawing shapes. Both
 * take their texts from splash_texts and their positions from splash_layout, so a change there
 * moves both alike. Colours, font sizes and gradients are written out in each form and have to be
 * changed in both. The SVG form embeds the wordmark cut out of the page, which the caller passes
 * in, while the drawing form composes the wordmark itself. Progress is fixed at 8% in both.
 */
#include "shell/splash_placeholder.h"

#include <algorithm>
#include <cstdio>

namespace kv {

namespace {

// Going byte by byte does not harm Arabic or accented text, because each byte of a multi-byte
// UTF-8 character is 0x80 or above and takes the default branch.
std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Rounds to one decimal: 30.4 gives "30.4" and 430 gives "430.0".
std::string num(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// The wordmark without its filters: a drop shadow costs the SVG renderer
// more than all the rest of the splash, and one it cannot draw would hide the
// whole logo.
std::string without_filters(std::string_view wordmark) {
  std::string out(wordmark);
  // The leading blank keeps longer names that end in "filter" from matching, and it is erased with
  // the attribute: <g filter="url(#a)" id="b"> becomes <g id="b">.
  const std::string key = " filter=\"";
  // After an erase, `at` already stands on the text that followed the attribute, so the search
  // resumes there without skipping anything.
  for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at)) {
    const auto end = out.find('"', at + key.size());
    // A value without a closing quote is left as it stands, since its end is unknown.
    if (end == std::string::npos) break;
    out.erase(at, end + 1 - at);
  }
  return out;
}

}  // namespace

SplashTexts splash_texts(std::string_view language) {
  if (language == "en") return SplashTexts{"Professional Point of Sale", "Preparing the workspace...", false};
  if (language == "fr")
    return SplashTexts{"Point de Vente Professionnel", "Pr\u00e9paration de l\u2019environnement...", false};
  // Every language other than "en" and "fr" gets the Arabic texts, and only these set the
  // right-to-left flag.
  return SplashTexts{"\u0646\u0642\u0637\u0629 \u0627\u0644\u0628\u064a\u0639 \u0627\u0644\u0627\u062d\u062a\u0631\u0627\u0641\u064a\u0629",
                     "\u0646\u062d\u0636\u0651\u0631 \u0628\u064a\u0626\u0629 \u0627\u0644\u062a\u0634\u063a\u064a\u0644...", true};
}

// The result is a view into `page`, so the page's bytes must outlive it. It is empty when either
// tag is missing, and the SVG form then leaves the logo out. The first closing tag ends the cut,
// so the wordmark must not hold a nested svg element.
std::string_view splash_wordmark_svg(std::string_view page) {
  const auto begin = page.find("<svg");
  if (begin == std::string_view::npos) return {};
  const auto end = page.find("</svg>", begin);
  if (end == std::string_view::npos) return {};
  return page.substr(begin, end + 6 - begin);
}

// Places one centred column. For 1000 x 600 the logo is 430 x 129 and the panel 380 wide, from 310
// to 690. The column is 129 + 162 = 291 high, so it starts at (600 - 291) / 2 = 154.5.
SplashLayout splash_layout(int width, int height, bool rtl) {
  SplashLayout l;
  // A zero or negative size is raised to 1, so the picture never gets an empty or negative box.
  l.width = std::max(1, width);
  l.height = std::max(1, height);
  // The logo shrinks with windows narrower than about 597 and the panel below about 543: a width
  // of 500 gives 360 and 350.
  l.logo_w = std::min(430.0, 0.72 * l.width);
  l.logo_h = l.logo_w * 0.3;
  l.panel_w = std::min(380.0, 0.70 * l.width);
  const double column_h = l.logo_h + 2 + 17 + 34 + 15 + 8 + 7 + 16 + 6 + 16 + 18 + 6 + 17;
  // Negative when the window is lower than the column: a height of 200 with a column of 291 gives
  // -45.5, so the column overhangs equally at top and bottom.
  const double top = (l.height - column_h) / 2;
  l.cx = l.width / 2;
  l.logo_x = l.cx - l.logo_w / 2;
  l.logo_y = top;
  // The y values of texts are baselines, and each position builds on the one before, so a changed
  // offset shifts everything below it. column_h adds up the same distances separately and must
  // follow such a change, or the column is no longer centred.
  l.tag_y = top + l.logo_h + 2 + 13;
  l.meta_y = l.tag_y + 4 + 34 + 11;
  l.track_y = l.meta_y + 4 + 8;
  l.dots_y = l.track_y + l.track_h + 16 + 3;
  l.status_y = l.dots_y + 3 + 16 + 13;
  l.panel_l = l.cx - l.panel_w / 2;
  l.panel_r = l.cx + l.panel_w / 2;
  l.fill_w = l.panel_w * 0.08;
  // Right to left, the bar fills from the right edge: with the panel from 310 to 690 and a fill of
  // 30.4, it starts at 659.6 instead of 310.
  l.fill_x = rtl ? l.panel_r - l.fill_w : l.panel_l;
  l.step_x = rtl ? l.panel_r : l.panel_l;
  l.percent_x = rtl ? l.panel_l : l.panel_r;
  // Mirrored, the percentage stands at the left edge and must be anchored at its start, or it
  // would extend out of the panel.
  l.percent_at_start = rtl;
  // The middle dot (i = 2) sits on cx. With cx at 500 the dots are at 474, 487, 500, 513 and 526.
  for (int i = 0; i < 5; ++i) l.dot_x[static_cast<std::size_t>(i)] = l.cx + (i - 2) * 13.0;
  return l;
}

// `wordmark` must be empty or begin with "<svg", as splash_wordmark_svg returns it.
std::string splash_placeholder_svg(std::string_view language, int width, int height, std::string_view wordmark) {
  const SplashTexts t = splash_texts(language);
  const SplashLayout l = splash_layout(width, height, t.rtl);
  const double w = l.width;
  const double h = l.height;
  const double cx = l.cx;

  const std::string font = "font-family=\"'Segoe UI', Tajawal, sans-serif\"";
  const std::string dir = t.rtl ? " direction=\"rtl\"" : "";
  std::string s;
  s.reserve(4096 + wordmark.size());
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(w) + "\" height=\"" + num(h) + "\" viewBox=\"0 0 " +
       num(w) + " " + num(h) + "\">\n";
  s += "<defs>\n"
       "<linearGradient id=\"kvBg\" x1=\"0.29\" y1=\"0\" x2=\"0.71\" y2=\"1\">"
       "<stop offset=\"0\" stop-color=\"#0b1228\"/><stop offset=\"0.48\" stop-color=\"#111936\"/>"
       "<stop offset=\"1\" stop-color=\"#0c1428\"/></linearGradient>\n"
       "<radialGradient id=\"kvViolet\" cx=\"0.16\" cy=\"0.08\" r=\"0.62\">"
       "<stop offset=\"0\" stop-color=\"rgb(91,73,214)\" stop-opacity=\"0.28\"/>"
       "<stop offset=\"0.7\" stop-color=\"rgb(91,73,214)\" stop-opacity=\"0\"/></radialGradient>\n"
       "<radialGradient id=\"kvTeal\" cx=\"0.86\" cy=\"1\" r=\"0.6\">"
       "<stop offset=\"0\" stop-color=\"rgb(14,165,153)\" stop-opacity=\"0.24\"/>"
       "<stop offset=\"0.7\" stop-color=\"rgb(14,165,153)\" stop-opacity=\"0\"/></radialGradient>\n"
       "<linearGradient id=\"kvFillBar\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"0\">"
       "<stop offset=\"0\" stop-color=\"#22d3ee\"/><stop offset=\"0.55\" stop-color=\"#60a5fa\"/>"
       "<stop offset=\"1\" stop-color=\"#8b5cf6\"/></linearGradient>\n"
       "</defs>\n";
  // SVG paints in document order: the opaque base comes first, and the two glows, which fade to
  // nothing, go over it.
  s += "<rect width=\"100%\" height=\"100%\" fill=\"url(#kvBg)\"/>\n"
       "<rect width=\"100%\" height=\"100%\" fill=\"url(#kvViolet)\"/>\n"
       "<rect width=\"100%\" height=\"100%\" fill=\"url(#kvTeal)\"/>\n";
  if (!wordmark.empty()) {
    // The page's own SVG, placed as its logo box.
    s += "<svg x=\"" + num(l.logo_x) + "\" y=\"" + num(l.logo_y) + "\" width=\"" + num(l.logo_w) + "\" height=\"" +
         num(l.logo_h) + "\"";
    // Skips the four bytes "<svg", so the page's own attributes and content continue the tag
    // opened above. That tag must not bring x, y, width or height itself, because XML forbids an
    // attribute twice in one tag.
    s += without_filters(wordmark.substr(4));
    s += "\n";
  }
  s += "<text x=\"" + num(cx) + "\" y=\"" + num(l.tag_y) + "\" text-anchor=\"middle\" " + font +
       " font-size=\"13\" font-weight=\"600\" fill=\"#ffffff\" fill-opacity=\"0.62\"" + dir + ">" + escape_xml(t.tag) + "</text>\n";
  // The step text at the start edge (its start, in its direction), the
  // percentage (left to right) at the other one.
  const std::string start_x = num(l.step_x);
  const std::string end_x = num(l.percent_x);
  s += "<text x=\"" + start_x + "\" y=\"" + num(l.meta_y) + "\" text-anchor=\"start\" " + font +
       " font-size=\"11\" font-weight=\"700\" fill=\"#ffffff\" fill-opacity=\"0.7\"" + dir + ">" + escape_xml(t.preparing) +
       "</text>\n";
  // Carries no direction attribute, so "start" means the left end here even in the Arabic splash.
  // The text has to agree with the 0.08 in splash_layout.
  s += "<text x=\"" + end_x + "\" y=\"" + num(l.meta_y) + "\" text-anchor=\"" + (l.percent_at_start ? "start" : "end") + "\" " + font +
       " font-size=\"11\" font-weight=\"700\" fill=\"rgb(147,197,253)\" fill-opacity=\"0.88\">8%</text>\n";
  s += "<rect x=\"" + num(l.panel_l) + "\" y=\"" + num(l.track_y) + "\" width=\"" + num(l.panel_w) +
       "\" height=\"7\" rx=\"3.5\" fill=\"#ffffff\" fill-opacity=\"0.075\"/>\n";
  s += "<rect x=\"" + num(l.fill_x) + "\" y=\"" + num(l.track_y) + "\" width=\"" + num(l.fill_w) +
       "\" height=\"7\" rx=\"3.5\" fill=\"url(#kvFillBar)\"/>\n";
  for (int i = 0; i < 5; ++i) {
    s += "<circle cx=\"" + num(l.dot_x[static_cast<std::size_t>(i)]) + "\" cy=\"" + num(l.dots_y) +
         "\" r=\"3\" fill=\"rgb(147,197,253)\" fill-opacity=\"0.55\"/>\n";
  }
  s += "<text x=\"" + num(cx) + "\" y=\"" + num(l.status_y) + "\" text-anchor=\"middle\" " + font +
       " font-size=\"13\" font-weight=\"700\" fill=\"#ffffff\" fill-opacity=\"0.78\"" + dir + ">" + escape_xml(t.preparing) +
       "</text>\n";
  s += "</svg>\n";
  return s;
}

}  // namespace kv

namespace kv {

namespace {

namespace d = platform::drawing;

// Each cast keeps the lowest byte after the shift: 0x5b49d6 gives 91, 73 and 214, the violet that
// the SVG form writes in decimals.
constexpr d::Color rgb(std::uint32_t hex, double alpha = 1.0) {
  return d::Color{static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8),
                  static_cast<std::uint8_t>(hex), alpha};
}

d::Paint linear(double x1, double y1, double x2, double y2, std::vector<d::Stop> stops) {
  return d::Paint{.kind = d::PaintKind::linear, .stops = std::move(stops), .x1 = x1, .y1 = y1, .x2 = x2, .y2 = y2};
}

// A radial paint reuses the linear fields: x1 and y1 hold the centre, x2 the radius.
d::Paint radial(double cx, double cy, double r, std::vector<d::Stop> stops) {
  return d::Paint{.kind = d::PaintKind::radial, .stops = std::move(stops), .x1 = cx, .y1 = cy, .x2 = r};
}

d::Paint solid(d::Color c) { return d::Paint{.kind = d::PaintKind::solid, .color = c}; }

const std::vector<std::string>& page_fonts() {
  static const std::vector<std::string> fonts{"Segoe UI", "Tajawal"};
  return fonts;
}

}  // namespace

// Adds the shapes in the order of the SVG form, from the backgrounds to the status text. Keep that
// order when adding one, so that both forms overlap alike.
platform::drawing::Drawing splash_drawing(std::string_view language, int width, int height) {
  const SplashTexts t = splash_texts(language);
  const SplashLayout l = splash_layout(width, height, t.rtl);
  d::Drawing out;
  out.width = l.width;
  out.height = l.height;
  out.background = rgb(0x0b1228);
  auto whole = [&](d::Paint p) { return d::Rectangle{0, 0, l.width, l.height, 0, std::move(p)}; };
  out.shapes.push_back(whole(linear(0.29, 0, 0.71, 1, {{0, rgb(0x0b1228)}, {0.48, rgb(0x111936)}, {1, rgb(0x0c1428)}})));
  out.shapes.push_back(whole(radial(0.16, 0.08, 0.62, {{0, rgb(0x5b49d6, 0.28)}, {0.7, rgb(0x5b49d6, 0)}})));
  out.shapes.push_back(whole(radial(0.86, 1, 0.6, {{0, rgb(0x0ea599, 0.24)}, {0.7, rgb(0x0ea599, 0)}})));

  // The wordmark, in the page's 1000 x 300 box scaled to the logo's.
  const double k = l.logo_w / 1000;
  // Maps the wordmark's box to the window. With a logo 430 wide, k is 0.43: the letter size 110
  // becomes 47.3, and x = 500 lands 215 right of logo_x, which is cx.
  auto mx = [&](double x) { return l.logo_x + x * k; };
  auto my = [&](double y) { return l.logo_y + y * k; };
  // A copy, so that "system-ui" is added for the wordmark alone and the shared list keeps its two
  // families.
  std::vector<std::string> mark_fonts = page_fonts();
  mark_fonts.push_back("system-ui");
  out.shapes.push_back(d::Text{.utf8 = "Kestavion",
                               .x = mx(500),
                               .y = my(168),
                               .size = 110 * k,
                               .weight = 700,
                               .anchor = d::Anchor::middle,
                               .letter_spacing = 2 * k,
                               .families = mark_fonts,
                               .fill = linear(0, 0, 1, 0, {{0, rgb(0x67e8f9)}, {0.5, rgb(0x93c5fd)}, {1, rgb(0xc4b5fd)}})});
  out.shapes.push_back(d::Curve{mx(262), my(214), mx(390), my(246), mx(610), my(246), mx(724), my(210), 5 * k,
                                linear(0, 0, 1, 0, {{0, rgb(0x06b6d4)}, {0.5, rgb(0x3b82f6)}, {1, rgb(0x8b5cf6)}})});
  out.shapes.push_back(d::Circle{mx(738), my(206), 8 * k, solid(rgb(0x3b82f6))});

  // Sets weight 700 for all the plain texts; the tag line lowers its own to 600 afterwards.
  auto text = [&](std::string_view s, double x, double y, double size, d::Anchor anchor, bool rtl, d::Color c) {
    return d::Text{.utf8 = std::string(s),
                   .x = x,
                   .y = y,
                   .size = size,
                   .weight = 700,
                   .anchor = anchor,
                   .rtl = rtl,
                   .families = page_fonts(),
                   .fill = solid(c)};
  };
  d::Text tag = text(t.tag, l.cx, l.tag_y, 13, d::Anchor::middle, t.rtl, rgb(0xffffff, 0.62));
  tag.weight = 600;
  out.shapes.push_back(std::move(tag));
  out.shapes.push_back(text(t.preparing, l.step_x, l.meta_y, 11, d::Anchor::start, t.rtl, rgb(0xffffff, 0.7)));
  // The percentage reads left to right in every language.
  out.shapes.push_back(text("8%", l.percent_x, l.meta_y, 11, l.percent_at_start ? d::Anchor::start : d::Anchor::end,
                            false, rgb(0x93c5fd, 0.88)));
  // A corner radius of half the height gives the track and its fill fully round ends.
  out.shapes.push_back(d::Rectangle{l.panel_l, l.track_y, l.panel_w, l.track_h, l.track_h / 2, solid(rgb(0xffffff, 0.075))});
  out.shapes.push_back(d::Rectangle{l.fill_x, l.track_y, l.fill_w, l.track_h, l.track_h / 2,
                                    linear(0, 0, 1, 0, {{0, rgb(0x22d3ee)}, {0.55, rgb(0x60a5fa)}, {1, rgb(0x8b5cf6)}})});
  for (double x : l.dot_x) out.shapes.push_back(d::Circle{x, l.dots_y, l.dot_r, solid(rgb(0x93c5fd, 0.55))});
  out.shapes.push_back(text(t.preparing, l.cx, l.status_y, 13, d::Anchor::middle, t.rtl, rgb(0xffffff, 0.78)));
  return out;
}

}  // namespace kv
