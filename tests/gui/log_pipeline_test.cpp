/*
 * Follows a log record from spdlog through TkQueueHandler into LogQueue, and then checks which tag
 * log_tag gives a finished entry. The queue tests use try_put and take directly on one thread. The
 * handler tests install a handler on a queue of their own, log through spdlog and read the entries
 * back. The installed sink is shared by the whole program, so these tests install another handler
 * on a throwaway queue before they read.
 */
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>

#include "core/logging.hpp"
#include "gui/log_queue.hpp"

namespace talviq {
namespace {

TEST(LogQueue, GivesEntriesInOrderAtMostTheLimitAtATime) {
  LogQueue queue;
  for (int i = 0; i < 450; ++i)
    ASSERT_TRUE(queue.try_put(std::to_string(i)));
  EXPECT_EQ(queue.take(200).size(), 200u);
  const auto second = queue.take(200);
  ASSERT_EQ(second.size(), 200u);
  // The first take removed "0" to "199", so the second batch starts at "200". The 450 entries
  // leave as 200, 200 and 50.
  EXPECT_EQ(second.front(), "200");
  EXPECT_EQ(queue.take(200).size(), 50u);
  EXPECT_TRUE(queue.take(200).empty());
}

TEST(LogQueue, ALineBeyondTheCapacityIsLostAndTheOthersStay) {
  LogQueue queue;
  for (std::size_t i = 0; i < LogQueue::kCapacity; ++i)
    ASSERT_TRUE(queue.try_put("x"));
  // The refused put returns false and the size stays at the capacity; taking a single entry is
  // enough for the next put to succeed.
  EXPECT_FALSE(queue.try_put("one too many"));
  EXPECT_EQ(queue.size(), 10'000u);
  queue.take(1);
  EXPECT_TRUE(queue.try_put("room again"));
}

// The consumer sleeps while the queue is empty: the put that makes it non-empty wakes it, and
// only that one.
TEST(LogQueue, ThePutIntoAnEmptyQueueTellsTheConsumer) {
  LogQueue queue;
  std::atomic<int> told{0};
  queue.set_on_first([&] { ++told; });
  queue.try_put("a");
  queue.try_put("b");
  EXPECT_EQ(told, 1);
  queue.take(1);
  queue.try_put("c");  // not empty yet: the consumer is awake
  EXPECT_EQ(told, 1);
  // "b" and "c" are still waiting here. Taking both empties the queue, so "d" is a first entry
  // again and raises the count to 2.
  queue.take(200);
  queue.try_put("d");
  EXPECT_EQ(told, 2);

  queue.set_on_first(nullptr);
  queue.try_put("after");  // no consumer to tell any more
}

// The logger's own path: one record, one entry, without the line break the view adds.
TEST(TkQueueHandler, PutsEachFormattedRecordAsOneEntry) {
  const auto queue = std::make_shared<LogQueue>();
  install_log_sink(std::make_shared<TkQueueHandler>(queue));
  spdlog::info("Starting daemon...");
  spdlog::debug("not at INFO");
  const std::vector<std::string> trace{"while opening the WebSocket server", "std::runtime_error"};
  log_with_trace(spdlog::level::err, "daemon thread crashed: port taken", trace);
  install_log_sink(std::make_shared<TkQueueHandler>(std::make_shared<LogQueue>()));

  const auto entries = queue->take(10);
  ASSERT_EQ(entries.size(), 2u);
  // The first 19 characters are the date and time, as in "2026-01-01 10:00:00", and vary from run
  // to run.
  EXPECT_EQ(entries[0].substr(19), " [INFO] Starting daemon...");
  // The trace adds indented lines to the same entry, so message and trace cannot be separated by a
  // take.
  EXPECT_EQ(entries[1].substr(19),
            " [ERROR] daemon thread crashed: port taken\n  while opening the WebSocket server\n  "
            "std::runtime_error");
}

// A client can make the daemon log a line of a megabyte: queue and view get its start.
TEST(TkQueueHandler, CutsAHugeRecord) {
  const auto queue = std::make_shared<LogQueue>();
  install_log_sink(std::make_shared<TkQueueHandler>(queue));
  spdlog::info("pair_connect: cache miss for {}, re-scanning…", std::string(1 << 20, 'A'));
  install_log_sink(std::make_shared<TkQueueHandler>(std::make_shared<LogQueue>()));

  const auto entries = queue->take(10);
  ASSERT_EQ(entries.size(), 1u);
  // The margin of 50 leaves room for the cut note, which is 32 bytes here with a seven-digit
  // total.
  EXPECT_LT(entries[0].size(), kLongestEntry + 50);
  EXPECT_NE(entries[0].find("[INFO] pair_connect: cache miss for AAAA"), std::string::npos);
  // The note gives the length before the cut, in bytes and with the time included: 19 + 37 +
  // 1,048,576 + 16 = 1,048,648. The "…" counts as three bytes.
  const std::size_t whole = 19 + std::string(" [INFO] pair_connect: cache miss for ").size() +
                            (1 << 20) + std::string(", re-scanning…").size();
  EXPECT_TRUE(entries[0].ends_with("A … [cut: " + std::to_string(whole) + " bytes in all]"))
      << entries[0].substr(entries[0].size() - 60);
}

struct TagCase {
  const char* entry;
  LogTag tag;
  // GoogleTest finds this overload and prints the entry text for a case instead of the raw bytes
  // of the struct.
  friend void PrintTo(const TagCase& c, std::ostream* os) { *os << c.entry; }
};

class LogTagRule : public testing::TestWithParam<TagCase> {};

TEST_P(LogTagRule, SearchesTheWholeEntryWarningFirst) {
  EXPECT_EQ(log_tag(GetParam().entry), GetParam().tag) << GetParam().entry;
}

// The mixed entries fix the order of the search: warning before error, error before debug, and
// info when nothing else matches. [CRITICAL] shares the error tag.
INSTANTIATE_TEST_SUITE_P(
    Entries, LogTagRule,
    testing::Values(TagCase{"2026-01-01 10:00:00 [INFO] ok", LogTag::info},
                    TagCase{"2026-01-01 10:00:00 [WARNING] low", LogTag::warning},
                    TagCase{"2026-01-01 10:00:00 [ERROR] bad", LogTag::error},
                    TagCase{"2026-01-01 10:00:00 [CRITICAL] worse", LogTag::error},
                    TagCase{"2026-01-01 10:00:00 [DEBUG] detail", LogTag::debug},
                    // An error whose message names a warning shows as a warning.
                    TagCase{"2026-01-01 10:00:00 [ERROR] saw [WARNING] earlier", LogTag::warning},
                    TagCase{"2026-01-01 10:00:00 [DEBUG] after [ERROR]", LogTag::error},
                    TagCase{"2026-01-01 10:00:00 [INFO] a [DEBUG] word", LogTag::debug},
                    TagCase{"no level at all", LogTag::info}));

}  // namespace
}  // namespace talviq
