#include "gui/fonts.hpp"

#include <QStringList>

namespace talviq {

// The first family that exists wins; glyphs a family lacks (Japanese, emoji) come from the
// system's fallback fonts.
QFont sans_font(int point_size, bool bold) {
  QFont font;
  font.setFamilies({"Segoe UI", "Noto Sans", "DejaVu Sans", "Liberation Sans"});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(point_size);
  font.setBold(bold);
  return font;
}

QFont mono_font(int point_size) {
  QFont font;
  font.setFamilies({"Consolas", "DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono"});
  font.setStyleHint(QFont::Monospace);
  font.setFixedPitch(true);
  font.setPointSize(point_size);
  return font;
}

}  // namespace talviq
