#include "shell/splash_placeholder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "shell/splash_page.h"

namespace kv {
namespace {

std::string page() { return std::string(splash_page_bytes()); }

// The drawn splash says what the page says: its texts are the page's own,
// word for word, in each language.
class SplashTextsTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SplashTextsTest, AreThePagesOwnTexts) {
  const SplashTexts t = splash_texts(GetParam());
  const std::string p = page();
  const auto block = p.find(std::string("\n    ") + GetParam() + ": {");
  ASSERT_NE(block, std::string::npos);
  const auto next = p.find("\n    }", block);
  const std::string strings = p.substr(block, next - block);
  EXPECT_NE(strings.find("tag: '" + std::string(t.tag) + "'"), std::string::npos) << t.tag;
  EXPECT_NE(strings.find("preparing: '" + std::string(t.preparing) + "'"), std::string::npos) << t.preparing;
  EXPECT_EQ(t.rtl, strings.find("dir: 'rtl'") != std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Languages, SplashTextsTest, ::testing::Values("ar", "fr", "en"));

TEST(SplashTexts, AnyOtherLanguageIsArabicAsOnThePage) {
  EXPECT_EQ(splash_texts("de").tag, splash_texts("ar").tag);
  EXPECT_EQ(splash_texts("").preparing, splash_texts("ar").preparing);
}

TEST(SplashWordmark, IsThePagesLogo) {
  const std::string_view mark = splash_wordmark_svg(splash_page_bytes());
  ASSERT_TRUE(mark.starts_with("<svg viewBox=\"0 0 1000 300\""));
  EXPECT_TRUE(mark.ends_with("</svg>"));
  EXPECT_NE(mark.find(">Kestavion</text>"), std::string_view::npos);
  EXPECT_TRUE(splash_wordmark_svg("<p>no logo</p>").empty());
  EXPECT_TRUE(splash_wordmark_svg("<svg viewBox=\"0 0 1 1\">cut short").empty());
}

struct Layout {
  const char* language;
  int width;
  int height;
  const char* logo_box;     // where the wordmark goes: x, y, width, height
  const char* step_at;      // the step text begins at the panel's start edge
};
void PrintTo(const Layout& c, std::ostream* os) { *os << c.language << "_" << c.width << "x" << c.height; }

class SplashPlaceholderTest : public ::testing::TestWithParam<Layout> {};

// Laid out as the page: the logo min(430px, 72vw) wide, centred; the step
// text at the start edge of the panel (the right one in Arabic).
TEST_P(SplashPlaceholderTest, IsLaidOutAsThePage) {
  const Layout& l = GetParam();
  const std::string svg =
      splash_placeholder_svg(l.language, l.width, l.height, splash_wordmark_svg(splash_page_bytes()));
  ASSERT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(l.width) +
                              ".0\" height=\"" + std::to_string(l.height) + ".0\""));
  EXPECT_NE(svg.find(l.logo_box), std::string::npos) << svg;
  const auto step = svg.find(l.step_at);
  ASSERT_NE(step, std::string::npos) << svg;
  EXPECT_EQ(svg.find("text-anchor=\"start\"", step), svg.find("text-anchor", step));
  const SplashTexts t = splash_texts(l.language);
  EXPECT_NE(svg.find(">" + std::string(t.tag) + "</text>"), std::string::npos);
  EXPECT_NE(svg.find(">" + std::string(t.preparing) + "</text>"), std::string::npos);
  EXPECT_NE(svg.find("#0b1228"), std::string::npos);  // the page's background
  // The logo's shadow is left out: it would cost more than the rest.
  EXPECT_NE(svg.find(">Kestavion</text>"), std::string::npos);
  EXPECT_EQ(svg.find(" filter=\""), std::string::npos);
  EXPECT_TRUE(svg.ends_with("</svg>\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SplashPlaceholderTest,
    ::testing::Values(
        // 1366 x 768: the logo at its 430 px; the column 129 + 162 px high, centred.
        Layout{"en", 1366, 768, "<svg x=\"468.0\" y=\"238.5\" width=\"430.0\" height=\"129.0\"", "<text x=\"493.0\""},
        // 500 px wide: 72vw = 360 px.
        Layout{"ar", 500, 400, "<svg x=\"70.0\" y=\"65.0\" width=\"360.0\" height=\"108.0\"", "<text x=\"425.0\""},
        Layout{"fr", 1280, 800, "<svg x=\"425.0\" y=\"254.5\" width=\"430.0\" height=\"129.0\"", "<text x=\"450.0\""}));

TEST(SplashPlaceholder, ASizeOfNothingStillDrawsAndNoWordmarkIsNone) {
  const std::string svg = splash_placeholder_svg("en", 0, -5, "");
  EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1.0\" height=\"1.0\""));
  EXPECT_EQ(svg.find("<svg x="), std::string::npos);  // no wordmark given: none drawn
}

