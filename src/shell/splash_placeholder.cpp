/*
 * Builds the native splash as one SVG string. The vertical positions are worked out first, from
 * the logo downwards, and the elements are then appended in paint order, because SVG draws later
 * elements over earlier ones. The wordmark is expected in the form splash_wordmark_svg returns,
 * and loses its filters on the way in. The language picks the texts and the reading direction,
 * which decides the panel edge where the step text and the bar begin. No state is kept between
 * calls.
 */
#include "shell/splash_placeholder.h"

#include <algorithm>
#include <cstdio>

namespace kv {

namespace {

// Works byte by byte: the four characters replaced are ASCII, so the bytes of a multi-byte UTF-8
// character pass through unchanged.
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

// One decimal place keeps the document short: 30.44 becomes 30.4.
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
  const std::string key = " filter=\"";
  // After an erase the search resumes at the same offset, where the following text has moved up,
  // so adjacent attributes are found too.
  for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at)) {
    const auto end = out.find('"', at + key.size());
    // An attribute without a closing quote is left as it is, and the search ends.
    if (end == std::string::npos) break;
    // Removes the leading space, the name, the value and the closing quote, so the neighbouring
    // attributes stay separated by their own spaces.
    out.erase(at, end + 1 - at);
  }
  return out;
}

}  // namespace

SplashTexts splash_texts(std::string_view language) {
  if (language == "en") return SplashTexts{"Professional Point of Sale", "Preparing the workspace...", false};
  if (language == "fr")
    return SplashTexts{"Point de Vente Professionnel", "Pr\u00e9paration de l\u2019environnement...", false};
  return SplashTexts{"\u0646\u0642\u0637\u0629 \u0627\u0644\u0628\u064a\u0639 \u0627\u0644\u0627\u062d\u062a\u0631\u0627\u0641\u064a\u0629",
                     "\u0646\u062d\u0636\u0651\u0631 \u0628\u064a\u0626\u0629 \u0627\u0644\u062a\u0634\u063a\u064a\u0644...", true};
}

std::string_view splash_wordmark_svg(std::string_view page) {
  const auto begin = page.find("<svg");
  if (begin == std::string_view::npos) return {};
  const auto end = page.find("</svg>", begin);
  if (end == std::string_view::npos) return {};
  // The 6 is the length of the closing tag, which is kept. The element ends at the first closing
  // tag found, so the wordmark must not contain a nested svg element.
  return page.substr(begin, end + 6 - begin);
}

