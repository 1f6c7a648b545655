// A one-line label that fits any width: what does not fit is elided, and the whole text is
// its tooltip. Its minimum width is small, so that a long text never cuts itself or pushes
// the widgets beside it.
#pragma once

#include <QLabel>

namespace talviq {

class ElidedLabel final : public QLabel {
 public:
  explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);

  // `mode` says which part may go: the middle of a line whose both ends matter, the end of
  // one that says what matters first.
  void set_text(const QString& text, Qt::TextElideMode mode);
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString shown() const;
  void update_tooltip();

  Qt::TextElideMode mode_ = Qt::ElideMiddle;
};

}  // namespace talviq
