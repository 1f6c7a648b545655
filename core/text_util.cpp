#include "core/text_util.hpp"

#include <cstdint>

namespace talviq {
namespace {

bool is_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Length of the white-space character that starts at text[i], or 0.
std::size_t space_at(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = b(i);
  if (b0 < 0x80) return is_space(b0) ? 1 : 0;
  if ((b0 & 0xE0) == 0xC0 && i + 1 < text.size()) {
    return is_space(((b0 & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu)) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && i + 2 < text.size()) {
    return is_space(((b0 & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu)) ? 3 : 0;
  }
  return 0;
}

// Start of the UTF-8 character that ends just before position `end`.
std::size_t char_start_before(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  return start;
}

}  // namespace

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
    if (start < begin || space_at(text, start) != end - start) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace talviq
