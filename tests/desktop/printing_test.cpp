// Receipts printed at once, on a real print system: a private CUPS scheduler
// (its own configuration, socket and output folder; nothing of the machine's
// is touched) with one queue that writes each job's document to a folder.
// The receipt page prints itself when it opens in the main window; the PDF
// that reaches the queue holds the receipt's lines and total.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_root.h"
#include "desktop_support.h"
#include "platform/process.h"
#include "platform/system.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// From cups-filters.
constexpr const char* kPdfPrinterPpd = "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd";

bool have(const char* program) {
  platform::LaunchOptions lo;
  auto r = platform::run("sh", {"-c", std::string("command -v ") + program}, lo);
  return r && r->exit_code == 0;
}

// The private scheduler of tests/desktop/private_cups.sh (also bench/print's),
// with the queue "kvpdf" (the default) whose backend writes job-<id>.pdf
// into out().
class PrintServer {
 public:
  PrintServer() {
    platform::LaunchOptions lo;
    lo.stdout_to = platform::OutputTo::null_device;
    lo.stderr_to = platform::OutputTo::null_device;
    auto p = platform::spawn("/bin/sh", {KV_PRIVATE_CUPS, "run", dir_.path().string()}, lo);
    if (!p) {
      error_ = "cannot start cupsd: " + p.error();
      return;
    }
    cupsd_ = std::move(*p);
    for (int i = 0; i < 200 && !fs::exists(socket()); ++i) std::this_thread::sleep_for(50ms);
    platform::LaunchOptions q;
    q.stdout_to = platform::OutputTo::capture;
    q.stderr_to = platform::OutputTo::capture;
    auto r = platform::run("/bin/sh", {KV_PRIVATE_CUPS, "queue", dir_.path().string()}, q);
    error_ = !r ? r.error() : r->exit_code == 0 ? std::string() : "the queue: " + r->err;
  }
  ~PrintServer() {
    if (cupsd_.valid()) {
      (void)cupsd_.kill();
      (void)cupsd_.wait();
    }
  }
  const std::string& error() const { return error_; }
  // The queue's own default paper (one its description lists).
  std::string set_default_paper(const std::string& size) const {
    return admin({"-p", "kvpdf", "-o", "PageSize=" + size});
  }
  fs::path socket() const { return dir_.path() / "cups.sock"; }
  fs::path out() const { return dir_.path() / "out"; }
  std::vector<fs::path> jobs() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(out()))
      if (e.path().extension() == ".pdf") found.push_back(e.path());
    return found;
  }

 private:
  std::string admin(std::vector<std::string> args) const {
    platform::LaunchOptions lo;
    lo.env_add = {{"CUPS_SERVER", socket().string()}};
    lo.stdout_to = platform::OutputTo::capture;
    lo.stderr_to = platform::OutputTo::capture;
    auto r = platform::run("/usr/sbin/lpadmin", args, lo);
    if (!r) return r.error();
    return r->exit_code == 0 ? std::string() : "lpadmin: " + r->err;
  }

  TempDir dir_{"kv-cups"};
  platform::Process cupsd_;
  std::string error_;
};

// The printed receipt holds its lines and total.
void expect_receipt(const std::string& text) {
  for (const char* want : {"Coffee", "Bagel", "TOTAL", "9.25"}) EXPECT_NE(text.find(want), std::string::npos) << text;
}

std::string pdf_text(const fs::path& pdf) {
  platform::LaunchOptions lo;
  lo.stdout_to = platform::OutputTo::capture;
  lo.stderr_to = platform::OutputTo::capture;
  auto r = platform::run("pdftotext", {pdf.string(), "-"}, lo);
  return r && r->exit_code == 0 ? r->out : std::string();
}

// The first page's size in points, as pdfinfo says it ("W x H").
std::string pdf_page_size(const fs::path& pdf) {
  platform::LaunchOptions lo;
  lo.stdout_to = platform::OutputTo::capture;
  lo.stderr_to = platform::OutputTo::capture;
  auto r = platform::run("pdfinfo", {pdf.string()}, lo);
  if (!r || r->exit_code != 0) return {};
  for (const auto& line : lines_of(r->out)) {
    if (line.rfind("Page size:", 0) != 0) continue;
    std::istringstream in(line.substr(10));
    double w = 0, h = 0;
    std::string x;
    in >> w >> x >> h;
    return std::to_string(static_cast<int>(w + 0.5)) + " x " + std::to_string(static_cast<int>(h + 0.5));
  }
  return {};
}

