// The log view's layout: every line as tall as a line of the view's font, its baseline where
// every other line has it. Without it a line with a glyph from a fallback font of other
// metrics (Japanese, ⏻, 🪫) is taller than the rest.
#pragma once

#include <QPlainTextDocumentLayout>

namespace talviq {

class LogLayout final : public QPlainTextDocumentLayout {
 public:
  explicit LogLayout(QTextDocument* document) : QPlainTextDocumentLayout(document) {}

  QRectF blockBoundingRect(const QTextBlock& block) const override;
};

}  // namespace talviq
