// The question before the main window closes while other tills depend on
// this one: its texts per language, the script that shows it, the answers.
#include <gtest/gtest.h>

#include "shell/close_question.h"

namespace kv {
namespace {

struct LanguageCase {
  const char* language;
  const char* title;
  const char* close;
  bool rtl;
};
void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.language; }

class CloseQuestionLanguage : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(CloseQuestionLanguage, TextsInThePagesLanguageAndTheScriptCarriesThem) {
  const auto& c = GetParam();
  const CloseQuestionTexts t = close_question_texts(c.language);
  EXPECT_EQ(t.title, c.title);
  EXPECT_EQ(t.close, c.close);
  EXPECT_EQ(t.right_to_left, c.rtl);
  EXPECT_FALSE(t.body.empty());
  EXPECT_FALSE(t.cancel.empty());
  const std::string script = close_question_script(c.language, "0123abcd");
  // The texts travel as one JSON value (no text becomes markup or code).
  EXPECT_NE(script.find("\"title\":\"" + std::string(c.title) + "\""), std::string::npos) << script;
  EXPECT_NE(script.find("\"token\":\"0123abcd\""), std::string::npos);
  EXPECT_NE(script.find("\"channel\":\"kv_close\""), std::string::npos);
  EXPECT_EQ(script.find("innerHTML"), std::string::npos);
  // Asked, once shown, with its own title.
  const CloseAnswer asked = parse_close_answer("asked:" + std::string(c.title));
  EXPECT_EQ(asked.kind, CloseAnswerKind::asked);
  EXPECT_EQ(asked.text, c.title);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, CloseQuestionLanguage,
    ::testing::Values(LanguageCase{"en", "Close Kestavion?", "Close", false},
                      LanguageCase{"fr", "Fermer Kestavion ?", "Fermer", false},
                      // "إغلاق Kestavion؟"
                      LanguageCase{"ar", "\xD8\xA5\xD8\xBA\xD9\x84\xD8\xA7\xD9\x82 Kestavion\xD8\x9F",
                                   "\xD8\xA5\xD8\xBA\xD9\x84\xD8\xA7\xD9\x82", true}),
    [](const auto& p) { return std::string(p.param.language); });

TEST(CloseQuestion, AnyOtherLanguageAsksInArabicLikeTheSplashPage) {
  EXPECT_EQ(close_question_texts("de").title, close_question_texts("ar").title);
}

TEST(CloseQuestion, AnswersAndWhatIsNotOne) {
  EXPECT_EQ(parse_close_answer("cancel").kind, CloseAnswerKind::cancel);
  const CloseAnswer close = parse_close_answer("close:0123abcd");
  EXPECT_EQ(close.kind, CloseAnswerKind::close);
  EXPECT_EQ(close.text, "0123abcd");
  EXPECT_EQ(parse_close_answer("close:").kind, CloseAnswerKind::unknown);
  EXPECT_EQ(parse_close_answer("quit").kind, CloseAnswerKind::unknown);
  // A page's own title is not repeated in the log.
  const CloseAnswer other = parse_close_answer("asked:\nforged log line");
  EXPECT_EQ(other.kind, CloseAnswerKind::asked);
  EXPECT_TRUE(other.text.empty());
}

}  // namespace
}  // namespace kv
