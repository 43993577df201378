// How a list view's cells are drawn beyond plain text:
//  - a cell of a "Status" column whose text starts with a percentage
//    ("49.70% (199.9k/s)") is drawn as a progress bar filled that far, with
//    the text over it; other texts ("Complete", "Connecting") stay text
//  - a cell whose text is cut shows the whole text as its tooltip, and any
//    cell shows its row's tooltip (Qt::ToolTipRole), below the whole text
//    when both are shown
// The model's texts are never changed.
#pragma once

#include <QString>
#include <QStyledItemDelegate>
#include <optional>

namespace qv::gui {

// The fraction (0 to 1) a text's leading percentage gives, as in
// "12.5% ..."; none when the text does not start with one. Above 100% is
// taken as 1.
std::optional<double> leadingPercentage(const QString& text);

class CellDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

  // Whether the cell at `index` is drawn as a progress bar.
  static std::optional<double> progressOf(const QModelIndex& index);
  // Whether the text of the cell, laid out as `option` says, is cut.
  bool textIsCut(const QStyleOptionViewItem& option, const QModelIndex& index) const;
  // What hovering the cell shows: its whole text when cut, then its row's
  // tooltip on a line of its own; empty when neither is there.
  QString tooltipOf(const QStyleOptionViewItem& option, const QModelIndex& index) const;
};

}  // namespace qv::gui
