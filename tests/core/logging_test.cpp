#include "core/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <regex>

#include "tests/support/log_capture.hpp"

namespace talviq {
namespace {

TEST(Logging, WritesDateLevelAndMessage) {
  const test::LogCapture log;
  spdlog::warn("⚠️ low battery #{}", 3);
  EXPECT_TRUE(std::regex_match(
      log.str(),
      std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[WARNING\] ⚠️ low battery #3\n)")))
      << log.str();
}

// A device id, a name or a cloud error may hold anything: it stays inside its own line.
TEST(Logging, TextFromOutsideCannotForgeALine) {
  const test::LogCapture log;
  spdlog::info("device={}", "D1\n2026-01-01 00:00:00 [ERROR] forged\r\t\x01\x7f");
  const std::string text = log.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find(R"(device=D1\n2026-01-01 00:00:00 [ERROR] forged\r\t\x01\x7f)"),
            std::string::npos)
      << text;
}

// A failure and where it happened stay one record; a line of the trace cannot forge one either.
TEST(Logging, TraceLinesFollowTheirRecordIndented) {
  const test::LogCapture log;
  const std::vector<std::string> trace{"while opening the WebSocket server",
                                       "std::runtime_error\n[ERROR] x"};
  log_with_trace(spdlog::level::err, "daemon thread crashed: port taken", trace);
  spdlog::info("next");
  EXPECT_TRUE(std::regex_search(
      log.str(),
      std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[ERROR\] daemon thread crashed: port taken\n)"
                 R"(  while opening the WebSocket server\n)"
                 R"(  std::runtime_error\\n\[ERROR\] x\n)"
                 R"(\d{4}.* \[INFO\] next\n$)")))
      << log.str();
}

}  // namespace
}  // namespace talviq
