/*
 * Checks the fixed texts and the yes-or-no decisions of the shell: product identity, which asset
 * paths are answered and under which policy, which window and page may call in, which links may be
 * opened, and how one JSON string is read and written. The tests pass literal input and compare
 * the result; they share no state and can run in any order. The larger rule sets are tables, where
 * a case struct, a fixture and a single test body are run once for each row.
 */
#include "shell/app_config.h"
#include "shell/navigation.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/version.h"
#include "supervision/startup_sequence.h"

namespace kv {
namespace {

// The expected values are written out as literals, so a change of name or version fails here until
// it is made in both places.
TEST(AppIdentity, NamesTheProduct) {
  EXPECT_EQ(kProductName, "Kestavion Server");
  EXPECT_EQ(std::string(kProductVersion), "1.1.0");
  EXPECT_TRUE(kApplicationId.ends_with(".server"));
  EXPECT_EQ(kPackageName, "kestavion-server");
  EXPECT_EQ(kPackageDescription, "Kestavion Desktop Server");
  // The answers are JSON text, which is why the quotes belong to the expected value. A name that
  // is not a known query gives no value at all, not an empty string.
  EXPECT_EQ(app_query_json("name"), "\"Kestavion Server\"");
  EXPECT_EQ(app_query_json("version"), "\"1.1.0\"");
  EXPECT_EQ(app_query_json("identifier"), "\"com.kestavion.server\"");
  EXPECT_EQ(app_query_json("set_name"), std::nullopt);
}

TEST(AssetPolicy, IsTheExactOneLinePolicy) {
  // Size and line breaks are checked apart from the text so that a failure says at once what kind
  // of change it was. A line break must not occur because the policy is sent as a header value.
  EXPECT_EQ(kAssetContentSecurityPolicy.size(), 435u);
  EXPECT_EQ(kAssetContentSecurityPolicy.find('\n'), std::string_view::npos);
  // The pieces are joined into one literal, so the space at the end of a piece is what separates
  // two entries.
  EXPECT_EQ(std::string(kAssetContentSecurityPolicy),
            "default-src 'self' http://127.0.0.1:* http://localhost:*; script-src 'self' 'unsafe-inline' "
            "'unsafe-eval' http://127.0.0.1:* http://localhost:*; style-src 'self' 'unsafe-inline' "
            "http://127.0.0.1:* http://localhost:*; img-src 'self' data: blob: http://127.0.0.1:* "
            "http://localhost:*; font-src 'self' data: http://127.0.0.1:* http://localhost:*; connect-src "
            "'self' http://127.0.0.1:* http://localhost:* ws://127.0.0.1:* ws://localhost:*;");
}

TEST(AssetResponse, ServesTheIndexWithThePolicyAndNothingElse) {
  // The bare root is answered exactly like the index page, with the same policy.
  for (const char* path : {"/index.html", "/"}) {
    const AssetResponse r = asset_response(path, "<p>index</p>");
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.mime_type, "text/html");
    EXPECT_EQ(r.body, "<p>index</p>");
    // This must stop the test: reading headers[0] of an empty list would be undefined.
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].first, "Content-Security-Policy");
    EXPECT_EQ(r.headers[0].second, std::string(kAssetContentSecurityPolicy));
  }
  // Paths are compared as they stand, without resolving dots or folding case. "/index.html/.." is
  // therefore unknown and does not lead back to a served page.
  for (const char* path : {"/other.html", "/index.html/..", "/../index.html", "/INDEX.HTML"}) {
    EXPECT_EQ(asset_response(path, "x").status, 404) << path;
  }
}

