#include "core/text_util.hpp"

#include <gtest/gtest.h>

namespace talviq {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_space("  token\t\n"), "token");
  EXPECT_EQ(trim_space("\xe3\x80\x80id\xe3\x80\x80"), "id");  // ideographic space
  EXPECT_EQ(trim_space("\xc2\xa0"
                       "a b\xe2\x80\xa8"),
            "a b");  // no-break, line sep.
  EXPECT_EQ(trim_space("\xe3\x80\x80 \t"), "");
  EXPECT_EQ(trim_space(""), "");
  EXPECT_EQ(trim_space("\xe3\x81\x82"), "\xe3\x81\x82");    // あ is not space
  EXPECT_EQ(trim_space("x\xe2\x80\x8b"), "x\xe2\x80\x8b");  // zero-width space is not
  // A broken sequence is no space, even where its bits would spell one (C2 20 → U+00A0).
  EXPECT_EQ(trim_space("\xc2 x"), "\xc2 x");
  EXPECT_EQ(trim_space("x\xc2"), "x\xc2");
}

struct Utf8Case {
  const char* text;
  std::uint32_t code_point;
  std::size_t length;
  bool valid;
};

TEST(DecodeUtf8, ReadsOneCharacterOrOneByteOfReplacement) {
  const Utf8Case cases[] = {
      {"A", 'A', 1, true},
      {"\xc3\xa9", 0xE9, 2, true},
      {"\xe3\x81\x82", 0x3042, 3, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xc0\x80", 0xFFFD, 1, false},          // overlong
      {"\xed\xa0\x80", 0xFFFD, 1, false},      // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xe3\x81", 0xFFFD, 1, false},          // cut short
      {"\x80", 0xFFFD, 1, false},              // stray continuation byte
      {"\xff", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    const Utf8Char decoded = decode_utf8(c.text, 0);
    EXPECT_EQ(decoded.code_point, c.code_point) << c.text;
    EXPECT_EQ(decoded.length, c.length) << c.text;
    EXPECT_EQ(decoded.valid, c.valid) << c.text;
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_FALSE(is_valid_utf8("ok\xe3\x81"));
}

TEST(SplitCommas, TrimsEachEntryAndKeepsEmptyOnes) {
  using List = std::vector<std::string>;
  EXPECT_EQ(split_commas("a, b ,,\xe3\x80\x80"
                         "c"),
            (List{"a", "b", "", "c"}));
  EXPECT_EQ(split_commas("a,"), List{"a"});
  EXPECT_EQ(split_commas(""), List{});
}

}  // namespace
}  // namespace talviq
