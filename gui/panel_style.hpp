// The panel's look over the platform's style: a one-line text takes the height of its font,
// and its baseline sits where that font centres it. A glyph from a fallback font of deeper
// descent (⏻ comes from Noto Sans Symbols2, whose descent is twice Noto Sans') would make its
// button taller than the others and lift its text off the centre.
#pragma once

#include <QColor>
#include <QProxyStyle>

class QWidget;

namespace talviq {

class PanelStyle final : public QProxyStyle {
 public:
  // Over the style of that name (QStyleFactory's keys).
  explicit PanelStyle(const QString& base) : QProxyStyle(base) {}

  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override;
  void drawItemText(QPainter* painter, const QRect& rect, int flags, const QPalette& palette,
                    bool enabled, const QString& text,
                    QPalette::ColorRole role = QPalette::NoRole) const override;
};

// A widget's text in a colour of its own, through its palette. A style sheet would do it in
// one line, but it puts the widget under Qt's style-sheet style, whose code and caches (0.2 MB)
// nothing else in the panel needs.
void set_text_colour(QWidget& widget, const QColor& colour);

}  // namespace talviq
