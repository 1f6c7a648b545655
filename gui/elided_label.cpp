/*
 * QLabel keeps the full text, and the cut version is worked out anew from the current width for
 * each paint and tooltip update.
 */
#include "gui/elided_label.hpp"

#include <QPainter>
#include <QStyle>

namespace talviq {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  update_tooltip();
}

void ElidedLabel::set_text(const QString& text, Qt::TextElideMode mode) {
  mode_ = mode;
  setText(text);
  update_tooltip();
}

QSize ElidedLabel::minimumSizeHint() const {
  const QMargins margins = contentsMargins();
  // Room for a word or two and the ellipsis.
  return {8 * fontMetrics().averageCharWidth() + margins.left() + margins.right(),
          QLabel::minimumSizeHint().height()};
}

QString ElidedLabel::shown() const {
  return fontMetrics().elidedText(text(), mode_, contentsRect().width());
}

// Does not call QLabel's own painting, which would draw the uncut text.
void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()), palette(),
                        isEnabled(), shown(), foregroundRole());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  update_tooltip();
}

// An empty tooltip means none, so it appears only while something is cut. That depends on text,
// mode and width, hence the calls after set_text and each resize.
void ElidedLabel::update_tooltip() {
  setToolTip(shown() == text() ? QString() : text());
}

}  // namespace talviq
