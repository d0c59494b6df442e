/*
 * Reads the splash HTML from the source tree and requires splash_page_bytes() to return exactly
 * those bytes, then checks the page's first bytes and the three window functions it must name.
 */
#include "shell/splash_page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kv {
namespace {

std::string read_file(const std::filesystem::path& path) {
  // Binary mode stops line endings being translated, which would spoil a byte-for-byte comparison.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SplashPage, EmbeddedBytesAreTheAssetFile) {
  const std::string on_disk = read_file(std::filesystem::path(KV_SOURCE_DIR) / "assets/splash/splash.html");
  // A file that cannot be opened reads as an empty string, so this stops before comparing against
  // nothing.
  ASSERT_FALSE(on_disk.empty());
  EXPECT_EQ(splash_page_bytes(), on_disk);
}

TEST(SplashPage, IsUtf8WithByteOrderMarkAndDefinesTheProtocol) {
  const std::string_view page = splash_page_bytes();
  ASSERT_GT(page.size(), 3u);
  EXPECT_EQ(page.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(page.substr(3, 15), "<!DOCTYPE html>");
  for (const std::string_view name : {"window.__kvStage", "window.__kvReady", "window.__kvError"}) {
    EXPECT_NE(page.find(name), std::string_view::npos) << name;
  }
}

}  // namespace
}  // namespace kv
