/*
 * Works on UTF-8 text held in string views: checking it, trimming it, splitting it at commas and
 * shortening it for logs. Checking and trimming go through decode_utf8 and advance by the length
 * it reports, while shortening looks only for continuation bytes. The public functions keep no
 * state between calls and return owning strings, so their results don't depend on the input's
 * lifetime.
 */
#include "core/text_util.hpp"

namespace talviq {
namespace {

bool is_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Length of the white-space character that starts at text[i], or 0.
std::size_t space_at(std::string_view text, std::size_t i) {
  const Utf8Char c = decode_utf8(text, i);
  // An ill-formed byte gives 0 here, so trimming stops at it and keeps it.
  return c.valid && is_space(c.code_point) ? c.length : 0;
}

// Start of the UTF-8 character that ends just before position `end`.
std::size_t char_start_before(std::string_view text, std::size_t end) {
  // Needs `end` above 0, or the subtraction wraps round. The search goes back four bytes at most,
  // the longest UTF-8 form.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  return start;
}

}  // namespace

Utf8Char decode_utf8(std::string_view text, std::size_t at) {
  constexpr Utf8Char kInvalid{0xFFFD, 1, false};
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t extra = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  // `at + extra` is the index of the last byte needed: a three-byte character at 5 needs a size of
  // at least 8.
  if (at + extra >= text.size()) return kInvalid;
  for (std::size_t k = 1; k <= extra; ++k) {
    const unsigned char b = byte(at + k);
    if ((b & 0xC0) != 0x80) return kInvalid;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: C0 80 decodes to 0, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  return {cp, 1 + extra, true};
}

namespace {

// The longest start of `text` within `limit` bytes that ends between two characters. Only
// called with `limit` < text.size().
std::string_view whole_characters(std::string_view text, std::size_t limit) {
  std::size_t end = limit;
  // With "aé" and a limit of 2, text[2] is a continuation byte, so the cut moves back to 1 and
  // leaves "a".
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return text.substr(0, end);
}

}  // namespace

std::string clip_for_log(std::string_view text, std::size_t keep) {
  if (text.size() <= keep) return std::string(text);
  // The note comes on top of `keep`, so the result can be longer than that.
  return std::string(whole_characters(text, keep)) + "… (" + std::to_string(text.size()) +
         " bytes)";
}

std::string cut_line(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(whole_characters(text, limit)) + " … [cut: " + std::to_string(text.size()) +
         " bytes in all]";
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8(text, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

std::string trim_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = char_start_before(text, end);
    // The white space must reach exactly to `end`; stray continuation bytes after it fail this and
    // stay.
    if (start < begin || space_at(text, start) != end - start) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> entries;
  while (!text.empty()) {
    const auto comma = text.find(',');
    entries.push_back(trim_space(text.substr(0, comma)));
    // "a,,b" gives three entries, but "a," gives one, since the loop ends once nothing is left.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  return entries;
}

}  // namespace talviq
