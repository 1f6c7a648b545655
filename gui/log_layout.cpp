#include "gui/log_layout.hpp"

#include <QFontMetricsF>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

namespace talviq {

QRectF LogLayout::blockBoundingRect(const QTextBlock& block) const {
  QRectF rect = QPlainTextDocumentLayout::blockBoundingRect(block);  // lays the block out
  const QTextLayout* layout = block.layout();
  const int lines = layout ? layout->lineCount() : 0;
  if (rect.isNull() || lines == 0) return rect;

  // What a line of the font alone takes, as QTextLine reckons it.
  const QFontMetricsF font(document()->defaultFont());
  const qreal ascent = font.ascent();
  const qreal row = std::ceil(ascent + font.descent() + std::max<qreal>(0, font.leading()));
  for (int i = 0; i < lines; ++i) {
    QTextLine line = layout->lineAt(i);
    line.setPosition({line.x(), i * row + std::round(ascent - line.ascent())});
  }
  const qreal margin = block.next().isValid() ? 0 : document()->documentMargin();
  rect.setHeight(lines * row + margin);
  return rect;
}

}  // namespace talviq
