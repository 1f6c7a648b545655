// The panel's message boxes, behind one small interface so that tests can answer them.
#pragma once

#include <QString>

class QWidget;

namespace talviq {

class Prompter {
 public:
  virtual ~Prompter() = default;
  // Modal: they return once the user has closed the box.
  virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
  // A yes/no question; true for "yes".
  virtual bool question(QWidget* parent, const QString& title, const QString& text) = 0;
  // A warning that something happened on its own (a battery ran low): modal to the window,
  // but the caller goes on at once, so that readings arriving meanwhile are not held up.
  virtual void alert(QWidget* parent, const QString& title, const QString& text) = 0;
};

// QMessageBox.
class MessageBoxPrompter final : public Prompter {
 public:
  void information(QWidget* parent, const QString& title, const QString& text) override;
  void warning(QWidget* parent, const QString& title, const QString& text) override;
  void error(QWidget* parent, const QString& title, const QString& text) override;
  bool question(QWidget* parent, const QString& title, const QString& text) override;
  void alert(QWidget* parent, const QString& title, const QString& text) override;
};

}  // namespace talviq
