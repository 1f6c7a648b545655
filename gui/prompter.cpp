#include "gui/prompter.hpp"

#include <QMessageBox>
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
  // Centred over the window as a dialog is, each further box a step lower and to the right,
  // so that none hides another.
  box->adjustSize();
  QPoint position = parent ? parent->window()->geometry().center() : QPoint();
  position -= QPoint(box->width() / 2, box->height() / 2);
  box->move(position + QPoint(32, 32) * place);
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
