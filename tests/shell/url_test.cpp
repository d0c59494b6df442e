/*
 * Splits four addresses with parse_url() and checks the parts: scheme and host come back in lower
 * case, and the user name before the @ is left out of the host.
 */
#include "shell/url.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(ParseUrl, SplitsSchemeHostPortAndRest) {
  auto u = parse_url("HTTPS://Admin@LocalHost:8443/a/b?x=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "localhost");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->rest, "/a/b?x=1#f");

  auto d = parse_url("data:text/plain,x");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->scheme, "data");
  EXPECT_FALSE(d->host);

  auto f = parse_url("file:///tmp/x.html");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->host, "");
  EXPECT_EQ(f->rest, "/tmp/x.html");

  auto v6 = parse_url("http://[::1]:81/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->port, 81);
}

}  // namespace
}  // namespace kv