std::string splash_placeholder_svg(std::string_view language, int width, int height, std::string_view wordmark) {
  // Clamping to 1 keeps a zero or negative window size out of the width, height and viewBox.
  const double w = std::max(1, width);
  const double h = std::max(1, height);
  const SplashTexts t = splash_texts(language);
  // The page's column: logo min(430px, 72vw) at 1000:300, the tagline 2px
  // under it, the panel min(380px, 70vw) 34px under that (step line, 7px
  // track, dots, status line, an empty secondary line), centred.
  const double logo_w = std::min(430.0, 0.72 * w);
  const double logo_h = logo_w * 0.3;
  const double panel_w = std::min(380.0, 0.70 * w);
  // The fixed parts add up to 162. With a 430 wide logo the column is 129 + 162 = 291 high, so in
  // a window 600 high it starts at 154.5. In a window lower than the column, top is negative and
  // both ends are cut equally.
  const double column_h = logo_h + 2 + 17 + 34 + 15 + 8 + 7 + 16 + 6 + 16 + 18 + 6 + 17;
  const double top = (h - column_h) / 2;
  const double cx = w / 2;
  const double tag_y = top + logo_h + 2 + 13;
  const double meta_y = tag_y + 4 + 34 + 11;
  const double track_y = meta_y + 4 + 8;
  const double dots_y = track_y + 7 + 16 + 3;
  const double status_y = dots_y + 3 + 16 + 13;
  const double panel_l = cx - panel_w / 2;
  const double panel_r = cx + panel_w / 2;
  // Must agree with the 8% label written below.
  const double fill_w = panel_w * 0.08;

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
  s += "<rect width=\"100%\" height=\"100%\" fill=\"url(#kvBg)\"/>\n"
       "<rect width=\"100%\" height=\"100%\" fill=\"url(#kvViolet)\"/>\n"
       "<rect width=\"100%\" height=\"100%\" fill=\"url(#kvTeal)\"/>\n";
  if (!wordmark.empty()) {
    // The page's own SVG, placed as its logo box.
    s += "<svg x=\"" + num(cx - logo_w / 2) + "\" y=\"" + num(top) + "\" width=\"" + num(logo_w) + "\" height=\"" +
         num(logo_h) + "\"";
    // Drops the wordmark's own opening "<svg", four characters, since the tag was just opened with
    // the position and size; the remaining attributes and content follow. A non-empty wordmark
    // must therefore begin with exactly those characters.
    s += without_filters(wordmark.substr(4));
    s += "\n";
  }
  s += "<text x=\"" + num(cx) + "\" y=\"" + num(tag_y) + "\" text-anchor=\"middle\" " + font +
       " font-size=\"13\" font-weight=\"600\" fill=\"#ffffff\" fill-opacity=\"0.62\"" + dir + ">" + escape_xml(t.tag) + "</text>\n";
  // The step text at the start edge (its start, in its direction), the
  // percentage (left to right) at the other one.
  const std::string start_x = num(t.rtl ? panel_r : panel_l);
  // For right-to-left text the two edges swap. The percentage carries no direction attribute, so
  // at the left edge it needs the anchor "start" to grow inwards, and at the right edge "end".
  const std::string end_x = num(t.rtl ? panel_l : panel_r);
  s += "<text x=\"" + start_x + "\" y=\"" + num(meta_y) + "\" text-anchor=\"start\" " + font +
       " font-size=\"11\" font-weight=\"700\" fill=\"#ffffff\" fill-opacity=\"0.7\"" + dir + ">" + escape_xml(t.preparing) +
       "</text>\n";
  s += "<text x=\"" + end_x + "\" y=\"" + num(meta_y) + "\" text-anchor=\"" + (t.rtl ? "start" : "end") + "\" " + font +
       " font-size=\"11\" font-weight=\"700\" fill=\"rgb(147,197,253)\" fill-opacity=\"0.88\">8%</text>\n";
  s += "<rect x=\"" + num(panel_l) + "\" y=\"" + num(track_y) + "\" width=\"" + num(panel_w) +
       "\" height=\"7\" rx=\"3.5\" fill=\"#ffffff\" fill-opacity=\"0.075\"/>\n";
  // In right-to-left layout the bar fills from the right, so its left side is the panel's right
  // edge less the filled width.
  s += "<rect x=\"" + num(t.rtl ? panel_r - fill_w : panel_l) + "\" y=\"" + num(track_y) + "\" width=\"" + num(fill_w) +
       "\" height=\"7\" rx=\"3.5\" fill=\"url(#kvFillBar)\"/>\n";
  for (int i = 0; i < 5; ++i) {
    // Centres lie at -26, -13, 0, 13 and 26 from the middle.
    s += "<circle cx=\"" + num(cx + (i - 2) * 13.0) + "\" cy=\"" + num(dots_y) +
         "\" r=\"3\" fill=\"rgb(147,197,253)\" fill-opacity=\"0.55\"/>\n";
  }
  s += "<text x=\"" + num(cx) + "\" y=\"" + num(status_y) + "\" text-anchor=\"middle\" " + font +
       " font-size=\"13\" font-weight=\"700\" fill=\"#ffffff\" fill-opacity=\"0.78\"" + dir + ">" + escape_xml(t.preparing) +
       "</text>\n";
  s += "</svg>\n";
  return s;
}

}  // namespace kv
