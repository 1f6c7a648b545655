// The panel's three tables: one row selected at a time, fixed column widths, and a height of
// so many rows.
#pragma once

#include <Qt>
#include <span>

class QTreeWidget;
class QTreeWidgetItem;

namespace talviq {

struct TableColumn {
  const char* heading;
  int width;  // px
  Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter;
};

enum class Headings { centred, as_columns };

// Sets the table up for these columns, at least `rows` rows high.
void setup_table(QTreeWidget& table, std::span<const TableColumn> columns, int rows,
                 Headings headings);

// Aligns each cell of a new row as its column says.
void align_cells(QTreeWidgetItem& row, std::span<const TableColumn> columns);

}  // namespace talviq
