/*
 * Draws "Status" cells as progress bars and builds cell tooltips. paint asks progressOf, which
 * needs the column title and leadingPercentage, whether to draw a bar; otherwise the cell is drawn
 * as usual. helpEvent shows what tooltipOf returns, and tooltipOf joins textIsCut's verdict with
 * the row's own tooltip.
 */
#include "gui/cell_delegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <QToolTip>
#include <algorithm>
#include <cmath>

namespace qv::gui {

namespace {

// The steps a bar is drawn in: a tenth of a percent.
constexpr int kBarSteps = 1000;

}  // namespace

// Accepts only ASCII digits and at most one point, with no sign, and needs a '%' right after them.
// "49.70% (199.9k/s)" stops at 5 and gives 0.497; ".5%" gives 0.005; empty text gives none.
std::optional<double> leadingPercentage(const QString& text) {
  int end = 0;
  int digits = 0;
  bool point = false;
  while (end < text.size()) {
    const QChar c = text[end];
    if (c.isDigit() && c.unicode() < 128) {
      ++digits;
    } else if (c == QLatin1Char('.') && !point) {
      point = true;
    } else {
      break;
    }
    ++end;
  }
  if (digits == 0 || end >= text.size() || text[end] != QLatin1Char('%')) return std::nullopt;
  bool ok = false;
  const double percent = text.left(end).toDouble(&ok);
  if (!ok || !std::isfinite(percent)) return std::nullopt;
  return std::clamp(percent / 100.0, 0.0, 1.0);
}

std::optional<double> CellDelegate::progressOf(const QModelIndex& index) {
  if (!index.isValid()) return std::nullopt;
  const QString title =
      index.model()->headerData(index.column(), Qt::Horizontal, Qt::DisplayRole).toString();
  // The column must be titled exactly "Status"; the comparison is case-sensitive.
  if (title != QLatin1String("Status")) return std::nullopt;
  return leadingPercentage(index.data(Qt::DisplayRole).toString());
}

void CellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const {
  const std::optional<double> progress = progressOf(index);
  if (!progress) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  // The text is cleared from the copy so that the style draws only the selection and focus behind
  // the bar.
  QStyleOptionViewItem item = option;
  initStyleOption(&item, index);
  const QWidget* widget = option.widget;
  QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
  // The row's selection and focus as for any cell, the bar inside it.
  item.text.clear();
  style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);

  QStyleOptionProgressBar bar;
  bar.initFrom(widget);
  bar.state = option.state | QStyle::State_Horizontal;
  bar.rect = option.rect.adjusted(1, 1, -1, -1);
  bar.minimum = 0;
  bar.maximum = kBarSteps;
  // With 1000 steps, 0.497 gives 497.
  bar.progress = static_cast<int>(std::lround(*progress * kBarSteps));
  bar.textVisible = false;
  style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);

  // The text over it, in the colour that reads on the filled part there and
  // in the cell's text colour beside it.
  const QString text = index.data(Qt::DisplayRole).toString();
  // For a bar 200 pixels wide starting at x = 1, 0.497 × 200 rounds to 99, so fillEnd is 100. At
  // 0% the filled rect is invalid, and at 100% the empty one is, and the loop skips it.
  const int fillEnd = bar.rect.left() + static_cast<int>(std::lround(*progress * bar.rect.width()));
  const QRect filled(bar.rect.topLeft(), QPoint(fillEnd - 1, bar.rect.bottom()));
  const QRect empty(QPoint(fillEnd, bar.rect.top()), bar.rect.bottomRight());
  // Saving and restoring keeps this cell's font, pen and clip from carrying over to later cells.
  painter->save();
  painter->setFont(option.font);
  const struct {
    QRect clip;
    QPalette::ColorRole role;
  } parts[] = {{filled, QPalette::HighlightedText}, {empty, QPalette::Text}};
  for (const auto& part : parts) {
    if (!part.clip.isValid()) continue;
    painter->setClipRect(part.clip);
    painter->setPen(option.palette.color(part.role));
    // Both passes lay the text out over the whole bar, so the two clipped halves line up.
    painter->drawText(bar.rect, Qt::AlignCenter | Qt::TextSingleLine, text);
  }
  painter->restore();
}

bool CellDelegate::textIsCut(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem item = option;
  initStyleOption(&item, index);
  if (item.text.isEmpty()) return false;
  const QWidget* widget = option.widget;
  QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
  const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &item, widget);
  // The style keeps a margin on both sides of the text.
  const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
  // Empty text is never cut.
  return item.fontMetrics.horizontalAdvance(item.text) > textRect.width() - 2 * margin;
}

QString CellDelegate::tooltipOf(const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
  if (!index.isValid()) return {};
  QString text;
  if (textIsCut(option, index)) text = index.data(Qt::DisplayRole).toString();
  const QString rowTip = index.data(Qt::ToolTipRole).toString();
  if (!rowTip.isEmpty()) {
    // A cut text "abc" and a row tip "x" give "abc\nx".
    if (!text.isEmpty()) text += QLatin1Char('\n');
    text += rowTip;
  }
  return text;
}

bool CellDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                             const QStyleOptionViewItem& option, const QModelIndex& index) {
  if (event == nullptr || view == nullptr || event->type() != QEvent::ToolTip) {
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  }
  const QString text = tooltipOf(option, index);
  // Hides any tooltip still showing, and returns false so that the event counts as unhandled.
  if (text.isEmpty()) {
    QToolTip::hideText();
    event->ignore();
    return false;
  }
  // Passing the cell's rect makes Qt hide the tooltip once the cursor leaves that cell.
  QToolTip::showText(event->globalPos(), text, view->viewport(), option.rect);
  return true;
}

}  // namespace qv::gui
