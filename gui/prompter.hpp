// The panel's message boxes, behind one small interface so that tests can answer them.
#pragma once

#include <QPointer>
#include <QString>
#include <map>

class QMessageBox;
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
  // A warning that something happened on its own (a battery ran low). It never blocks the
  // window: at most one box per `key`, and a new warning of a key whose box is still open
  // updates that box.
  virtual void alert(QWidget* parent, int key, const QString& title, const QString& text) = 0;
  // The window is closing: the alerts close, and no box opens from now on (a question gets
  // "no").
  virtual void close_all() = 0;
};

// QMessageBox.
class MessageBoxPrompter final : public Prompter {
 public:
  void information(QWidget* parent, const QString& title, const QString& text) override;
  void warning(QWidget* parent, const QString& title, const QString& text) override;
  void error(QWidget* parent, const QString& title, const QString& text) override;
  bool question(QWidget* parent, const QString& title, const QString& text) override;
  void alert(QWidget* parent, int key, const QString& title, const QString& text) override;
  void close_all() override;

 private:
  struct Alert {
    QPointer<QMessageBox> box;  // null once the user has closed it
    int place = 0;              // its step from the centre of the window
  };

  bool closed_ = false;
  std::map<int, Alert> alerts_;
};

}  // namespace talviq
