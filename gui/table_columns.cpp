/*
 * Applies one list of column descriptions to a tree widget, first to its headings and widths, then
 * row by row to the cells.
 */
#include "gui/table_columns.hpp"

#include <QHeaderView>
#include <QStringList>
#include <QTreeWidget>

namespace talviq {

// The column count is set first, since the widths and heading alignments below are given by column
// index.
void setup_table(QTreeWidget& table, std::span<const TableColumn> columns, int rows,
                 Headings headings) {
  const int count = static_cast<int>(columns.size());
  table.setColumnCount(count);
  table.setRootIsDecorated(false);  // or the indent area keeps the default colour
  table.setUniformRowHeights(true);
  table.setSelectionMode(QAbstractItemView::SingleSelection);
  table.setSelectionBehavior(QAbstractItemView::SelectRows);
  QStringList texts;
  for (const TableColumn& column : columns)
    texts << QString::fromUtf8(column.heading);
  table.setHeaderLabels(texts);
  for (int c = 0; c < count; ++c) {
    table.setColumnWidth(c, columns[c].width);
    table.headerItem()->setTextAlignment(
        c, headings == Headings::centred ? Qt::Alignment(Qt::AlignCenter) : columns[c].alignment);
  }
  // Otherwise the last column would grow to fill the table and lose its given width.
  table.header()->setStretchLastSection(false);
  // With a font 15 px high a row counts as 21, so 6 rows ask for 126 px plus the header and 4.
  const int row = table.fontMetrics().height() + 6;
  table.setMinimumHeight(table.header()->sizeHint().height() + rows * row + 4);
}

void align_cells(QTreeWidgetItem& row, std::span<const TableColumn> columns) {
  for (int c = 0; c < static_cast<int>(columns.size()); ++c)
    row.setTextAlignment(c, columns[c].alignment);
}

}  // namespace talviq
