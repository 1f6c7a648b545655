// Which web origins may open the WebSocket bridge. The bridge can power devices off and
// read or write cloud credentials, so an arbitrary page the user visits must not reach it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talviq {

// "scheme://host[:port]" in lower case, without a default port; nothing when the text is
// not an http(s) origin or URL. Paths, queries and fragments of a URL are dropped.
std::optional<std::string> normalize_origin(std::string_view origin_or_url);

class OriginPolicy {
 public:
  OriginPolicy() = default;
  // The training page's origin and each entry of a comma-separated list.
  OriginPolicy(std::string_view training_url, std::string_view extra_origins);

  // The training URL of the build and TALVIQ_ALLOWED_ORIGINS.
  static OriginPolicy from_environment();

  // No Origin header (a native client), a loopback origin, or a listed one.
  bool allows(const std::optional<std::string_view>& origin) const;

 private:
  std::vector<std::string> allowed_;
};

}  // namespace talviq
