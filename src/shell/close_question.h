// The question the main window asks before it closes while other tills
// reach this one over the network (LAN exposure on): closing stops the
// services they use. The question is drawn over the application's page by
// a script of the program's own, in the page's language; its answer comes
// back on the kv_close channel with a one-time word, so that only a
// question the program put up can close the window.
#pragma once

#include <string>
#include <string_view>

namespace kv {

inline constexpr std::string_view kCloseChannel = "kv_close";

struct CloseQuestionTexts {
  std::string_view title;
  std::string_view body;
  std::string_view close;
  std::string_view cancel;
  bool right_to_left = false;
};
// "ar", "fr" or "en" (anything else: "ar", as the splash page's language).
CloseQuestionTexts close_question_texts(std::string_view language);

// The script that shows the question (once: a second close while it shows
// only focuses it). It posts "asked:<title>" when shown, "close:<token>" for Close
// and "cancel" for Cancel or Escape; the focus starts on Cancel.
std::string close_question_script(std::string_view language, std::string_view token);

enum class CloseAnswerKind { asked, close, cancel, unknown };
struct CloseAnswer {
  CloseAnswerKind kind = CloseAnswerKind::unknown;
  std::string text;  // close: the word; asked: the title when it is one of ours
};
CloseAnswer parse_close_answer(std::string_view text);

}  // namespace kv