// The splash page comes from the program, under the same policy; without
// its bytes the address is unknown, like any other.
TEST(AssetResponse, ServesTheSplashPageFromTheProgram) {
  // The third argument carries the bytes of the splash page. Leaving it out, as in the later call
  // for the same path, turns the answer into 404.
  const AssetResponse r = asset_response("/splash.html", "<p>index</p>", "<p>splash</p>");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>splash</p>");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].second, std::string(kAssetContentSecurityPolicy));
  EXPECT_EQ(asset_response("/splash.html", "<p>index</p>").status, 404);
  EXPECT_EQ(asset_response("/SPLASH.html", "i", "s").status, 404);
  EXPECT_EQ(splash_asset_url("fr"), "kestavion://localhost/splash.html?lang=fr");
  // The address built for the splash window must also pass the navigation rule, or the window
  // could not load it. The view points into a temporary string, which lives until the whole
  // expression ends.
  EXPECT_TRUE(allow_navigation(std::string_view(splash_asset_url("ar"))));
  // The waiting time is added to the query only when one is given.
  EXPECT_EQ(splash_asset_url("en", 3000u), "kestavion://localhost/splash.html?lang=en&still_working_ms=3000");
}

// Up to seven digits are taken: 9999999 passes and 10000000, with eight, does not. Signs, spaces,
// exponents, units and zero give no value.
TEST(SplashStillWorking, OnlyAPositiveWholeNumberOfMillisecondsIsTaken) {
  EXPECT_EQ(splash_still_working_ms("3000"), 3000u);
  EXPECT_EQ(splash_still_working_ms("9999999"), 9999999u);
  for (const char* bad : {"", "0", "-5", "3e3", "12ms", " 300", "10000000"})
    EXPECT_EQ(splash_still_working_ms(std::string(bad)), std::nullopt) << bad;
  EXPECT_EQ(splash_still_working_ms(std::nullopt), std::nullopt);
}

// The splash channel answers the embedded splash page in the splash window
// only: not the main window, not a page from elsewhere shown in the splash.
TEST(SplashChannel, OnlyTheEmbeddedPageOfTheSplashWindow) {
  // This check takes the origin of the calling page, without a path, whereas page_may_use_shell
  // takes a whole address in the table below. Label and origin must both match. "null" is the
  // origin browsers report for a page that has none of its own.
  EXPECT_TRUE(splash_page_may_call("splash", "kestavion://localhost"));
  EXPECT_FALSE(splash_page_may_call("main", "kestavion://localhost"));
  EXPECT_FALSE(splash_page_may_call("splash", "http://127.0.0.1:8080"));
  EXPECT_FALSE(splash_page_may_call("splash", "file:///srv/kv/tmp/splash.html"));
  EXPECT_FALSE(splash_page_may_call("splash", "null"));
  // The two permissions are separate: the splash page may use its own channel, but that gives it
  // no access to the shell.
  EXPECT_FALSE(page_may_use_shell("splash", "kestavion://localhost"));
}

struct PageCase {
  // Also becomes the end of the test's name, so within a table it must be unique and use only
  // letters, digits and underscores.
  const char* name;
  const char* label;
  const char* page_url;
  bool allowed;
};
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

class ShellCapability : public ::testing::TestWithParam<PageCase> {};

