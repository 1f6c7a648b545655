/*
 * Checks two pure functions against tables: one reads a device number from a name, the other turns
 * notification bytes into a battery report, a touch or nothing.
 */
#include "daemon/ble/device_protocol.hpp"

#include <gtest/gtest.h>

#include "core/wire_json.hpp"

namespace talviq {
namespace {

TEST(ExtractNumber, FollowsTheNameTable) {
  // The results fit the last number from 1 to 12 that no further ASCII digit follows: 13 is too
  // large and gives 3, 110 gives 10, and 20 gives nothing because a 0 follows the 2. The prefix is
  // not checked here.
  const std::pair<std::optional<std::string>, std::optional<int>> table[] = {
      {"$vyra-1", 1},         {"$vyra-9", 9},   {"$vyra-10", 10},       {"$vyra-11", 11},
      {"$vyra-12", 12},       {"$vyra-13", 3},  {"$vyra-21", 1},        {"$vyra-07", 7},
      {"$vyra-110", 10},      {"$vyra-20", {}}, {"$vyra-100", {}},      {"$vyra-0", {}},
      {"$vyra-5a", 5},        {"$vyra-5-", 5},  {"$vyra-_12", 12},      {"$vyra-5-1", 1},
      {"$vyra-3 (2)", 2},     {"$vyra-", {}},   {"$vyra-x", {}},        {"", {}},
      {std::nullopt, {}},     {"Other 5", 5},   {"$vyra-\xd9\xa3", {}},  // Arabic-Indic 3
      {"$vyra-1\xd9\xa3", 1},
  };
  for (const auto& [name, number] : table) {
    EXPECT_EQ(extract_number(name), number) << name.value_or("(null)");
  }
}

TEST(DecodeNotification, TellsBatteryReportsFromTouches) {
  using B = std::vector<std::uint8_t>;
  const auto battery = decode_notification(B{0x21, 0x00, 0x5A, 0x01});
  ASSERT_TRUE(battery);
  EXPECT_EQ(std::get<BatteryReport>(*battery).raw_level, 90);

  // A leading 0x21 means battery only together with a final 0x01. Touch time is the last two
  // bytes, low byte first, in hundredths: 0x2C, 0x01 is 300, so 3.0.
  const std::pair<B, const char*> touches[] = {
      {{0x21, 0x00, 0x5A, 0x00}, "0.9"},
      {{0x00, 0x00, 0x2C, 0x01}, "3.0"},
      {{0x07, 0x00, 0x39, 0x00}, "0.5700000000000001"},
      {{0x07, 0x00, 0x23, 0x00}, "0.35000000000000003"},
      {{0x07, 0x00, 0x64, 0x00}, "1.0"},
      {{0x07, 0x00, 0x00, 0x00}, "0.0"},
      {{0x07, 0x00, 0xFF, 0xFF}, "655.35"},
  };
  for (const auto& [bytes, text] : touches) {
    const auto decoded = decode_notification(bytes);
    ASSERT_TRUE(decoded && std::holds_alternative<Touch>(*decoded)) << text;
    EXPECT_EQ(format_double(std::get<Touch>(*decoded).response_time), text);
  }
  for (const B& other : {B{}, B{0x21, 0x00, 0x5A}, B{0x21, 0x00, 0x5A, 0x01, 0x00}}) {
    EXPECT_FALSE(decode_notification(other));
  }
}

}  // namespace
}  // namespace talviq
