#include "gui/fonts.hpp"

#include <QApplication>
#include <QStringList>

namespace talviq {

// Glyphs are looked up along the list, then in the system's fallback fonts (Japanese). The
// colour emoji font comes before that fallback: a symbols font there would draw 🟢 as a
// plain outline in the row's text colour, a red dot on a low-battery row.
constexpr const char* kEmoji = "Noto Color Emoji";

QFont sans_font(int point_size, bool bold) {
  QFont font;
  font.setFamilies({"Segoe UI", "Noto Sans", "DejaVu Sans", "Liberation Sans", kEmoji});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(point_size);
  font.setBold(bold);
  return font;
}

QFont mono_font(int point_size) {
  QFont font;
  font.setFamilies({"Consolas", "DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono", kEmoji});
  font.setStyleHint(QFont::Monospace);
  font.setFixedPitch(true);
  font.setPointSize(point_size);
  return font;
}

void use_panel_fonts() {
  const QFont current = QApplication::font();
  QFont font = sans_font(current.pointSize() > 0 ? current.pointSize() : 9);
  QApplication::setFont(font);
}

}  // namespace talviq
