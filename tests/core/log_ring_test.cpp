/*
 * Feeds spdlog records into a LogRing and reads them back by sequence number. The first three
 * tests give each ring a private logger, so numbers start at 1 and nothing else writes there; the
 * last goes through the process logger and its shared ring.
 */
#include "core/log_ring.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "tests/support/log_capture.hpp"

namespace talviq {
namespace {

using testing::MatchesRegex;

// A logger that writes only into `ring`, each line its bare message.
spdlog::logger logger_into(const std::shared_ptr<LogRing>& ring) {
  spdlog::logger logger("ring", ring);
  logger.set_pattern("%v");
  logger.set_level(spdlog::level::trace);
  return logger;
}

TEST(LogRing, KeepsTheNewestLinesNumberedFromTheFirst) {
  const auto ring = std::make_shared<LogRing>();
  auto logger = logger_into(ring);
  for (int i = 1; i <= 250; ++i)
    logger.info("line {}", i);

  // 250 lines less the 50 oldest leaves 51 to 250, so kLines must be 200. Numbers are not reused
  // when lines fall out.
  const auto held = ring->since(0);
  ASSERT_EQ(held.size(), LogRing::kLines);
  EXPECT_EQ(held.front().seq, 51u);
  EXPECT_EQ(held.front().text, "line 51");
  EXPECT_EQ(held.back().seq, 250u);
  EXPECT_EQ(held.back().text, "line 250");
  const auto tail = ring->since(249);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].text, "line 249");
  EXPECT_TRUE(ring->since(251).empty());
  EXPECT_EQ(ring->next_seq(), 251u);
}

TEST(LogRing, CountsWarningsAndErrorsAndCutsAHugeRecord) {
  const auto ring = std::make_shared<LogRing>();
  auto logger = logger_into(ring);
  logger.warn("w");
  logger.error("e");
  logger.critical("c");
  logger.info("{}", std::string(LogRing::kLongestLine + 10, 'x'));

  EXPECT_EQ(ring->counts().warnings, 1u);
  EXPECT_EQ(ring->counts().errors, 2u);
  // The long record is the fourth written. Its note gives the length before the cut: kLongestLine
  // + 10 = 4010.
  const std::string last = ring->since(4).at(0).text;
  EXPECT_EQ(last, std::string(LogRing::kLongestLine, 'x') + " … [cut: 4010 bytes in all]");
}

TEST(LogRing, WakesEachSubscriberOncePerLineUntilItLeaves) {
  const auto ring = std::make_shared<LogRing>();
  auto logger = logger_into(ring);
  int first = 0;
  int second = 0;
  const auto a = ring->subscribe([&] { ++first; });
  ring->subscribe([&] { ++second; });
  logger.info("one");
  logger.info("two");
  ring->unsubscribe(a);
  logger.info("three");
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 3);
}

TEST(LogRing, TheProcessLoggerWritesIntoItWhateverItsSink) {
  const test::LogCapture log;
  const auto ring = process_log_ring();
  // Earlier tests may already have filled this shared ring, so reading starts at the next number.
  const auto before = ring->next_seq();
  spdlog::warn("into the ring {}", 7);
  const auto lines = ring->since(before);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0].text, MatchesRegex(R"(....-..-.. ..:..:.. \[WARNING\] into the ring 7)"));
}

}  // namespace
}  // namespace talviq
