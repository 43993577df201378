#include "gui/controls.h"

#include <QAbstractTableModel>
#include <QCheckBox>
#include <QEvent>
#include <QHeaderView>
#include <QItemSelection>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStringList>
#include <QStyle>
#include <QTextDocument>
#include <QTreeView>
#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "gui/cell_delegate.h"
#include "gui/text.h"

namespace qv::gui {

namespace {

using dialog::Change;
using dialog::Control;
using dialog::ControlKind;
using dialog::Notify;

// A read-only edit shows the window's colour behind its text, so that it
// reads as a display rather than a field to type in. Tab passes it by; a
// click still focuses it, so that its text can be selected and copied.
void showAsReadOnly(QWidget* widget) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Base, palette.color(QPalette::Window));
  widget->setPalette(palette);
  widget->setFocusPolicy(Qt::ClickFocus);
}

// Enter released in a single-line edit is reported to the handler (the
// Search page starts its search on it; other pages ignore it).
void notifyEnterReleased(Control& edit) { edit.dialog().notify(edit, Notify::EnterReleased); }

// --- static -------------------------------------------------------------------

class LabelView final : public ControlView {
 public:
  LabelView(Control& control, QWidget* parent, const QRect& geometry)
      : ControlView(control), label_(new QLabel(parent)), rect_(geometry) {
    label_->setTextFormat(Qt::PlainText);  // texts from peers are never markup
    const Qt::Alignment horizontal =
        control.has(dialog::kRightAlign) ? Qt::AlignRight : Qt::AlignLeft;
    label_->setAlignment(horizontal | Qt::AlignTop);
    // A static with room for two lines breaks its text at word ends; one of a
    // single line keeps it on that line.
    label_->setWordWrap(geometry.height() >= 2 * label_->fontMetrics().height());
    setUp(label_, geometry);
    apply(Change::Text);
  }
  QWidget* widget() const override { return label_; }
  void apply(Change what) override {
    if (what != Change::Text) return;
    text_ = fromModelLines(control_.text());
    label_->setText(text_);
    fitText();
  }
  void setPlace(const QRect& place) override {
    rect_ = place;
    fitText();
  }

 private:
  // The layout was made for a narrower font than most desktops have: a text
  // that does not fit its rectangle gets the room it needs, to the right for
  // a single line and downward for wrapped lines, rather than being cut.
  // A single line grows only into free room: up to the next control on its
  // right or the page's edge. A text longer than that (one set while the
  // program runs) ends in an ellipsis and shows whole as a tooltip.
  void fitText() {
    QRect wanted = rect_;
    QString shown = text_;
    if (label_->wordWrap()) {
      wanted.setHeight(std::max(rect_.height(), label_->heightForWidth(rect_.width())));
    } else if (!control_.has(dialog::kRightAlign)) {
      const QFontMetrics metrics = label_->fontMetrics();
      int width = 0;
      for (const QString& line : text_.split(QLatin1Char('\n'))) {
        width = std::max(width, metrics.horizontalAdvance(line));
      }
      const int room = std::max(rect_.width(), freeRoomRight());
      wanted.setWidth(std::min(room, std::max(rect_.width(), width + 1)));
      if (width + 1 > room && !text_.contains(QLatin1Char('\n'))) {
        shown = metrics.elidedText(text_, Qt::ElideRight, room - 1);
      }
    }
    if (label_->text() != shown) label_->setText(shown);
    label_->setToolTip(shown == text_ ? QString() : text_);
    if (label_->geometry() != wanted) label_->setGeometry(wanted);
  }

  // The width from the label's left edge to the nearest visible control on
  // its right that shares some of its rows, or to the page's edge.
  int freeRoomRight() const {
    const QWidget* page = label_->parentWidget();
    if (page == nullptr) return rect_.width();
    int right = page->width();
    for (const QObject* child : page->children()) {
      const auto* other = qobject_cast<const QWidget*>(child);
      if (other == nullptr || other == label_ || other->isHidden()) continue;
      const QRect g = other->geometry();
      if (g.contains(rect_)) continue;  // a frame around the label
      if (g.left() >= rect_.right() && g.top() <= rect_.bottom() && g.bottom() >= rect_.top()) {
        right = std::min(right, g.left() - 1);
      }
    }
    return right - rect_.left();
  }

