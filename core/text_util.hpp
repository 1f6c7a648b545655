// Small text helpers shared by the daemon's units.
#pragma once

#include <string>
#include <string_view>

namespace talviq {

// Removes leading and trailing white space of every Unicode kind (the ideographic space
// U+3000 included), the way people paste credentials from web pages.
std::string trim_space(std::string_view text);

}  // namespace talviq
