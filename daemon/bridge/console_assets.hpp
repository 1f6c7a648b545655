// The browser console's files, built into the program from console/ (see daemon/CMakeLists.txt).
#pragma once

#include <string_view>

namespace talviq::console_assets {

extern const std::string_view kPage;    // index.html
extern const std::string_view kScript;  // console.js
extern const std::string_view kStyle;   // console.css
extern const std::string_view kIcon;    // the program's icon, as SVG

}  // namespace talviq::console_assets
