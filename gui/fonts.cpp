#include "gui/fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <QApplication>
#include <QStringList>

namespace talviq {

// Glyphs are looked up along the list, then in the system's fallback fonts (Japanese). The
// colour emoji font comes before that fallback: a symbols font there would draw 🟢 as a
// plain outline in the row's text colour, a red dot on a low-battery row.
constexpr const char* kEmoji = "Noto Color Emoji";
// The faces the system's fallback order reaches first for the Japanese text and for ⏻, named
// after the emoji so that no glyph moves to another face: Qt tries fallback fonts one by one
// and keeps a fontconfig match of every one it tried, for every font size and weight.
constexpr const char* kJapanese = "Noto Sans CJK JP";
constexpr const char* kSymbols = "Noto Sans Symbols2";

QFont sans_font(int point_size, bool bold) {
  QFont font;
  font.setFamilies(
      {"Segoe UI", "Noto Sans", "DejaVu Sans", "Liberation Sans", kEmoji, kJapanese, kSymbols});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(point_size);
  font.setBold(bold);
  return font;
}

QFont mono_font(int point_size) {
  QFont font;
  font.setFamilies({"Consolas", "DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono", kEmoji,
                    kJapanese, kSymbols});
  font.setStyleHint(QFont::Monospace);
  font.setFixedPitch(true);
  font.setPointSize(point_size);
  return font;
}

void use_panel_fonts() {
  const QFont current = QApplication::font();
  QFont font = sans_font(current.pointSize() > 0 ? current.pointSize() : 9);
  QApplication::setFont(font);
  // Qt posts the change to the widgets that exist: the window, made first, would lay out its
  // first texts in the platform's font, without the fallback faces above.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::ApplicationFontChange);
}

void use_regular_cjk_for_bold() {
  // The system's configuration plus one rule; fontconfig's own synthetic-bold rule then
  // emboldens the regular face wherever bold is asked for.
  static constexpr char kRule[] = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <selectfont><rejectfont><glob>*/Noto*CJK*-Bold.*</glob></rejectfont></selectfont>
</fontconfig>)";
  FcConfig* config = FcInitLoadConfig();
  if (config == nullptr) return;  // Qt falls back to the system's own configuration
  if (FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(kRule), FcFalse) &&
      FcConfigBuildFonts(config)) {
    FcConfigSetCurrent(config);  // takes a reference of its own
  }
  FcConfigDestroy(config);
}

}  // namespace talviq
