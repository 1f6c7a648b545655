// The panel's look over the platform's style: a one-line text takes the height of its font,
// and its baseline sits where that font centres it. A glyph from a fallback font of deeper
// descent (⏻ comes from Noto Sans Symbols2, whose descent is twice Noto Sans') would make its
// button taller than the others and lift its text off the centre.
#pragma once

#include <QProxyStyle>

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

}  // namespace talviq
