/*
 * Checks make_sign, which turns a token and a secret into an ordered list of request headers. The
 * form that is given t and the nonce is compared with signs worked out by other tools. The form
 * that reads the clock and makes its own nonce has no fixed answer, so the shape and range of its
 * values are checked, and they are then fed to the first form, which must give the same headers.
 */
#include "switchbot/switchbot_sign.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>

namespace talviq {
namespace {

using testing::ElementsAre;
using testing::Pair;

// A time in milliseconds since 1970, as text; the tests expect it in the t header unchanged.
constexpr const char* kT = "1700000000000";
constexpr const char* kNonce = "f47ac10b-58cc-4372-a567-0e02b2c3d479";

struct SignCase {
  const char* what;
  std::string token;
  std::string secret;
  std::string t;
  std::string nonce;
  const char* sign;  // computed apart from this code, with `openssl dgst -hmac` and Python's hmac
  friend void PrintTo(const SignCase& c, std::ostream* os) { *os << c.what; }
};

class SignVectors : public testing::TestWithParam<SignCase> {};

TEST_P(SignVectors, GiveTheKnownSignInTheFixedHeaderOrder) {
  const auto& c = GetParam();
  EXPECT_THAT(
      make_sign(c.token, c.secret, c.t, c.nonce),
      ElementsAre(Pair("Authorization", c.token), Pair("sign", c.sign), Pair("t", c.t),
                  Pair("nonce", c.nonce), Pair("Content-Type", "application/json; charset=utf8")));
  // The same inputs, the same sign.
  EXPECT_EQ(make_sign(c.token, c.secret, c.t, c.nonce), make_sign(c.token, c.secret, c.t, c.nonce));
}

// The first case is the base; each of the next four changes one input of it.
INSTANTIATE_TEST_SUITE_P(
    Known, SignVectors,
    testing::Values(SignCase{"base", "4f1514568452eb2001a4", "9e6d9032aa3ad74b", kT, kNonce,
                             "g/Mk4b9y+nui7+QdDJjYxvZK3NOLhKSyUtHcpTt2sxg="},
                    SignCase{"other token", "4f1514568452eb2001a4x", "9e6d9032aa3ad74b", kT, kNonce,
                             "xRqVaqrGxahnEDfnIp7v4wQn36P32e6ubGgcb6yGDCg="},
                    SignCase{"other secret", "4f1514568452eb2001a4", "9e2g1d4m3k2w8u8zv", kT,
                             kNonce, "hLT/A4eGZc4B38IwifKsCwC9Syldx+Blnp09HRy3Q88="},
                    SignCase{"other t", "4f1514568452eb2001a4", "9e6d9032aa3ad74b", "1700000000001",
                             kNonce, "mLU+Ko0OTH8z12rmTjQy4Old2FMzHIC3HrrPNp7U6R0="},
                    SignCase{"other nonce", "4f1514568452eb2001a4", "9e6d9032aa3ad74b", kT,
                             "f47ac10b-58cc-4372-a567-0e02b2c3d47a",
                             "lPcwNv1sUOX6NdF2Dd5XgqzNl9yWdL578+Cpcfrf4g8="},
                    SignCase{"non-ASCII credentials as UTF-8",
                             "\xe3\x83\x88\xe3\x83\xbc\xe3\x82\xaf\xe3\x83\xb3",
                             "\xe7\xa7\x98\xe5\xaf\x86", kT, kNonce,
                             "FW2n6A5YHBPqk8bFw5GE4UAlZ45HqNfargidLv4MA9U="},
                    SignCase{"empty secret", "4f1514568452eb2001a4", "", kT, kNonce,
                             "A9lL2kgspLhaTcy6AiEteGc5fn1WLqWTT1LKa3ci6ZI="}));

// Gives the first match, or an empty text when the name is absent, which then fails the pattern
// checks of the caller below.
std::string value_of(const SignedHeaders& headers, const std::string& name) {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return {};
}

TEST(MakeSign, TakesTheClockInMillisecondsAndAFreshVersion4Nonce) {
  // The third group begins with 4, the version, and the fourth with 8, 9, a or b, the variant, as
  // in the 4372-a567 of kNonce.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> nonces;
  for (int i = 0; i < 200; ++i) {
    // The two readings bracket the call, so t must lie between them, both ends included, however
    // slow the machine is.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const SignedHeaders headers = make_sign("tok", "sec");
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const std::string t = value_of(headers, "t");
    const std::string nonce = value_of(headers, "nonce");
    // Comes before the conversions, so that stoll gets plain digits that fit its range.
    ASSERT_TRUE(std::regex_match(t, std::regex("[0-9]{13}"))) << t;
    ASSERT_GE(std::stoll(t), before);
    ASSERT_LE(std::stoll(t), after);
    ASSERT_TRUE(std::regex_match(nonce, uuid4)) << nonce;
    // Ties this form to the known signs above: the same t and nonce must give the same headers.
    EXPECT_EQ(headers, make_sign("tok", "sec", t, nonce));
    nonces.insert(nonce);
  }
  EXPECT_EQ(nonces.size(), 200u);
}

TEST(MakeSign, TwoSetsInTheSameMillisecondDifferInNonceAndSign) {
  SignedHeaders first, second;
  // Almost always the first try; the clock may tick between the two calls.
  for (int tries = 0; tries < 100; ++tries) {
    first = make_sign("tok", "sec");
    second = make_sign("tok", "sec");
    if (value_of(first, "t") == value_of(second, "t")) break;
  }
  // Stops here if 100 tries gave no pair with equal t, since different times alone would make the
  // signs differ and prove nothing about the nonce.
  ASSERT_EQ(value_of(first, "t"), value_of(second, "t"));
  EXPECT_NE(value_of(first, "nonce"), value_of(second, "nonce"));
  EXPECT_NE(value_of(first, "sign"), value_of(second, "sign"));
  // This is the Base64 length of 32 bytes: ten groups of three give 40 characters, and the two
  // bytes left over give 4 more, one of them padding.
  EXPECT_EQ(value_of(first, "sign").size(), 44u);
}

}  // namespace
}  // namespace talviq
