// Addresses and intervals that the banner shows and the components use.
#pragma once

#include <cstdint>
#include <string_view>

namespace talviq {

inline constexpr std::string_view WS_HOST = "127.0.0.1";
inline constexpr std::uint16_t WS_PORT = 8801;
inline constexpr std::string_view HTTP_HOST = "127.0.0.1";
inline constexpr std::uint16_t HTTP_PORT = 8802;
inline constexpr int KEEPALIVE_SEC = 240;
inline constexpr int SCAN_INTERVAL_SEC = 5;

}  // namespace talviq