  QLabel* label_;
  QRect rect_;    // where the model puts it
  QString text_;  // the model's text, whole
};

// --- group box ----------------------------------------------------------------

// A classic group box: an etched frame whose top line runs through the middle
// of the title. Only drawn; clicks go to what lies beneath.
class GroupFrame final : public QWidget {
 public:
  explicit GroupFrame(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  const QString& title() const { return title_; }
  void setTitle(const QString& title) {
    title_ = title;
    setAccessibleName(title);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QFontMetrics metrics = fontMetrics();
    const QRect frame = rect().adjusted(0, metrics.height() / 2, -2, -2);
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(frame);
    painter.setPen(palette().color(QPalette::Light));
    painter.drawRect(frame.translated(1, 1));
    if (title_.isEmpty()) return;
    const int left = metrics.averageCharWidth() + 2;
    const int width = std::min(metrics.horizontalAdvance(title_) + 4, this->width() - left - 2);
    const QRect text(left, 0, width, metrics.height());
    painter.fillRect(text, palette().color(QPalette::Window));
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(text.adjusted(2, 0, -2, 0),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title_);
  }

 private:
  QString title_;
};

class GroupView final : public ControlView {
 public:
  GroupView(Control& control, QWidget* parent, const QRect& geometry)
      : ControlView(control), frame_(new GroupFrame(parent)) {
    setUp(frame_, geometry);
    frame_->lower();  // beneath the controls it frames
    apply(Change::Text);
  }
  QWidget* widget() const override { return frame_; }
  void apply(Change what) override {
    if (what == Change::Text) frame_->setTitle(fromModel(control_.text()));
  }

 private:
  GroupFrame* frame_;
};

// --- button -------------------------------------------------------------------

class ButtonView final : public ControlView {
 public:
  ButtonView(Control& control, QWidget* parent, const QRect& geometry)
      : ControlView(control), button_(new QPushButton(parent)) {
    button_->setAutoDefault(false);
    button_->setDefault(control.has(dialog::kDefaultButton));
    if (control.has(dialog::kLeftText)) {
      button_->setStyleSheet(
          QStringLiteral("QPushButton { text-align: left; padding-left: 4px; }"));
    }
    setUp(button_, geometry);
    apply(Change::Text);
    connect(button_, &QPushButton::clicked, this,
            [this] { control_.dialog().notify(control_, Notify::Clicked); });
  }
  QWidget* widget() const override { return button_; }
  void apply(Change what) override {
    if (what == Change::Text) button_->setText(fromModel(control_.text()));
  }

 private:
  QPushButton* button_;
};

// --- check box ----------------------------------------------------------------

class CheckView final : public ControlView {
 public:
  CheckView(Control& control, QWidget* parent, const QRect& geometry)
      : ControlView(control), box_(new QCheckBox(parent)) {
    setUp(box_, geometry);
    apply(Change::Text);
    apply(Change::Check);
    connect(box_, &QCheckBox::clicked, this, [this](bool checked) {
      if (control_.has(dialog::kAutoCheck)) {
        writing_ = true;
        control_.setChecked(checked);
        writing_ = false;
      } else {
        // A box that does not toggle itself shows what the model says.
        apply(Change::Check);
      }
      control_.dialog().notify(control_, Notify::Clicked);
    });
  }
  QWidget* widget() const override { return box_; }
  void apply(Change what) override {
    if (what == Change::Text) box_->setText(fromModel(control_.text()));
    if (what == Change::Check && box_->isChecked() != control_.checked()) {
      const QSignalBlocker block(box_);
      box_->setChecked(control_.checked());
    }
  }

