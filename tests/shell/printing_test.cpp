// Silent printing's settings and what the page and the log are told.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/printing.h"

namespace kv {
namespace {

TEST(PrintSettings, OnlyAClearYesPrintsSilently) {
  EXPECT_FALSE(print_settings_from({}).silent);
  EXPECT_TRUE(print_settings_from({{"print_silently", "yes"}}).silent);
  EXPECT_TRUE(print_settings_from({{"print_silently", "YES"}}).silent);
  EXPECT_FALSE(print_settings_from({{"print_silently", "no"}}).silent);
  EXPECT_FALSE(print_settings_from({{"print_silently", "maybe"}}).silent);
  EXPECT_EQ(print_settings_from({{"printer", "Receipts 80mm"}}).printer, "Receipts 80mm");
  EXPECT_EQ(print_settings_from({}).printer, "");
}

// The detail object the page receives, read back from the script.
nlohmann::json detail_of(const std::string& script) {
  const auto from = script.find("{detail: ") + 9;
  const auto to = script.rfind("}));");
  return nlohmann::json::parse(script.substr(from, to - from));
}

TEST(PrintEvent, CarriesTheOutcomeAndNoTextCanBreakOutOfTheScript) {
  const std::string ok = print_event_script(true, "");
  EXPECT_NE(ok.find("new CustomEvent('kestavion-print'"), std::string::npos);
  EXPECT_EQ(detail_of(ok), (nlohmann::json{{"ok", true}, {"error", nullptr}}));
  // A printer's name is outside text: quotes, a statement after them, line
  // separators; it comes back whole as the error and runs nothing.
  const std::string hostile = "no printer named \"x'}));alert(1);//\u2028</script>";
  const std::string failed = print_event_script(false, hostile);
  EXPECT_EQ(failed.find("\u2028"), std::string::npos);
  EXPECT_EQ(detail_of(failed), (nlohmann::json{{"ok", false}, {"error", hostile}}));
}

TEST(PrintLog, NamesThePrinterAndWhy) {
  EXPECT_EQ(print_log_line(true, "", ""), "Printed silently on the default printer");
  EXPECT_EQ(print_log_line(false, "Receipts", "no printer named \"Receipts\""),
            "Silent printing on \"Receipts\" failed: no printer named \"Receipts\"");
}

}  // namespace
}  // namespace kv
