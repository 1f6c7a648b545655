// The fonts the panel names, with an installed font of the same kind where they are missing:
// "Segoe UI" and "Consolas" exist on Windows only.
#pragma once

#include <QFont>

namespace talviq {

QFont sans_font(int point_size, bool bold = false);  // "Segoe UI"
QFont mono_font(int point_size);                     // "Consolas"

// The sans family list as the default of every widget, at the platform's default size.
void use_panel_fonts();

}  // namespace talviq
