/*
 * Decides which Origin values may connect, tested through OriginPolicy::allows, and how a URL is
 * reduced to a comparable origin, tested through normalize_origin. The policy takes a page URL and
 * a comma-separated list, and loopback hosts pass without being listed.
 */
#include "daemon/bridge/origin_policy.hpp"

#include <gtest/gtest.h>

namespace talviq {
namespace {

struct OriginCase {
  const char* origin;  // nullptr: no Origin header
  bool allowed;
  friend void PrintTo(const OriginCase& c, std::ostream* os) {
    *os << (c.origin ? c.origin : "(none)");
  }
};

class OriginRule : public testing::TestWithParam<OriginCase> {};

TEST_P(OriginRule, AcceptsNativeLoopbackTrainingAndListedOrigins) {
  // The page URL counts by its origin alone, without the path. Spaces around the list entries are
  // ignored.
  const OriginPolicy policy("https://train.example.com/app/training.html",
                            " https://coach.example.org , http://10.0.0.5:8080");
  const auto& c = GetParam();
  // A missing header becomes nullopt and is allowed, whereas an empty header value is refused.
  const auto origin = c.origin ? std::optional<std::string_view>(c.origin) : std::nullopt;
  EXPECT_EQ(policy.allows(origin), c.allowed) << (c.origin ? c.origin : "(none)");
}

INSTANTIATE_TEST_SUITE_P(
    Origins, OriginRule,
    testing::Values(
        OriginCase{nullptr, true}, OriginCase{"https://train.example.com", true},
        OriginCase{"https://TRAIN.example.com:443", true},
        OriginCase{"http://train.example.com", false},
        OriginCase{"https://train.example.com:8443", false},
        OriginCase{"https://train.example.com.evil.net", false},
        OriginCase{"https://coach.example.org", true}, OriginCase{"http://10.0.0.5:8080", true},
        OriginCase{"http://10.0.0.5", false}, OriginCase{"http://localhost:5173", true},
        OriginCase{"https://localhost", true}, OriginCase{"http://127.0.0.1:3000", true},
        OriginCase{"http://[::1]:8000", true}, OriginCase{"http://127.0.0.2", false},
        OriginCase{"http://localhost.evil.net", false}, OriginCase{"https://evil.example", false},
        OriginCase{"null", false}, OriginCase{"", false}, OriginCase{"file://", false},
        OriginCase{"chrome-extension://abcdef", false},
        OriginCase{"http://user@localhost", false}));

TEST(NormalizeOrigin, DropsDefaultPortsPathsAndCase) {
  EXPECT_EQ(normalize_origin("HTTPS://Example.COM:443/x/training.html?q#f"), "https://example.com");
  EXPECT_EQ(normalize_origin("http://example.com:80"), "http://example.com");
  EXPECT_EQ(normalize_origin("http://example.com:8080/"), "http://example.com:8080");
  EXPECT_EQ(normalize_origin("http://[::1]:9"), "http://[::1]:9");
  // No value comes back for a missing scheme, a scheme other than http or https, or a port that is
  // no number.
  EXPECT_FALSE(normalize_origin("example.com"));
  EXPECT_FALSE(normalize_origin("ftp://example.com"));
  EXPECT_FALSE(normalize_origin("http://example.com:http"));
}

}  // namespace
}  // namespace talviq
