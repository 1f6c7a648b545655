// The fourth tab, "📜 ログ": every log record of the process, coloured by level.
#pragma once

#include <QPlainTextEdit>
#include <QTextCharFormat>
#include <QWidget>
#include <string>
#include <vector>

namespace talviq {

class LogsTab final : public QWidget {
 public:
  explicit LogsTab(QWidget* parent = nullptr);

  // Appends each entry and a line break with its level's colour; when anything was added,
  // scrolls so that the end is visible.
  void append_entries(const std::vector<std::string>& entries);
  void clear();

  // The text area; not read-only, as it has always been.
  QPlainTextEdit* text = nullptr;

 private:
  QTextCharFormat info_;
  QTextCharFormat warning_;
  QTextCharFormat error_;
  QTextCharFormat debug_;
};

}  // namespace talviq