 private:
  QCheckBox* box_;
};

// --- single-line edit -----------------------------------------------------------

class LineEditView final : public ControlView {
 public:
  LineEditView(Control& control, QWidget* parent, const QRect& geometry)
      : ControlView(control), edit_(new QLineEdit(parent)) {
    edit_->setReadOnly(control.has(dialog::kReadOnly));
    if (control.has(dialog::kReadOnly)) showAsReadOnly(edit_);
    edit_->setTextMargins(0, 0, 0, 0);
    setUp(edit_, geometry);
    apply(Change::Text);
    connect(edit_, &QLineEdit::textEdited, this, [this](const QString& text) {
      writing_ = true;
      control_.setText(toModel(text));
      writing_ = false;
    });
    edit_->installEventFilter(this);
  }
  QWidget* widget() const override { return edit_; }
  void apply(Change what) override {
    if (what != Change::Text || writing_) return;
    const QString text = fromModel(control_.text());
    // Setting the same text again would move the caret; a new text is shown
    // from its start, as a classic edit does.
    if (edit_->text() == text) return;
    edit_->setText(text);
    edit_->setCursorPosition(0);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == edit_ && event->type() == QEvent::KeyRelease) {
      const auto* key = static_cast<QKeyEvent*>(event);
      if (!key->isAutoRepeat() && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
        notifyEnterReleased(control_);
      }
    }
    return false;
  }

 private:
  QLineEdit* edit_;
};

// --- multi-line edit ------------------------------------------------------------

class TextEditView final : public ControlView {
 public:
  TextEditView(Control& control, QWidget* parent, const QRect& geometry)
      : ControlView(control), edit_(new QPlainTextEdit(parent)) {
    edit_->setReadOnly(control.has(dialog::kReadOnly));
    if (control.has(dialog::kReadOnly)) showAsReadOnly(edit_);
    edit_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    edit_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    edit_->setVerticalScrollBarPolicy(control.has(dialog::kVScroll) ? Qt::ScrollBarAsNeeded
                                                                    : Qt::ScrollBarAlwaysOff);
    edit_->document()->setDocumentMargin(1);
    setUp(edit_, geometry);
    apply(Change::Text);
    edit_->installEventFilter(this);
    connect(edit_, &QPlainTextEdit::textChanged, this, [this] {
      if (applying_) return;
      writing_ = true;
      control_.setText(toModelLines(edit_->toPlainText()));
      writing_ = false;
    });
  }
  QWidget* widget() const override { return edit_; }
  void apply(Change what) override {
    if (what != Change::Text || writing_) return;
    const QString text = fromModelLines(control_.text());
    if (edit_->toPlainText() == text) return;
    applying_ = true;
    edit_->setPlainText(text);
    applying_ = false;
    fitLines();
  }

 private:
  // A read-only panel without a scroll bar is laid out for as many lines as
  // it shows; where the desktop's font needs more height for them, its font
  // is made smaller until they fit (and back when they fit again).
  void fitLines() {
    if (!control_.has(dialog::kReadOnly) || control_.has(dialog::kVScroll) || !edit_->isVisible())
      return;
    if (!baseFont_) baseFont_ = edit_->font();
    QFont font = *baseFont_;
    if (edit_->font() != font) edit_->setFont(font);
    while (!linesFit() && font.pointSizeF() - 0.5 >= 5.0) {
      font.setPointSizeF(font.pointSizeF() - 0.5);
      edit_->setFont(font);
    }
  }
  bool linesFit() const {
    const int lines = edit_->document()->lineCount();
    const int margin = static_cast<int>(edit_->document()->documentMargin());
    return lines * edit_->fontMetrics().lineSpacing() + 2 * margin <=
           edit_->contentsRect().height();
  }

 protected:
  // The room is known once the panel is shown, and changes with its size.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == edit_ && (event->type() == QEvent::Show || event->type() == QEvent::Resize)) {
      fitLines();
    }
    return false;
  }

 private:
  QPlainTextEdit* edit_;
  std::optional<QFont> baseFont_;
  bool applying_ = false;
};

// --- list box -------------------------------------------------------------------

// A single-selection list whose selection a click can move but never clear,
// like a classic list box (Qt would let Ctrl+click deselect).
class ListBoxWidget final : public QListWidget {
 public:
  using QListWidget::QListWidget;

 protected:
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                       const QEvent* event) const override {
    if (!index.isValid()) return QItemSelectionModel::NoUpdate;
    QItemSelectionModel::SelectionFlags flags = QListWidget::selectionCommand(index, event);
    if (flags & (QItemSelectionModel::Deselect | QItemSelectionModel::Toggle)) {
      flags = QItemSelectionModel::ClearAndSelect;
    }
    return flags;
  }
};

