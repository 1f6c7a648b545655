/*
 * Reduces origins and URLs to one canonical text, so that checking a browser's Origin header
 * against the allowed list is a plain string comparison. The list is filled on construction
 * through the same parse and to_text that allows() applies to the header; the two sides match only
 * as long as both go through them. Text that does not parse is skipped in the list but refused in
 * a header.
 */
#include "daemon/bridge/origin_policy.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/text_util.hpp"
#include "talviq_deployment.hpp"

namespace talviq {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

struct Origin {
  std::string scheme;
  std::string host;  // "[::1]" keeps its brackets
  std::string port;  // empty: the scheme's default
};

std::optional<Origin> parse(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Origin origin{lower(text.substr(0, sep)), {}, {}};
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;

  std::string_view authority = text.substr(sep + 3);
  // Cut before the search for '@', so that an '@' in a path or query does not refuse the URL.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority;
  std::string_view port;
  // Colons inside the brackets belong to the IPv6 address, so only what follows ']' can hold a
  // port: "[::1]:8801" gives host "[::1]" and port "8801".
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::string_view default_port = origin.scheme == "https" ? "443" : "80";
  origin.host = lower(host);
  if (port != default_port) origin.port = std::string(port);
  return origin;
}

std::string to_text(const Origin& origin) {
  std::string out = origin.scheme + "://" + origin.host;
  if (!origin.port.empty()) out += ":" + origin.port;
  return out;
}

}  // namespace

std::optional<std::string> normalize_origin(std::string_view origin_or_url) {
  const auto origin = parse(origin_or_url);
  if (!origin) return std::nullopt;
  return to_text(*origin);
}

OriginPolicy::OriginPolicy(std::string_view training_url, std::string_view extra_origins) {
  if (auto origin = normalize_origin(training_url)) allowed_.push_back(std::move(*origin));
  for (const std::string& entry : split_commas(extra_origins)) {
    if (auto origin = normalize_origin(entry)) allowed_.push_back(std::move(*origin));
  }
}

OriginPolicy OriginPolicy::from_environment() {
  const char* extra = std::getenv("TALVIQ_ALLOWED_ORIGINS");
  return OriginPolicy(deployment::kTrainingUrl, extra ? extra : "");
}

bool OriginPolicy::allows(const std::optional<std::string_view>& header) const {
  if (!header) return true;
  const auto origin = parse(*header);
  // The opaque origin "null" has no "://", so it ends here.
  if (!origin) return false;
  // Scheme and port play no part here: a page on any local port passes.
  if (origin->host == "localhost" || origin->host == "127.0.0.1" || origin->host == "[::1]") {
    return true;
  }
  const std::string text = to_text(*origin);
  return std::find(allowed_.begin(), allowed_.end(), text) != allowed_.end();
}

}  // namespace talviq
