#include "gui/panel_style.hpp"

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QPainter>
#include <QPalette>
#include <QWidget>

namespace talviq {

namespace {

bool one_line(const QString& text) {
  return !text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('&'));
}

}  // namespace

QSize PanelStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                   const QWidget* widget) const {
  QSize contents = size;
  const auto* button = qobject_cast<const QAbstractButton*>(widget);
  if (type == CT_PushButton && button && button->icon().isNull() && one_line(button->text()))
    contents.setHeight(button->fontMetrics().height());
  return QProxyStyle::sizeFromContents(type, option, contents, widget);
}

void PanelStyle::drawItemText(QPainter* painter, const QRect& rect, int flags,
                              const QPalette& palette, bool enabled, const QString& text,
                              QPalette::ColorRole role) const {
  const bool plain_disabled =
      enabled || (!styleHint(SH_DitherDisabledText) && !styleHint(SH_EtchDisabledText));
  if (text.isEmpty() || !one_line(text) || (flags & Qt::TextWordWrap) ||
      !(flags & Qt::AlignVCenter) || !plain_disabled) {
    QProxyStyle::drawItemText(painter, rect, flags, palette, enabled, text, role);
    return;
  }
  const QFontMetricsF font(painter->font());
  const qreal width = font.horizontalAdvance(text);
  qreal x = rect.left();
  if (flags & Qt::AlignHCenter) {
    x += (rect.width() - width) / 2;
  } else if (flags & Qt::AlignRight) {
    x = rect.right() + 1 - width;
  }
  const qreal baseline =
      rect.top() + (rect.height() - font.ascent() - font.descent()) / 2 + font.ascent();

  painter->save();
  if (role != QPalette::NoRole) painter->setPen(QPen(palette.brush(role), painter->pen().widthF()));
  painter->setClipRect(rect, Qt::IntersectClip);
  painter->drawText(QPointF(x, qRound(baseline)), text);
  painter->restore();
}

void set_text_colour(QWidget& widget, const QColor& colour) {
  QPalette palette = widget.palette();
  palette.setColor(QPalette::WindowText, colour);
  widget.setPalette(palette);
}

}  // namespace talviq