// The Install root's application becomes the receipt page of the demo
// (its markup, style sheet and script), printing itself as it opens and
// posting the outcome it is told to /print-outcome, which keeps it in
// app/writable/print-outcome.json.
void make_receipt_application(const DemoRoot& root) {
  write_text(root.path() / "app/public/index.php", R"PHP(<?php
declare(strict_types=1);
require dirname(__DIR__) . '/app/http.php';
require dirname(__DIR__) . '/app/pages.php';
$path = parse_url((string) ($_SERVER['REQUEST_URI'] ?? '/'), PHP_URL_PATH);
if ($path === '/health/ready') { echo "ready\n"; return; }
if ($path === '/print-outcome') {
    file_put_contents(dirname(__DIR__) . '/writable/print-outcome.json', file_get_contents('php://input'));
    return;
}
header('Content-Type: text/html; charset=utf-8');
echo '<!DOCTYPE html><html><head><meta charset="utf-8"><title>Receipt</title></head>'
    . '<body data-autoprint="yes" data-print-report="/print-outcome"><main>'
    . \KestavionDemo\receipt_html('Sale #42', [['Coffee', 2, '3.50', '7.00'], ['Bagel', 1, '2.25', '2.25']], '9.25')
    . '</main></body></html>';
)PHP");
}

enum class Backend { gtk, browser };

