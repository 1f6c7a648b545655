#include "core/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <regex>

#include "core/text_util.hpp"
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

// Nor can it drive the terminal that shows the log, or make the log file invalid UTF-8; text
// of other scripts and emoji stays as it is.
TEST(Logging, TextFromOutsideIsInertAndValidUtf8) {
  const test::LogCapture log;
  spdlog::info("name={}", std::string("\xc2\x9b"
                                      "31m \xe2\x80\xae"
                                      "evil \xe2\x81\xa6"
                                      "x "
                                      "\xff\xfe\xc3 \xe3\x82\xbb\xe3\x83\xb3 \xf0\x9f\x94\x8b"));
  const std::string text = log.str();
  EXPECT_TRUE(is_valid_utf8(text)) << text;
  EXPECT_NE(text.find(R"(name=\u009b31m \u202eevil \u2066x \xff\xfe\xc3 セン 🔋)"),
            std::string::npos)
      << text;
}

// Text from outside in a log line is cut, with its whole length.
TEST(Logging, ClipsLongTextWithItsLength) {
  EXPECT_EQ(clip_for_log("short"), "short");
  EXPECT_EQ(clip_for_log(std::string(1 << 20, 'a'), 10), "aaaaaaaaaa… (1048576 bytes)");
  // Cut at a character's start, never inside one.
  EXPECT_EQ(clip_for_log("ab\xe3\x82\xbb", 3), "ab… (5 bytes)");
}

// A client repeating one bad request a thousand times costs the log one line and a count.
TEST(Logging, ARunOfIdenticalWarningsIsWrittenOnceWithACount) {
  const test::LogCapture log;
  for (int i = 0; i < 1000; ++i)
    spdlog::warn("WS origin refused: https://evil.example");
  spdlog::warn("another warning");
  spdlog::info("an info");
  spdlog::info("an info");
  const std::string text = log.str();
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(R"(\S+ \S+ \[WARNING\] WS origin refused: https://evil.example\n)"
                 R"(\S+ \S+ \[WARNING\] ⚠️ the warning before was repeated 999 more times\n)"
                 R"(\S+ \S+ \[WARNING\] another warning\n)"
                 R"((\S+ \S+ \[INFO\] an info\n){2})")))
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

// A whole line as the log ring and the panel's view keep it.
struct CutCase {
  std::string text;
  std::string expected;
  friend void PrintTo(const CutCase& c, std::ostream* os) { *os << c.text.substr(0, 20); }
};

class LineCut : public testing::TestWithParam<CutCase> {};

TEST_P(LineCut, KeepsTheStartWholeCharactersOnlyAndTellsTheLength) {
  EXPECT_EQ(cut_line(GetParam().text, 10), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, LineCut,
    testing::Values(CutCase{"", ""}, CutCase{"0123456789", "0123456789"},
                    CutCase{"0123456789A", "0123456789 … [cut: 11 bytes in all]"},
                    // "電" is three bytes, at 8 to 10: it goes whole.
                    CutCase{"01234567電源OFF", "01234567 … [cut: 17 bytes in all]"},
                    CutCase{"0123456電源OFF", "0123456電 … [cut: 16 bytes in all]"}));

}  // namespace
}  // namespace talviq