class ListBoxView final : public ControlView {
 public:
  ListBoxView(Control& control, QWidget* parent, const QRect& geometry)
      : ControlView(control), list_(new ListBoxWidget(parent)) {
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollBarPolicy(control.has(dialog::kVScroll) ? Qt::ScrollBarAsNeeded
                                                                    : Qt::ScrollBarAlwaysOff);
    list_->setUniformItemSizes(true);
    setUp(list_, geometry);
    apply(Change::Items);
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] { onUserSelection(); });
    connect(list_, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* item) { onDoubleClick(list_->row(item)); });
  }
  QWidget* widget() const override { return list_; }

  void apply(Change what) override {
    if (writing_) return;
    if (what == Change::Items) {
      refillItems();
      applySelection();
    } else if (what == Change::Selection) {
      applySelection();
    }
  }

  void applyItems(const dialog::ItemsEdit& edit) override {
    if (writing_) return;
    if (!applyItemEdit(edit)) refillItems();
    applySelection();
  }

 private:
  // One item inserted or removed, as the model did it; false when the widget
  // was not one item away from the model, and has to be refilled.
  bool applyItemEdit(const dialog::ItemsEdit& edit) {
    const int count = control_.itemCount();
    const int index = edit.index;
    applying_ = true;
    bool done = false;
    {
      const QSignalBlocker block(list_);
      if (edit.kind == dialog::ItemsEdit::Kind::Inserted && list_->count() == count - 1 &&
          index >= 0 && index < count) {
        list_->insertItem(index, fromModel(control_.items()[static_cast<std::size_t>(index)]));
        done = true;
      } else if (edit.kind == dialog::ItemsEdit::Kind::Removed && list_->count() == count + 1 &&
                 index >= 0 && index <= count) {
        delete list_->takeItem(index);
        done = true;
      }
    }
    applying_ = false;
    return done;
  }

  void refillItems() {
    const auto& items = control_.items();
    bool same = list_->count() == control_.itemCount();
    for (int i = 0; same && i < list_->count(); ++i) {
      same = list_->item(i)->text() == fromModel(items[static_cast<std::size_t>(i)]);
    }
    if (same) return;
    QStringList texts;
    texts.reserve(control_.itemCount());
    for (const std::string& item : items) texts.push_back(fromModel(item));
    const int scroll = list_->verticalScrollBar()->value();
    applying_ = true;
    {
      const QSignalBlocker block(list_);
      list_->clear();
      list_->addItems(texts);
    }
    applying_ = false;
    list_->verticalScrollBar()->setValue(scroll);
  }

  void applySelection() {
    const int selected = control_.selectedItem();
    const int caret = control_.caret();
    QItemSelectionModel* selection = list_->selectionModel();
    applying_ = true;
    {
      const QSignalBlocker block(list_);
      const QModelIndexList now = selection->selectedIndexes();
      const bool sameSelection =
          selected < 0 ? now.isEmpty() : (now.size() == 1 && now.front().row() == selected);
      if (!sameSelection) {
        if (selected < 0) {
          selection->clearSelection();
        } else {
          selection->select(list_->model()->index(selected, 0),
                            QItemSelectionModel::ClearAndSelect);
        }
      }
      if (list_->currentRow() != caret) {
        selection->setCurrentIndex(caret < 0 ? QModelIndex() : list_->model()->index(caret, 0),
                                   QItemSelectionModel::NoUpdate);
      }
    }
    applying_ = false;
    list_->viewport()->update();
  }

  void onUserSelection() {
    if (applying_) return;
    const QModelIndexList rows = list_->selectionModel()->selectedIndexes();
    const int row = rows.isEmpty() ? -1 : rows.front().row();
    writing_ = true;
    control_.setSelectedItem(row);
    writing_ = false;
    if (control_.has(dialog::kNotify)) control_.dialog().notify(control_, Notify::SelectionChanged);
  }

  void onDoubleClick(int row) {
    if (row < 0 || row >= control_.itemCount()) return;
    writing_ = true;
    control_.setSelectedItem(row);
    writing_ = false;
    if (control_.has(dialog::kNotify)) control_.dialog().notify(control_, Notify::DoubleClicked);
  }

  ListBoxWidget* list_;
  bool applying_ = false;
};