namespace d = platform::drawing;

// The drawing's parts, found by what they are.
struct DrawnParts {
  std::vector<d::Rectangle> bars;  // 7 px high: the track, then its fill
  std::vector<d::Text> texts;
  std::vector<d::Circle> circles;
  std::vector<d::Curve> curves;
};

DrawnParts parts_of(const d::Drawing& drawing) {
  DrawnParts p;
  for (const auto& shape : drawing.shapes) {
    if (const auto* r = std::get_if<d::Rectangle>(&shape); r && r->height == 7) p.bars.push_back(*r);
    if (const auto* t = std::get_if<d::Text>(&shape)) p.texts.push_back(*t);
    if (const auto* c = std::get_if<d::Circle>(&shape)) p.circles.push_back(*c);
    if (const auto* c = std::get_if<d::Curve>(&shape)) p.curves.push_back(*c);
  }
  return p;
}

const d::Text* text_of(const DrawnParts& p, std::string_view utf8, d::Anchor anchor) {
  for (const auto& t : p.texts) {
    if (t.utf8 == utf8 && t.anchor == anchor) return &t;
  }
  return nullptr;
}

class SplashDrawingDirection : public ::testing::TestWithParam<const char*> {};

// The step line reads in the page's direction: the step text from the
// panel's start edge (the right one in Arabic), the percentage and the
// track's fill at the other one; in Arabic the whole row is mirrored.
TEST_P(SplashDrawingDirection, TheStepRowFollowsThePagesDirection) {
  const SplashTexts t = splash_texts(GetParam());
  const DrawnParts p = parts_of(splash_drawing(GetParam(), 1366, 768));
  ASSERT_EQ(p.bars.size(), 2u);
  const d::Rectangle& track = p.bars[0];
  const d::Rectangle& fill = p.bars[1];
  const double left = track.x;
  const double right = track.x + track.width;
  EXPECT_NEAR(fill.width, track.width * 0.08, 0.01);
  EXPECT_NEAR(t.rtl ? fill.x + fill.width : fill.x, t.rtl ? right : left, 0.01);

  const d::Text* step = text_of(p, t.preparing, d::Anchor::start);
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->rtl, t.rtl);
  EXPECT_NEAR(step->x, t.rtl ? right : left, 0.01);
  // "8%" reads left to right everywhere, inside the track's span.
  const d::Text* percent = text_of(p, "8%", t.rtl ? d::Anchor::start : d::Anchor::end);
  ASSERT_NE(percent, nullptr);
  EXPECT_FALSE(percent->rtl);
  EXPECT_NEAR(percent->x, t.rtl ? left : right, 0.01);
  EXPECT_NEAR(percent->y, step->y, 0.01);
  // The centred lines keep the page's direction too.
  const d::Text* tag = text_of(p, t.tag, d::Anchor::middle);
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->rtl, t.rtl);
  EXPECT_NEAR(tag->x, 683, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Languages, SplashDrawingDirection, ::testing::Values("ar", "fr", "en"));

class SplashDrawingFits : public ::testing::TestWithParam<std::pair<int, int>> {};

