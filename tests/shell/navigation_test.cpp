#include "shell/navigation.h"

#include <gtest/gtest.h>

#include <string>

#include "shell/app_config.h"

namespace kv {
namespace {

struct NavCase {
  const char* name;
  const char* url;
  bool allowed;
};
void PrintTo(const NavCase& c, std::ostream* os) { *os << c.name; }

class AllowNavigation : public ::testing::TestWithParam<NavCase> {};

TEST_P(AllowNavigation, FollowsTheSchemeAndHostRule) {
  EXPECT_EQ(allow_navigation(std::string_view(GetParam().url)), GetParam().allowed) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AllowNavigation,
    ::testing::Values(
        NavCase{"app_address", "http://127.0.0.1:8123/", true},
        NavCase{"app_page_with_query", "http://127.0.0.1:8123/sales?id=4#top", true},
        NavCase{"https_localhost_8443", "https://localhost:8443/", true},
        NavCase{"websocket_loopback", "ws://127.0.0.1:9000/socket", true},
        NavCase{"uppercase_scheme_and_host", "HTTP://LOCALHOST/", true},
        NavCase{"localhost_no_port_no_path", "http://localhost", true},
        NavCase{"user_info_before_loopback", "http://user:pw@127.0.0.1:80/", true},
        NavCase{"file_url", "file:///home/pos/tmp/splash.html?lang=fr", true},
        NavCase{"uppercase_file", "FILE:///C:/Kestavion/tmp/splash.html", true},
        NavCase{"data_url", "data:text/html,<p>hi</p>", true},
        NavCase{"asset_scheme", "kestavion://localhost/index.html", true},
        NavCase{"asset_host_windows_form", "http://kestavion.localhost/index.html", true},
        NavCase{"lan_address", "http://192.168.1.20/", false},
        NavCase{"lan_address_https", "https://192.168.1.20:8443/", false},
        NavCase{"remote_site", "https://example.com/", false},
        NavCase{"loopback_as_subdomain", "http://127.0.0.1.evil.com/", false},
        NavCase{"localhost_as_subdomain", "http://localhost.evil.com/", false},
        NavCase{"localhost_as_user_info", "http://localhost@evil.com/", false},
        NavCase{"loopback_as_user_info_with_port", "http://127.0.0.1:80@evil.com:80/", false},
        NavCase{"backslash_ends_authority", "http://evil.com\\@localhost/", false},
        NavCase{"fragment_ends_authority", "http://evil.com#@localhost", false},
        NavCase{"query_ends_authority", "http://evil.com?@localhost", false},
        NavCase{"trailing_dot_host", "http://localhost./", false},
        NavCase{"percent_encoded_host", "http://%6cocalhost/", false},
        NavCase{"ipv6_loopback_not_named", "http://[::1]:8080/", false},
        NavCase{"invalid_port", "http://localhost:99999/", false},
        NavCase{"non_numeric_port", "http://localhost:80x/", false},
        NavCase{"empty_web_host", "http:///", false},
        NavCase{"javascript", "javascript:alert(1)", false},
        NavCase{"about_blank", "about:blank", false},
        NavCase{"blob_of_remote", "blob:https://example.com/0d6c", false},
        NavCase{"mailto", "mailto:someone@localhost", false},
        NavCase{"relative_reference", "/index.html", false},
        NavCase{"empty", "", false},
        NavCase{"tab_inside_host_is_dropped", "http://local\thost/", true},
        NavCase{"newline_splits_evil_host", "http://localhost\n.evil.com/", false}),
    [](const auto& p) { return std::string(p.param.name); });

// A window's filter follows where its application comes from: this till's
// own PHP keeps the loopback rule; a standby's main till is admitted by its
// exact origin alone.
struct OriginCase {
  const char* name;
  const char* application;
  const char* url;
  bool allowed;
};
void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }

class AllowNavigationFrom : public ::testing::TestWithParam<OriginCase> {};

TEST_P(AllowNavigationFrom, AdmitsTheApplicationsOriginAlone) {
  const auto& c = GetParam();
  EXPECT_EQ(allow_navigation(std::string_view(c.url), c.application), c.allowed) << c.application << " " << c.url;
}

constexpr const char* kMain = "http://192.168.1.20:8123/";

INSTANTIATE_TEST_SUITE_P(
    Table, AllowNavigationFrom,
    ::testing::Values(
        OriginCase{"own_php_keeps_the_loopback_rule", "http://127.0.0.1:8123/", "http://localhost:9000/x", true},
        OriginCase{"own_php_no_lan_address", "http://127.0.0.1:8123/", "http://192.168.1.20:8123/", false},
        OriginCase{"no_application_yet", "", "http://127.0.0.1:8123/", true},
        OriginCase{"no_application_yet_no_lan", "", "http://192.168.1.20:8123/", false},
        OriginCase{"the_main_tills_page", kMain, "http://192.168.1.20:8123/sales?id=4#top", true},
        OriginCase{"the_main_tills_host_upper_case", kMain, "HTTP://192.168.1.20:8123/", true},
        OriginCase{"the_main_on_its_default_port", "http://192.168.1.20/", "http://192.168.1.20:80/x", true},
        OriginCase{"the_main_on_another_port", kMain, "http://192.168.1.20:8124/", false},
        OriginCase{"the_main_without_its_port", kMain, "http://192.168.1.20/", false},
        OriginCase{"the_main_over_https", kMain, "https://192.168.1.20:8123/", false},
        OriginCase{"another_till", kMain, "http://192.168.1.21:8123/", false},
        OriginCase{"the_standbys_own_loopback", kMain, "http://127.0.0.1:8123/", false},
        OriginCase{"localhost", kMain, "http://localhost:8123/", false},
        OriginCase{"the_main_as_user_info", kMain, "http://192.168.1.20:8123@evil.com:8123/", false},
        OriginCase{"the_main_as_subdomain", kMain, "http://192.168.1.20.evil.com:8123/", false},
        OriginCase{"splash_file", kMain, "file:///home/pos/tmp/splash.html?lang=fr", true},
        OriginCase{"embedded_assets", kMain, "kestavion://localhost/splash.html", true},
        OriginCase{"embedded_assets_windows_form", kMain, "http://kestavion.localhost/index.html", true},
        OriginCase{"data_url", kMain, "data:text/html,<p>hi</p>", true},
        OriginCase{"javascript", kMain, "javascript:alert(1)", false},
        OriginCase{"not_a_url", kMain, "/sales", false}),
    [](const auto& p) { return std::string(p.param.name); });

struct SplashCase {
  const char* name;
  std::string path;
  const char* language;
  const char* url;
};
void PrintTo(const SplashCase& c, std::ostream* os) { *os << c.name; }

class SplashUrl : public ::testing::TestWithParam<SplashCase> {};

TEST_P(SplashUrl, IsAFileUrlNamingTheFileWithTheLanguage) {
  const auto& c = GetParam();
  const std::string url = splash_url_from_text(c.path, c.language);
  EXPECT_EQ(url, c.url);
  auto parsed = parse_url(url);
  // This has to stop the test, because the result is dereferenced on the next lines.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->scheme, "file");
  EXPECT_EQ(parsed->host, "");
  EXPECT_TRUE(allow_navigation(*parsed));
}

// Characters with a meaning in an address must be escaped, or the path would be cut short: "a#b"
// becomes "a%23b", "c?d" becomes "c%3Fd" and "100%" becomes "100%25". Only the "?" before lang
// stays plain. Backslashes turn into slashes, and a drive letter gets a slash in front, so both
// kinds of path give three slashes after "file:". Escaping works byte by byte, so a name that is
// not valid UTF-8 still yields an address: \xff becomes %FF.
INSTANTIATE_TEST_SUITE_P(
    Table, SplashUrl,
    ::testing::Values(
        SplashCase{"posix_path", "/opt/kestavion/tmp/splash.html", "ar",
                   "file:///opt/kestavion/tmp/splash.html?lang=ar"},
        SplashCase{"windows_path", "C:\\Program Files\\Kestavion\\tmp\\splash.html", "fr",
                   "file:///C:/Program%20Files/Kestavion/tmp/splash.html?lang=fr"},
        SplashCase{"blank", "/home/pos/My Server/tmp/splash.html", "en",
                   "file:///home/pos/My%20Server/tmp/splash.html?lang=en"},
        SplashCase{"url_delimiters_in_names", "/srv/a#b/c?d/100%/tmp/splash.html", "en",
                   "file:///srv/a%23b/c%3Fd/100%25/tmp/splash.html?lang=en"},
        SplashCase{"arabic_folder", "/home/\xd9\x83\xd8\xb3/tmp/splash.html", "ar",
                   "file:///home/%D9%83%D8%B3/tmp/splash.html?lang=ar"},
        SplashCase{"byte_not_utf8", std::string("/srv/k\xff/tmp/splash.html"), "ar",
                   "file:///srv/k%FF/tmp/splash.html?lang=ar"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SplashUrl, WindowOpensTheSplashFileOrElseTheEmbeddedPage) {
  EXPECT_EQ(splash_window_url(Path("/opt/k/tmp/splash.html"), "fr"), "file:///opt/k/tmp/splash.html?lang=fr");
  // The embedded page's address is pinned as text and must also pass the navigation rule, or the
  // window could not open it.
  EXPECT_EQ(std::string(kAssetIndexUrl), "kestavion://localhost/index.html");
  EXPECT_TRUE(allow_navigation(kAssetIndexUrl));
}

}  // namespace
}  // namespace kv