// --- list view ------------------------------------------------------------------

// The model's rows as a table: read straight from the control, so the view
// always shows the rows in the model's order.
class RowsModel final : public QAbstractTableModel {
 public:
  RowsModel(const Control& control, QObject* parent)
      : QAbstractTableModel(parent), control_(control) {}

  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : rows_; }
  int columnCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : columns_;
  }
  // A cell's text, and its row's tooltip (the same over every cell of the
  // row; none when the row has none).
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid()) return {};
    if (role == Qt::DisplayRole) return fromModel(control_.cell(index.row(), index.column()));
    if (role == Qt::ToolTipRole) {
      const std::string& tooltip = control_.rowTooltip(index.row());
      if (!tooltip.empty()) return fromModel(tooltip);
    }
    return {};
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || section < 0 || section >= columns_) return {};
    if (role != Qt::DisplayRole) return {};
    return fromModel(control_.columns()[static_cast<std::size_t>(section)].title);
  }

  // Follows the control: a change of shape resets the table; texts changed
  // in place (or rows reordered) only repaint it. True when reset.
  bool refresh() {
    const int rows = control_.rowCount();
    const int columns = static_cast<int>(control_.columns().size());
    if (rows != rows_ || columns != columns_) {
      beginResetModel();
      rows_ = rows;
      columns_ = columns;
      endResetModel();
      return true;
    }
    if (rows > 0 && columns > 0) emit dataChanged(index(0, 0), index(rows - 1, columns - 1));
    return false;
  }

 private:
  const Control& control_;
  int rows_ = 0;
  int columns_ = 0;
};

