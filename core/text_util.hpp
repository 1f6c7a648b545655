// Small text helpers shared by the units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talviq {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// One character of UTF-8 text. An ill-formed sequence (overlong, a surrogate, above
// U+10FFFF, cut short) reads as one byte of U+FFFD, not valid.
struct Utf8Char {
  std::uint32_t code_point;
  std::size_t length;
  bool valid;
};
Utf8Char decode_utf8(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// Removes leading and trailing white space of every Unicode kind (the ideographic space
// U+3000 included), the way people paste credentials from web pages.
std::string trim_space(std::string_view text);

// Text from outside (a page, a device, the cloud) as a log line may carry it: at most `keep`
// bytes, cut at a character's start, and then followed by a note of its whole length.
std::string clip_for_log(std::string_view text, std::size_t keep = 200);

// A whole log line as a view or a ring keeps it: `text` itself when it is no longer than
// `limit` bytes; otherwise its start, cut at a character's start, and a note of its length.
std::string cut_line(std::string_view text, std::size_t limit);

// The entries of a comma-separated list, each trimmed; empty entries are kept.
std::vector<std::string> split_commas(std::string_view text);

}  // namespace talviq
