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
}

}  // namespace
}  // namespace talviq