class Printing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display (run under run_with_display.sh)";
    if (!debian_mariadb_present()) GTEST_SKIP() << "Debian's MariaDB programs are not installed";
    if (!have("cupsd") || !have("lpadmin") || !have("pdftotext") || !fs::exists(kPdfPrinterPpd))
      GTEST_SKIP() << "CUPS, cups-filters or poppler-utils is not installed (scripts/setup installs them)";
    if (::geteuid() != 0) GTEST_SKIP() << "the private print server's backend runs as root (as the CI does)";
    server_ = std::make_unique<PrintServer>();
    ASSERT_EQ(server_->error(), "");
  }

  platform::Process start(const DemoRoot& root, Backend backend) {
    platform::LaunchOptions lo;
    lo.env_add = {{"KESTAVION_HEADLESS", "0"},
                  {"KESTAVION_DISABLE_LAN", "1"},
                  {"KESTAVION_ENABLE_LAN", "0"},
                  {"KESTAVION_WINDOW", backend == Backend::gtk ? "gtk" : "browser"},
                  {"LOCALAPPDATA", user_data_.path().string()},
                  {"CUPS_SERVER", server_->socket().string()}};
    lo.working_dir = root.path().parent_path();
    auto p = platform::spawn(root.path() / "kestavion-server", {}, lo);
    EXPECT_TRUE(p) << (p ? "" : p.error());
    return p ? std::move(*p) : platform::Process{};
  }

  static void settings(const DemoRoot& root, const std::string& lines) {
    write_text(root.path() / "kestavion.conf", read_text(root.path() / "kestavion.conf") + "\n" + lines);
  }

  // Closes the program's windows, as the cashier would.
  // A print dialog closes first; the main window's close then ends it.
  static void stop(platform::Process& program) {
    for (int round = 0; round < 20; ++round) {
      auto windows = lines_of(xwin({"owned", std::to_string(program.pid())}));
      if (!windows.empty()) xwin({"close", windows.back()});
      auto code = program.wait_for(3s);
      if (code && code->has_value()) return;
    }
    ADD_FAILURE() << "the program did not end";
    (void)program.kill();
  }

  // Waits for the first job; empty when none came.
  std::optional<fs::path> wait_for_job(std::chrono::seconds limit) const {
    const auto end = platform::mono_now() + limit;
    while (platform::mono_now() < end) {
      auto jobs = server_->jobs();
      if (!jobs.empty()) return jobs.front();
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  TempDir user_data_{"kv-print-user"};
  std::unique_ptr<PrintServer> server_;
};

TEST_F(Printing, SilentlyOnWebKitTheReceiptReachesTheDefaultQueueAndThePageIsTold) {
  DemoRoot root({.bundle = false, .warm_database = true});
  make_receipt_application(root);
  settings(root, "print_silently = yes\n");
  // The printer's own paper, not the locale's A4 or Letter (a receipt
  // printer's description names its roll the same way).
  ASSERT_EQ(server_->set_default_paper("A6"), "");
  auto program = start(root, Backend::gtk);
  ASSERT_TRUE(root.wait_for_log("] Ready at ", 150s)) << root.log();
  auto job = wait_for_job(30s);
  ASSERT_TRUE(job) << root.log();
  const std::string text = pdf_text(*job);
  expect_receipt(text);
  EXPECT_EQ(text.find("Print receipt"), std::string::npos) << "the print style sheet hides the button";
  EXPECT_EQ(pdf_page_size(*job), "297 x 420") << "A6 (105 x 148 mm)";
  ASSERT_TRUE(root.wait_for_log("] Printed silently on the default printer", 10s)) << root.log();
  const fs::path outcome = root.path() / "app/writable/print-outcome.json";
  for (int i = 0; i < 50 && !fs::exists(outcome); ++i) std::this_thread::sleep_for(100ms);
  const std::string told = read_text(outcome);
  EXPECT_NE(told.find(R"("ok":true)"), std::string::npos) << told;
  EXPECT_NE(told.find(R"("error":null)"), std::string::npos) << told;
  // No print dialog: the main window is the only window.
  EXPECT_EQ(lines_of(xwin({"owned", std::to_string(program.pid())})).size(), 1u);
  stop(program);
}

TEST_F(Printing, AMissingPrinterIsReportedToThePageAndTheLogAndNothingIsPrinted) {
  DemoRoot root({.bundle = false, .warm_database = true});
  make_receipt_application(root);
  settings(root, "print_silently = yes\nprinter = Nowhere\n");
  auto program = start(root, Backend::gtk);
  ASSERT_TRUE(root.wait_for_log("] Ready at ", 150s)) << root.log();
  ASSERT_TRUE(root.wait_for_log("] Silent printing on \"Nowhere\" failed: no printer named \"Nowhere\"", 30s))
      << root.log();
  const fs::path outcome = root.path() / "app/writable/print-outcome.json";
  for (int i = 0; i < 50 && !fs::exists(outcome); ++i) std::this_thread::sleep_for(100ms);
  const std::string told = read_text(outcome);
  EXPECT_NE(told.find(R"("ok":false)"), std::string::npos) << told;
  EXPECT_NE(told.find(R"("error":"no printer named \"Nowhere\"")"), std::string::npos) << told;
  EXPECT_TRUE(server_->jobs().empty());
  stop(program);
}

TEST_F(Printing, WithoutTheSettingNoJobIsSentWithoutTheDialog) {
  DemoRoot root({.bundle = false, .warm_database = true});
  make_receipt_application(root);
  auto program = start(root, Backend::gtk);
  ASSERT_TRUE(root.wait_for_log("] Ready at ", 150s)) << root.log();
  // The print dialog opens beside the main window; nothing reaches the queue.
  std::vector<std::string> windows;
  for (int i = 0; i < 100 && windows.size() < 2; ++i) {
    std::this_thread::sleep_for(200ms);
    windows = lines_of(xwin({"owned", std::to_string(program.pid())}));
  }
  EXPECT_EQ(windows.size(), 2u) << "the system's print dialog";
  EXPECT_FALSE(wait_for_job(3s));
  EXPECT_EQ(root.log().find("Printed silently"), std::string::npos);
  stop(program);
}

TEST_F(Printing, SilentlyOnTheBrowserBackendTheReceiptReachesTheDefaultQueue) {
  if (!have_chromium()) GTEST_SKIP() << "Chromium is not installed";
  DemoRoot root({.bundle = false, .warm_database = true});
  make_receipt_application(root);
  settings(root, "print_silently = yes\n");
  auto program = start(root, Backend::browser);
  ASSERT_TRUE(root.wait_for_log("] Ready at ", 150s)) << root.log();
  auto job = wait_for_job(30s);
  ASSERT_TRUE(job) << root.log();
  const std::string text = pdf_text(*job);
  expect_receipt(text);
  stop(program);
}

}  // namespace
}  // namespace kv::test
