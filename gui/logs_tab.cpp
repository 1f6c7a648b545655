#include "gui/logs_tab.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include "gui/fonts.hpp"
#include "gui/log_layout.hpp"
#include "gui/log_queue.hpp"

namespace talviq {

LogsTab::LogsTab(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  text = new QPlainTextEdit;
  auto* document = new QTextDocument(text);
  document->setDocumentLayout(new LogLayout(document));
  text->setDocument(document);
  text->setFont(mono_font(10));
  text->setLineWrapMode(QPlainTextEdit::NoWrap);
  text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Bounded as the queue is, so that a long flood of lines costs no more memory, nor time to
  // close, than a full queue. The line after the last break is one more block.
  text->setMaximumBlockCount(static_cast<int>(LogQueue::kCapacity) + 1);
  // No undo history: it would double what the view holds.
  text->setUndoRedoEnabled(false);
  QPalette palette = text->palette();
  palette.setColor(QPalette::Base, QColor("#0b1228"));
  palette.setColor(QPalette::Text, QColor("#cde7ff"));  // the caret takes this colour too
  text->setPalette(palette);
  layout->addWidget(text);

  warning_.setForeground(QColor("#fbbf24"));
  error_.setForeground(QColor("#ff6b6b"));
  debug_.setForeground(QColor("#94a3c4"));
}

void LogsTab::append_entries(const std::vector<std::string>& entries) {
  if (entries.empty()) return;
  // A separate cursor leaves the user's own caret and selection out of the insertion.
  QTextCursor cursor(text->document());
  cursor.movePosition(QTextCursor::End);
  // Groups the batch into one edit, so the layout is updated once rather than for each entry.
  cursor.beginEditBlock();
  for (const std::string& entry : entries) {
    const QTextCharFormat* format = &info_;
    switch (log_tag(entry)) {
      case LogTag::warning:
        format = &warning_;
        break;
      case LogTag::error:
        format = &error_;
        break;
      case LogTag::debug:
        format = &debug_;
        break;
      case LogTag::info:
        break;
    }
    QString line = QString::fromUtf8(entry.data(), static_cast<qsizetype>(entry.size()));
    line += QChar('\n');
    cursor.insertText(line, *format);
  }
  cursor.endEditBlock();
  QScrollBar* bar = text->verticalScrollBar();
  // Done after the edit block, when the range includes the new lines. It also pulls the view down
  // if the user had scrolled up.
  bar->setValue(bar->maximum());
}

void LogsTab::clear() {
  text->clear();
#ifdef __GLIBC__
  // glibc keeps freed pages for later; a cleared view should give them back to the system.
  ::malloc_trim(0);
#endif
}

}  // namespace talviq
