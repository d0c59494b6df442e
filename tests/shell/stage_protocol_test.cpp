/*
 * Checks the JavaScript that carries start-up progress to the splash page. escape_for_page() turns
 * text into the body of a quoted literal, stage_script(), error_script() and ready_script() put
 * such a body into a guarded call, and the send functions hand the finished script to a sink. The
 * escape table covers quoting, control characters, script end tags and malformed UTF-8, since one
 * unescaped character could end the literal early and change what the page runs.
 */
#include "shell/stage_protocol.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace kv {
namespace {

struct EscapeCase {
  const char* name;
  std::string input;
  PageText kind;
  std::string expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints a failing case by its
// name instead of dumping the struct's bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapeForPage : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeForPage, GivesTheLiteralBody) {
  EXPECT_EQ(escape_for_page(GetParam().input, GetParam().kind), GetParam().expected);
}

// The control-character case passes the length 6 explicitly, because a plain C string would end at
// its zero byte. Malformed UTF-8 becomes U+FFFD: a sequence cut short after two bytes gives one,
// whereas an encoded surrogate gives one for each of its three bytes. Text of kind address keeps
// its double quotes, but apostrophes and backslashes are still escaped.
const EscapeCase kEscapeCases[] = {
    {"plain", "MariaDB failed to start", PageText::message, "MariaDB failed to start"},
    {"empty", "", PageText::message, ""},
    {"apostrophe", "can't bind", PageText::message, "can\\'t bind"},
    {"double_quote", R"(file "x")", PageText::message, R"(file \"x\")"},
    {"backslash", R"(C:\srv\php)", PageText::message, R"(C:\\srv\\php)"},
    // Backslashes are doubled first, so an existing escape is not merged with a new one.
    {"backslash_before_quote", R"(\')", PageText::message, R"(\\\')"},
    {"all_three", R"(it's "C:\x")", PageText::message, R"(it\'s \"C:\\x\")"},
    {"line_feed", "line 1\nline 2", PageText::message, "line 1\\nline 2"},
    {"carriage_return", "a\r\nb", PageText::message, "a\\r\\nb"},
    {"line_separator", "a\u2028b\u2029c", PageText::message, "a\\u2028b\\u2029c"},
    {"other_controls", std::string("a\tb\0c\x7f", 6), PageText::message, "a\\x09b\\x00c\\x7F"},
    {"script_end_tag", "</script><b>", PageText::message, "<\\/script><b>"},
    {"lone_slash", "a/b < c", PageText::message, "a/b < c"},
    {"arabic_and_french", "تعذّر — l’accès", PageText::message, "تعذّر — l’accès"},
    {"four_byte", "\xF0\x9F\x99\x82", PageText::message, "\xF0\x9F\x99\x82"},
    {"invalid_byte", "a\xFF" "b", PageText::message, "a\xEF\xBF\xBD" "b"},
    {"truncated_sequence", "a\xE2\x82", PageText::message, "a\xEF\xBF\xBD"},
    {"surrogate_encoded", "\xED\xA0\x80", PageText::message, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"overlong_slash", "\xC0\xAF", PageText::message, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"address_keeps_double_quote", R"(http://127.0.0.1:8080/?q="a'b")", PageText::address,
     R"(http://127.0.0.1:8080/?q="a\'b")"},
    {"address_backslash", R"(file:///C:\tmp)", PageText::address, R"(file:///C:\\tmp)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, EscapeForPage, ::testing::ValuesIn(kEscapeCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The script first tests that the function exists, so a page that has not defined it is left
// alone, and the try block swallows whatever the function throws.
TEST(StageProtocol, StageScriptWrapsTheCallSoItNeverThrows) {
  EXPECT_EQ(stage_script(stage::php_starting),
            "if(window.__kvStage){try{window.__kvStage('php_starting');}catch(_){}}");
  // A stage name is still kept inside its literal.
  EXPECT_EQ(stage_script("x');alert(1);('"),
            "if(window.__kvStage){try{window.__kvStage('x\\');alert(1);(\\'');}catch(_){}}");
}

TEST(StageProtocol, ErrorScriptEscapesTheMessage) {
  EXPECT_EQ(error_script(R"(can't open "C:\data")"),
            R"js(if(window.__kvError){window.__kvError('can\'t open \"C:\\data\"');})js");
  // An empty message still makes the call, with an empty literal.
  EXPECT_EQ(error_script(""), "if(window.__kvError){window.__kvError('');}");
}

// Without the page's own function the script opens the address itself, so a ready server is
// reached either way. The address appears in both branches and is escaped in each.
TEST(StageProtocol, ReadyScriptFallsBackToOpeningTheAddress) {
  EXPECT_EQ(ready_script("http://127.0.0.1:54021"),
            "if(window.__kvReady){window.__kvReady('http://127.0.0.1:54021');}"
            "else{location.replace('http://127.0.0.1:54021');}");
}

TEST(StageProtocol, SendersHandTheirScriptToTheSink) {
  // Each send function must hand over exactly one script, in call order, and the same text as the
  // matching script function gives.
  std::vector<std::string> seen;
  FunctionSplashSink sink([&](std::string script) { seen.push_back(std::move(script)); });
  send_stage(sink, stage::db_ready);
  send_error(sink, "Port \"3306\" isn't free");
  send_ready(sink, "http://127.0.0.1:8080");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "if(window.__kvStage){try{window.__kvStage('db_ready');}catch(_){}}");
  EXPECT_EQ(seen[1], "if(window.__kvError){window.__kvError('Port \\\"3306\\\" isn\\'t free');}");
  EXPECT_EQ(seen[2],
            "if(window.__kvReady){window.__kvReady('http://127.0.0.1:8080');}"
            "else{location.replace('http://127.0.0.1:8080');}");
}

}  // namespace
}  // namespace kv
