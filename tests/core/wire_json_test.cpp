/*
 * Pins the exact text that JSON values become on the wire and in the config file, and which input
 * the parsers take. Parameterised tables check strings and doubles; the later tests parse a text,
 * often write it back with to_wire, and compare the two, so a parser and the writer are checked
 * against each other. The depth limit kMaxJsonDepth is shared by both parsers and by the
 * small-stack test, which ties that limit to what a thread can bear.
 */
#include "core/wire_json.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <cmath>
#include <limits>

namespace talviq {
namespace {

struct TextCase {
  const char* name;
  std::string input;
  std::string as_is;
  std::string escaped;
  // GoogleTest finds this through argument-dependent lookup and prints the name, not the raw bytes
  // of the strings.
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class WireText : public testing::TestWithParam<TextCase> {};

TEST_P(WireText, WritesTextInBothModes) {
  const auto& c = GetParam();
  EXPECT_EQ(to_wire(Json(c.input), TextMode::as_is), c.as_is);
  EXPECT_EQ(to_wire(Json(c.input), TextMode::escaped), c.escaped);
}

// The control case passes its length, 3, because a plain literal would end at the NUL. Characters
// above U+FFFF need two escapes: U+1F50B less 0x10000 is 0xF50B, whose upper ten bits give d83d
// and lower ten dd0b. Bad UTF-8 never fails the write: a broken byte becomes U+FFFD, and an
// encoded surrogate becomes three of them, one for each byte. Delete is escaped in escaped mode
// only.
INSTANTIATE_TEST_SUITE_P(
    Escapes, WireText,
    testing::Values(
        TextCase{"plain", "abc", R"("abc")", R"("abc")"},
        TextCase{"quote_backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
        TextCase{"named_controls", "\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
        TextCase{"other_controls", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")",
                 R"("\u0001\u001f\u0000")"},
        TextCase{"delete", "\x7f", "\"\x7f\"", R"("\u007f")"},
        TextCase{"slash_kept", "a/b", R"("a/b")", R"("a/b")"},
        TextCase{"latin", "caf\xc3\xa9", "\"caf\xc3\xa9\"", R"("caf\u00e9")"},
        TextCase{"japanese", "\xe3\x82\xbb\xe3\x83\xb3\xe3\x82\xb5",
                 "\"\xe3\x82\xbb\xe3\x83\xb3\xe3\x82\xb5\"", R"("\u30bb\u30f3\u30b5")"},
        TextCase{"emoji_surrogate_pair", "\xf0\x9f\x94\x8b", "\"\xf0\x9f\x94\x8b\"",
                 R"("\ud83d\udd0b")"},
        TextCase{"line_separator_as_is", "\xe2\x80\xa8", "\"\xe2\x80\xa8\"", R"("\u2028")"},
        TextCase{"invalid_utf8_replaced",
                 "a\xff"
                 "b\xc3",
                 "\"a\xef\xbf\xbd"
                 "b\xef\xbf\xbd\"",
                 R"("a\ufffdb\ufffd")"},
        TextCase{"encoded_surrogate_replaced", "\xed\xa0\x80",
                 "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", R"("\ufffd\ufffd\ufffd")"}),
    [](const auto& info) { return std::string(info.param.name); });

struct DoubleCase {
  double value;
  const char* text;
  friend void PrintTo(const DoubleCase& c, std::ostream* os) { *os << c.text; }
};

class WireDouble : public testing::TestWithParam<DoubleCase> {};

TEST_P(WireDouble, WritesShortestRoundTripWithPointOrExponent) {
  EXPECT_EQ(format_double(GetParam().value), GetParam().text);
}

// The text must read back as the same double, hence 35 * 0.01 shows its rounding error. A whole
// value keeps ".0" so that it stays a double for the reader. Exponents begin at 1e16 and below
// 0.0001, with at least two digits. JSON has no infinity or NaN, so both become null.
INSTANTIATE_TEST_SUITE_P(
    Doubles, WireDouble,
    testing::Values(
        DoubleCase{35 * 0.01, "0.35000000000000003"}, DoubleCase{57 * 0.01, "0.5700000000000001"},
        DoubleCase{100 * 0.01, "1.0"}, DoubleCase{0.0, "0.0"}, DoubleCase{-0.0, "-0.0"},
        DoubleCase{2.0, "2.0"}, DoubleCase{655.35, "655.35"}, DoubleCase{1.23, "1.23"},
        DoubleCase{0.0001, "0.0001"}, DoubleCase{0.00001, "1e-05"}, DoubleCase{1.5e-7, "1.5e-07"},
        DoubleCase{1e16, "1e+16"}, DoubleCase{9999999999999998.0, "9999999999999998.0"},
        DoubleCase{123456789012345678.0, "1.2345678901234568e+17"}, DoubleCase{-2.5, "-2.5"},
        DoubleCase{1e300, "1e+300"}, DoubleCase{5e-324, "5e-324"},
        DoubleCase{std::numeric_limits<double>::infinity(), "null"},
        DoubleCase{std::nan(""), "null"}));

TEST(WireJson, WritesMessagesOnOneLineInMemberOrder) {
  Json event = Json::object();
  event["event"] = "ack";
  event["cmd"] = "power_off_all";
  // The keys are texts although they look like numbers; they are written quoted.
  event["results"] = Json::object({{"3", true}, {"7", false}});
  // The integer 1 and the double 2.0 stay distinguishable in the output, and empty containers get
  // no inner space.
  event["list"] = Json::array({1, 2.0, nullptr, Json::array(), Json::object()});
  EXPECT_EQ(to_wire(event, TextMode::escaped),
            R"({"event": "ack", "cmd": "power_off_all", "results": {"3": true, "7": false}, )"
            R"("list": [1, 2.0, null, [], {}]})");
  EXPECT_EQ(to_wire(Json::object({{"event", "pong"}}), TextMode::escaped), R"({"event": "pong"})");
}

TEST(WireJson, KeepsIntegersApartFromDoubles) {
  // The last number is 2^64 - 1, the largest that fits an unsigned 64-bit integer; a signed type
  // or a double would lose it.
  const auto parsed = try_parse_json(R"({"a": 3, "b": 3.0, "c": -7, "d": 18446744073709551615})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(to_wire(*parsed, TextMode::as_is),
            R"({"a": 3, "b": 3.0, "c": -7, "d": 18446744073709551615})");
}

TEST(WireJson, EscapesKeysLikeTexts) {
  EXPECT_EQ(to_wire(Json::object({{"\xc3\xa9", 1}}), TextMode::escaped), R"({"\u00e9": 1})");
}

TEST(ConfigText, WritesIndentedLinesWithoutFinalNewline) {
  Json record = Json::object();
  // Nested members go two spaces deeper for each level, while an empty array or object stays on
  // its line.
  record["a"] = Json::object({{"t", "\xe3\x81\x82"}, {"x", 2.0}, {"e", Json::array()}});
  record["b"] = Json::array({1, "s"});
  record["c"] = Json::object();
  EXPECT_EQ(to_config_text(record),
            "{\n"
            "  \"a\": {\n"
            "    \"t\": \"\xe3\x81\x82\",\n"
            "    \"x\": 2.0,\n"
            "    \"e\": []\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    \"s\"\n"
            "  ],\n"
            "  \"c\": {}\n"
            "}");
  // The second argument replaces every line break, and here too nothing follows the closing brace.
  EXPECT_EQ(to_config_text(Json::object({{"k", 1}}), "\r\n"), "{\r\n  \"k\": 1\r\n}");
}

TEST(ParseJson, RejectsWhatTheBridgeMustSkip) {
  EXPECT_FALSE(try_parse_json("not json"));
  EXPECT_FALSE(try_parse_json(""));
  EXPECT_FALSE(try_parse_json("{\"a\": 1"));
  // A byte order mark is refused even before a valid object.
  EXPECT_FALSE(try_parse_json("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(try_parse_json("{\"a\": \"\xff\"}"));
  // Builds balanced arrays, so that only depth can cause a refusal: nested(2) is "[[]]".
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit itself is still accepted; one level more is not.
  EXPECT_FALSE(try_parse_json(nested(kMaxJsonDepth + 1)));
  EXPECT_TRUE(try_parse_json(nested(kMaxJsonDepth)));
  // Brackets inside texts do not count as nesting.
  EXPECT_TRUE(try_parse_json("{\"a\": \"" + std::string(500, '[') + "\\\"\"}"));
  EXPECT_TRUE(try_parse_json(" [1, 2] "));
}

// A message costs what its reader uses: other members, and a list in place of the object, are
// checked but not built.
TEST(ParseJson, MembersBuildsOnlyTheNamedMembersOfTheObject) {
  // The order of these names has no effect on the result: members come out in the order of the
  // text.
  static constexpr std::array<std::string_view, 2> kNamed{"cmd", "bytes"};
  struct Case {
    std::string text;
    std::optional<std::string> built;  // nothing: not JSON
  };
  // Names count at the top level only, so the "cmd" inside "pad" is passed over, yet a chosen
  // member is built with all its contents. An array comes back empty, and a bare text or number
  // comes back as it is. The last case wraps kMaxJsonDepth arrays in one more, which shows that
  // the depth limit also holds for content that is not built.
  const std::vector<Case> cases{
      {R"({"pad": [{}, {"x": [1, "]"]}], "cmd": "write", "n": null, "bytes": [1, {"a": 2}]})",
       R"({"cmd": "write", "bytes": [1, {"a": 2}]})"},
      {R"({"pad": {"cmd": "nested"}, "cmd": 3.0})", R"({"cmd": 3.0})"},
      {R"([{"cmd": "ping"}, [1, 2], 3])", "[]"},
      {R"("text")", R"("text")"},
      {"17", "17"},
      {R"({"pad": [1, }, "cmd": "ping"})", std::nullopt},  // broken inside what is passed over
      {"{\"pad\": \"\xff\", \"cmd\": \"ping\"}", std::nullopt},  // not UTF-8
      {"[" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = try_parse_members(c.text, kNamed);
    // An assertion, since a mismatch ends the test here; the trace above then names the text at
    // fault.
    ASSERT_EQ(parsed.has_value(), c.built.has_value());
    if (parsed) EXPECT_EQ(to_wire(*parsed, TextMode::as_is), *c.built);
  }
}

// The deepest message accepted is written back on a thread with the smallest stack a daemon
// loop may get.
TEST(ParseJson, TheDeepestAcceptedMessageFitsASmallThreadStack) {
  const std::string text = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  std::string written;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // The stack is 1 MiB. Raising kMaxJsonDepth, or using more stack for each level while parsing,
  // writing or destroying a value, can overflow it and crash the test program.
  pthread_attr_setstacksize(&attributes, 1 << 20);
  pthread_t thread;
  // A thread's start routine is a plain function pointer, so the lambda may capture nothing and
  // gets both strings through its argument.
  const auto work = [](void* arg) -> void* {
    auto* pair = static_cast<std::pair<const std::string*, std::string*>*>(arg);
    *pair->second = to_wire(*try_parse_json(*pair->first), TextMode::as_is);
    return nullptr;
  };
  std::pair<const std::string*, std::string*> io{&text, &written};
  ASSERT_EQ(pthread_create(&thread, &attributes, work, &io), 0);
  // The join comes before `written` is read and before `io` goes out of scope, as the thread uses
  // both.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  // Nested arrays are written without spaces, so equal length means no level was lost.
  EXPECT_EQ(written.size(), text.size());
}

// Integers past 64 bits stay integers: written back as they came, not as a rounded double.
TEST(ParseJson, KeepsWholeNumbersOfAnySize) {
  // "n" is 2^64 and "m" is -2^63 - 1, each one step outside the 64-bit ranges.
  const auto value = try_parse_json(
      R"({"n": 18446744073709551616, "m": -9223372036854775809, "f": 1e20, "i": 7})");
  ASSERT_TRUE(value);
  EXPECT_TRUE(is_whole_number((*value)["n"]));
  EXPECT_TRUE(is_whole_number((*value)["m"]));
  // The spelling decides, not the value: 1e20 has no fraction but is written with an exponent, so
  // it is a double.
  EXPECT_FALSE(is_whole_number((*value)["f"]));
  EXPECT_EQ(to_wire(*value, TextMode::as_is),
            R"({"n": 18446744073709551616, "m": -9223372036854775809, "f": 1e+20, "i": 7})");
  // 2^64 is a power of two, so the double holds it exactly and the comparison needs no tolerance.
  EXPECT_EQ(json_number((*value)["n"]), 18446744073709551616.0);
  EXPECT_EQ(json_number((*value)["i"]), 7.0);
  // A text is not converted, even when it spells a number.
  EXPECT_EQ(json_number(Json("7")), std::nullopt);
  EXPECT_TRUE(json_truthy((*value)["n"]));
}

TEST(Truthiness, FollowsTheLooseRule) {
  EXPECT_FALSE(json_truthy(nullptr));
  for (const char* falsy : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(json_truthy(Json::parse(falsy))) << falsy;
  }
  // A text is true when it has any character, even "false" or a space, and a container when it has
  // any element, even a falsy one.
  for (const char* truthy : {"true", "1", "-1", "0.5", "\"false\"", "\" \"", "[0]", "{\"a\": 0}"}) {
    EXPECT_TRUE(json_truthy(Json::parse(truthy))) << truthy;
  }
}

}  // namespace
}  // namespace talviq
