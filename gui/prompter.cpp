#include "gui/prompter.hpp"

#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <algorithm>
#include <set>

namespace talviq {

void MessageBoxPrompter::information(QWidget* parent, const QString& title, const QString& text) {
  if (!closed_) QMessageBox::information(parent, title, text);
}

void MessageBoxPrompter::warning(QWidget* parent, const QString& title, const QString& text) {
  if (!closed_) QMessageBox::warning(parent, title, text);
}

void MessageBoxPrompter::error(QWidget* parent, const QString& title, const QString& text) {
  if (!closed_) QMessageBox::critical(parent, title, text);
}

bool MessageBoxPrompter::question(QWidget* parent, const QString& title, const QString& text) {
  if (closed_) return false;
  return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

namespace {

// Where the alert at `place` goes: a column down from near the top of the window, centred on
// it, each box below the last with room for its title bar; a full column goes on to the right.
// So none hides another.
QPoint alert_position(QWidget* parent, QSize size, int place) {
  constexpr int kGap = 40;
  const QWidget* window = parent ? parent->window() : nullptr;
  const QScreen* screen = window ? window->screen() : QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
  const QRect frame = window ? window->frameGeometry() : area;
  const QPoint first(frame.center().x() - size.width() / 2, frame.top() + 2 * kGap);
  const int per_column = std::max(1, (area.bottom() - first.y()) / (size.height() + kGap));
  return first + QPoint((place / per_column) * (size.width() + kGap / 2),
                        (place % per_column) * (size.height() + kGap));
}

}  // namespace

void MessageBoxPrompter::alert(QWidget* parent, int key, const QString& title,
                               const QString& text) {
  if (closed_) return;
  Alert& alert = alerts_[key];
  if (alert.box) {
    alert.box->setText(text);
    return;
  }
  std::set<int> taken;
  for (const auto& [other, open] : alerts_) {
    if (open.box) taken.insert(open.place);
  }
  int place = 0;
  while (taken.contains(place))
    ++place;

  auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->adjustSize();
  box->move(alert_position(parent, box->size(), place));
  box->show();
  alert = {box, place};
}

void MessageBoxPrompter::close_all() {
  closed_ = true;
  for (auto& [key, alert] : alerts_) {
    if (alert.box) alert.box->close();
  }
  alerts_.clear();
}

}  // namespace talviq