// Every shape stays inside the window down to small windows: the logo and
// the panel shrink with the width, the column is centred.
TEST_P(SplashDrawingFits, EveryShapeStaysInsideTheWindow) {
  const auto [w, h] = GetParam();
  const d::Drawing drawing = splash_drawing("ar", w, h);
  EXPECT_EQ(drawing.width, w);
  EXPECT_EQ(drawing.height, h);
  auto inside = [&](double x0, double y0, double x1, double y1) {
    return x0 >= 0 && y0 >= 0 && x1 <= w && y1 <= h;
  };
  for (const auto& shape : drawing.shapes) {
    if (const auto* r = std::get_if<d::Rectangle>(&shape)) {
      EXPECT_TRUE(inside(r->x, r->y, r->x + r->width, r->y + r->height)) << r->x << "," << r->y;
    } else if (const auto* c = std::get_if<d::Circle>(&shape)) {
      EXPECT_TRUE(inside(c->cx - c->r, c->cy - c->r, c->cx + c->r, c->cy + c->r)) << c->cx << "," << c->cy;
    } else if (const auto* v = std::get_if<d::Curve>(&shape)) {
      EXPECT_TRUE(inside(std::min(v->x0, v->x1), v->y0 - v->stroke_width, std::max(v->x0, v->x1),
                         std::max(v->c1y, v->c2y) + v->stroke_width));
    } else if (const auto* t = std::get_if<d::Text>(&shape)) {
      // Its line: from a cap height above the baseline to a descent below.
      EXPECT_TRUE(inside(t->x, t->y - t->size, t->x, t->y + t->size / 3)) << t->utf8;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SplashDrawingFits,
                         ::testing::Values(std::pair{1366, 768}, std::pair{1024, 600}, std::pair{640, 480},
                                           std::pair{360, 320}, std::pair{280, 300}));

// The wordmark is the page's own: its curve and dot where the page's SVG
// draws them in its 1000 x 300 box, the name at the page's size, scaled to
// the logo box (430 px wide here).
TEST(SplashDrawing, TheWordmarkIsThePagesInItsBox) {
  const std::string mark(splash_wordmark_svg(splash_page_bytes()));
  double m[8] = {};
  const auto path = mark.find("d=\"M");
  ASSERT_NE(path, std::string::npos);
  ASSERT_EQ(std::sscanf(mark.c_str() + path, "d=\"M%lf %lf C %lf %lf, %lf %lf, %lf %lf", &m[0], &m[1], &m[2], &m[3],
                        &m[4], &m[5], &m[6], &m[7]),
            8);
  double dot[3] = {};
  const auto circle = mark.find("<circle ");
  ASSERT_NE(circle, std::string::npos);
  ASSERT_EQ(std::sscanf(mark.c_str() + circle, "<circle cx=\"%lf\" cy=\"%lf\" r=\"%lf\"", &dot[0], &dot[1], &dot[2]), 3);
  double size = 0;
  ASSERT_EQ(std::sscanf(mark.c_str() + mark.find("font-size=\""), "font-size=\"%lf\"", &size), 1);

  const SplashLayout l = splash_layout(1366, 768, false);
  const double k = l.logo_w / 1000;
  ASSERT_DOUBLE_EQ(l.logo_w, 430);
  const DrawnParts p = parts_of(splash_drawing("en", 1366, 768));
  ASSERT_EQ(p.curves.size(), 1u);
  const d::Curve& c = p.curves[0];
  const double got[8] = {c.x0, c.y0, c.c1x, c.c1y, c.c2x, c.c2y, c.x1, c.y1};
  for (int i = 0; i < 8; ++i) {
    const double origin = i % 2 == 0 ? l.logo_x : l.logo_y;
    EXPECT_NEAR((got[i] - origin) / k, m[i], 1e-9) << i;
  }
  // The dot: the one circle not among the five progress dots.
  const auto mark_dot = std::find_if(p.circles.begin(), p.circles.end(), [&](const d::Circle& k2) { return k2.cy < l.tag_y; });
  ASSERT_NE(mark_dot, p.circles.end());
  EXPECT_NEAR((mark_dot->cx - l.logo_x) / k, dot[0], 1e-9);
  EXPECT_NEAR((mark_dot->cy - l.logo_y) / k, dot[1], 1e-9);
  EXPECT_NEAR(mark_dot->r / k, dot[2], 1e-9);
  const d::Text* name = text_of(p, "Kestavion", d::Anchor::middle);
  ASSERT_NE(name, nullptr);
  EXPECT_NEAR(name->size / k, size, 1e-9);
  EXPECT_EQ(name->fill.kind, d::PaintKind::linear);
}

}  // namespace
}  // namespace kv
