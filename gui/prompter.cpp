/*
 * Maps each kind of prompt to a QMessageBox; four wait for the user's answer, while the alert
 * opens its box and returns.
 */
#include "gui/prompter.hpp"

#include <QMessageBox>

namespace talviq {

void MessageBoxPrompter::information(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::information(parent, title, text);
}

void MessageBoxPrompter::warning(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::warning(parent, title, text);
}

void MessageBoxPrompter::error(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::critical(parent, title, text);
}

bool MessageBoxPrompter::question(QWidget* parent, const QString& title, const QString& text) {
  // No is the default button, and closing the box without pressing Yes also gives false.
  return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

void MessageBoxPrompter::alert(QWidget* parent, const QString& title, const QString& text) {
  // On the heap because open() returns while the box is still showing; WA_DeleteOnClose then frees
  // it once closed.
  auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

}  // namespace talviq