class ListViewView final : public ControlView {
 public:
  ListViewView(Control& control, QWidget* parent, const QRect& geometry, const DialogUnits& units)
      : ControlView(control),
        view_(new QTreeView(parent)),
        model_(new RowsModel(control, view_)),
        units_(units) {
    view_->setModel(model_);
    view_->setItemDelegate(new CellDelegate(view_));
    view_->setRootIsDecorated(false);
    view_->setItemsExpandable(false);
    view_->setIndentation(0);
    view_->setUniformRowHeights(true);
    view_->setAllColumnsShowFocus(true);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setSelectionMode(control.has(dialog::kMultiSelect) ? QAbstractItemView::ExtendedSelection
                                                              : QAbstractItemView::SingleSelection);
    view_->setFrameShadow(control.has(dialog::kClientEdge) ? QFrame::Sunken : QFrame::Plain);
    QHeaderView* header = view_->header();
    // The last column takes what a widened list gains.
    header->setStretchLastSection(true);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setHighlightSections(false);
    header->setSectionsMovable(false);
    header->setSectionsClickable(control.has(dialog::kHeaderClickable));
    setUp(view_, geometry);
    apply(Change::Rows);
    apply(Change::Sort);

    connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { onUserSelection(); });
    connect(view_, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex& index) { onDoubleClick(index.row(), index.column()); });
    connect(header, &QHeaderView::sectionClicked, this, [this](int column) {
      if (!control_.has(dialog::kHeaderClickable)) return;
      control_.dialog().notify(control_, Notify::ColumnClicked, column);
      // The header turned its indicator round by itself; it shows what the
      // model says instead.
      apply(Change::Sort);
    });
  }
  QWidget* widget() const override { return view_; }

  void apply(Change what) override {
    if (writing_) return;
    if (what == Change::Rows) {
      const int columns = model_->columnCount({});
      const int scroll = view_->verticalScrollBar()->value();
      applying_ = true;
      const bool reset = model_->refresh();
      applying_ = false;
      if (model_->columnCount({}) != columns) applyColumnWidths();
      if (reset) {
        view_->doItemsLayout();
        view_->verticalScrollBar()->setValue(scroll);
      }
      applySelection();
    } else if (what == Change::Selection) {
      applySelection();
    } else if (what == Change::Sort) {
      applySortIndicator();
    }
  }

 private:
  void applySortIndicator() {
    const dialog::SortIndicator sort = control_.sortIndicator();
    QHeaderView* header = view_->header();
    header->setSortIndicatorShown(sort.column >= 0);
    header->setSortIndicator(sort.column,
                             sort.ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
  }

  void applyColumnWidths() {
    const auto& columns = control_.columns();
    std::vector<int> widths;
    int total = 0;
    for (const dialog::ListColumn& column : columns) {
      int width = units_.px(column.width);
      if (column.title == "Status") width = std::max(width, widestStatusWidth());
      widths.push_back(width);
      total += width;
    }
    // A widened Status column takes its room from the first column, so that
    // the columns still fit beside a scroll bar.
    const int room = view_->width() - 2 * view_->frameWidth() -
                     view_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view_);
    if (!widths.empty() && total > room) {
      widths.front() = std::max(widths.front() - (total - room), widths.front() / 2);
    }
    for (std::size_t i = 0; i < widths.size(); ++i) {
      view_->header()->resizeSection(static_cast<int>(i), widths[i]);
    }
  }

  int widestStatusWidth() const {
    // The text, the cell's margins on both sides and the bar's frame.
    const int margin = view_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view_);
    return view_->fontMetrics().horizontalAdvance(QString::fromLatin1(kWidestStatus)) +
           2 * (margin + 1) + 4;
  }

  bool viewRowSelected(int row) const {
    return view_->selectionModel()->isRowSelected(row, QModelIndex());
  }

  void applySelection() {
    const auto& rows = control_.rows();
    bool same = true;
    for (std::size_t i = 0; same && i < rows.size(); ++i) {
      same = viewRowSelected(static_cast<int>(i)) == rows[i].selected;
    }
    if (same) return;
    QItemSelection wanted;
    const int lastColumn = model_->columnCount({}) - 1;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i].selected) continue;
      const int row = static_cast<int>(i);
      wanted.select(model_->index(row, 0), model_->index(row, lastColumn < 0 ? 0 : lastColumn));
    }
    applying_ = true;
    view_->selectionModel()->select(wanted, QItemSelectionModel::ClearAndSelect);
    applying_ = false;
  }

  void onUserSelection() {
    if (applying_) return;
    writing_ = true;
    for (int row = 0; row < control_.rowCount(); ++row) {
      control_.setRowSelected(row, viewRowSelected(row));
    }
    writing_ = false;
  }

  void onDoubleClick(int row, int column) {
    if (row < 0 || row >= control_.rowCount()) return;
    writing_ = true;
    control_.clearRowSelection();
    control_.setRowSelected(row, true);
    writing_ = false;
    applySelection();
    control_.dialog().notify(control_, Notify::RowActivated, row, column);
  }

  QTreeView* view_;
  RowsModel* model_;
  DialogUnits units_;
  bool applying_ = false;
};

}  // namespace

void ControlView::setUp(QWidget* widget, const QRect& geometry) {
  widget->setGeometry(geometry);
  if (!control_.name().empty()) {
    widget->setObjectName(QString::fromStdString(control_.name()));
  } else if (control_.id() != dialog::kNoId) {
    widget->setObjectName(QString::number(control_.id()));
  }
  widget->setVisible(control_.visible());
}

std::unique_ptr<ControlView> makeControlView(Control& control, QWidget* parent,
                                             const QRect& geometry, const DialogUnits& units) {
  switch (control.kind()) {
    case ControlKind::Static:
      return std::make_unique<LabelView>(control, parent, geometry);
    case ControlKind::GroupBox:
      return std::make_unique<GroupView>(control, parent, geometry);
    case ControlKind::Button:
      return std::make_unique<ButtonView>(control, parent, geometry);
    case ControlKind::CheckBox:
      return std::make_unique<CheckView>(control, parent, geometry);
    case ControlKind::Edit:
      if (control.has(dialog::kMultiLine)) {
        return std::make_unique<TextEditView>(control, parent, geometry);
      }
      return std::make_unique<LineEditView>(control, parent, geometry);
    case ControlKind::ListBox:
      return std::make_unique<ListBoxView>(control, parent, geometry);
    case ControlKind::ListView:
      return std::make_unique<ListViewView>(control, parent, geometry, units);
  }
  return nullptr;
}

}  // namespace qv::gui
