#include "shell/splash_placeholder.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace kv
