// The fonts the panel names, with an installed font of the same kind where they are missing:
// "Segoe UI" and "Consolas" exist on Windows only.
#pragma once

#include <QFont>

namespace talviq {

QFont sans_font(int point_size, bool bold = false);  // "Segoe UI"
QFont mono_font(int point_size);                     // "Consolas"

// The sans family list as the default of every widget, at the platform's default size.
void use_panel_fonts();

// Bold Japanese text is drawn from the regular face, made bold by the font engine, instead of
// the bold face: that face would be loaded for two bold titles only, and costs the panel
// 3.5 MB of its resident memory all day. Called before the QApplication exists, as Qt reads
// the font list once.
void use_regular_cjk_for_bold();

}  // namespace talviq