// Window and address must both be right. The embedded address is refused in the splash and preview
// windows, and in the main window the local web pages, files, data addresses and an empty address
// are refused. In asset_host_over_http the host looks familiar, but the scheme is http.
TEST_P(ShellCapability, OnlyEmbeddedPagesOfTheMainWindow) {
  EXPECT_EQ(page_may_use_shell(GetParam().label, GetParam().page_url), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShellCapability,
    ::testing::Values(PageCase{"embedded_page_in_main", "main", "kestavion://localhost/index.html", true},
                      PageCase{"embedded_page_in_splash", "splash", "kestavion://localhost/index.html", false},
                      PageCase{"splash_file_in_splash", "splash", "file:///opt/k/tmp/splash.html?lang=ar", false},
                      PageCase{"php_page_in_main", "main", "http://127.0.0.1:8123/", false},
                      PageCase{"localhost_page_in_main", "main", "http://localhost:8123/", false},
                      PageCase{"asset_host_over_http", "main", "http://kestavion.localhost/index.html", false},
                      PageCase{"file_in_main", "main", "file:///opt/k/tmp/splash.html", false},
                      PageCase{"data_in_main", "main", "data:text/html,x", false},
                      PageCase{"other_window", "preview", "kestavion://localhost/index.html", false},
                      PageCase{"no_page_yet", "main", "", false}),
    [](const auto& p) { return std::string(p.param.name); });

struct OpenCase {
  const char* name;
  std::string target;
  bool allowed;
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenScope : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenScope, AcceptsOnlyMailPhoneAndWebLinks) {
  EXPECT_EQ(open_target_allowed(GetParam().target), GetParam().allowed) << GetParam().target;
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpenScope,
    ::testing::Values(OpenCase{"https_host", "https://example.com/help", true},
                      OpenCase{"http_host", "http://kestavion.example/", true},
                      OpenCase{"mailto", "mailto:support@example.com", true},
                      OpenCase{"tel", "tel:0123456", true},
                      OpenCase{"two_word_chars", "https://ab", true},
                      OpenCase{"word_then_other", "https://a/", true},
                      OpenCase{"underscore_first", "https://_x", true},
                      OpenCase{"file_path", "/etc/passwd", false},
                      OpenCase{"file_url", "file:///etc/passwd", false},
                      OpenCase{"one_char_only", "https://a", false},
                      OpenCase{"nothing_after_scheme", "https://", false},
                      OpenCase{"non_word_first", "https:///etc/passwd", false},
                      OpenCase{"dash_first", "tel:-1", false},
                      OpenCase{"line_break_second", "https://a\nb", false},
                      OpenCase{"uppercase_scheme", "HTTPS://example.com", false},
                      OpenCase{"javascript", "javascript:alert(1)", false},
                      OpenCase{"sms", "sms:0123", false},
                      OpenCase{"ftp", "ftp://example.com", false},
                      OpenCase{"prefix_inside", "x-https://example.com", false}),
    [](const auto& p) { return std::string(p.param.name); });

struct JsonCase {
  const char* name;
  std::string json;
  // No value means the text was refused, which differs from an empty string that was read
  // properly.
  std::optional<std::string> value;
};
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

class JsonString : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonString, ReadsOneStringValue) { EXPECT_EQ(json_string_value(GetParam().json), GetParam().value); }

INSTANTIATE_TEST_SUITE_P(
    Table, JsonString,
    ::testing::Values(JsonCase{"plain", "\"title\"", "title"}, JsonCase{"spaces_around", " \"a\"\n", "a"},
                      JsonCase{"escapes", R"("a\"b\\c\/d\n\t")", "a\"b\\c/d\n\t"},
                      JsonCase{"unicode_escape", R"("\u0041\u00e9")", "A\xc3\xa9"},
                      JsonCase{"surrogate_pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
                      JsonCase{"lone_surrogate", R"("\ud83dx")", std::nullopt},
                      JsonCase{"empty_string", "\"\"", ""}, JsonCase{"number", "42", std::nullopt},
                      JsonCase{"null", "null", std::nullopt}, JsonCase{"object", "{\"a\":1}", std::nullopt},
                      JsonCase{"unterminated", "\"abc", std::nullopt},
                      JsonCase{"escaped_last_quote", R"("ab\")", std::nullopt},
                      JsonCase{"bad_escape", R"("\x41")", std::nullopt},
                      JsonCase{"raw_control", "\"a\x01\"", std::nullopt},
                      JsonCase{"two_strings", "\"a\" \"b\"", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

// Quoting has to escape the line break and the 0x01 byte, since the reader refuses raw control
// characters. The last sample is UTF-8 outside ASCII and must come back byte for byte.
TEST(JsonQuote, RoundTripsThroughTheReader) {
  for (std::string s : {std::string("plain"), std::string("q\"b\\s"), std::string("line\nbreak\x01"),
                        std::string("\xd9\x83\xd8\xb3")}) {
    EXPECT_EQ(json_string_value(json_quote(s)), s);
  }
}

}  // namespace
}  // namespace kv
