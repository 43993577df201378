/*
 * Implements the dialog model's controls and dialogs. Each setter on a Control compares the new
 * value with the stored one and returns early when they are equal. Otherwise it stores the value
 * and only then reports through its owning Dialog, which passes the change to each registered
 * observer. List box item edits go through reportItems so a renderer can follow one insertion or
 * removal. Other control changes go through report, and the dialog's own caption, visibility and
 * position go through reportDialog. User actions come the other way: a front end changes the model
 * and then calls notify, which hands the event to the single installed handler.
 */
#include "dialog/dialog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace qv::dialog {

namespace {

// A function-local static lets the const accessors return a reference to empty text for
// out-of-range requests; the reference stays valid after the call returns.
const std::string& emptyText() {
  static const std::string kEmpty;
  return kEmpty;
}

}  // namespace

// --- Control ---------------------------------------------------------------

Control::Control(Dialog& owner, ControlKind kind, int id, std::string text, Rect rect,
                 std::uint32_t style, std::string name)
    : owner_(owner),
      kind_(kind),
      id_(id),
      name_(std::move(name)),
      text_(std::move(text)),
      rect_(rect),
      style_(style) {}

// Both forwarders reach private Dialog members, which Control may call as Dialog's friend.
void Control::changed(Change what) { owner_.report(*this, what); }

void Control::changedItems(ItemsEdit edit) { owner_.reportItems(*this, edit); }

// Setting the text already held reports nothing, so observers only hear real changes.
void Control::setText(std::string text) {
  if (text == text_) return;
  text_ = std::move(text);
  changed(Change::Text);
}

void Control::setVisible(bool visible) {
  // Visibility lives only as the kHidden bit in style_, so visible(), has(kHidden) and style()
  // always agree.
  if (visible == this->visible()) return;
  if (visible) {
    style_ &= ~static_cast<std::uint32_t>(kHidden);
  } else {
    style_ |= kHidden;
  }
  changed(Change::Visibility);
}

void Control::setChecked(bool checked) {
  if (checked == checked_) return;
  checked_ = checked;
  changed(Change::Check);
}

// List box. Selection and caret follow the items they point at, like a
// Win32 list box: an insertion or deletion before them shifts them, deleting
// the selected item clears the selection, and deleting the caret item leaves
// the caret on the item that moved into its place (or the new last item).

int Control::addItem(std::string text) {
  items_.push_back(std::move(text));
  // Taken after push_back, so the index is the new last position, e.g. 3 when the list held three
  // items.
  const int index = itemCount() - 1;
  changedItems({ItemsEdit::Kind::Inserted, index});
  return index;
}

void Control::insertItem(int index, std::string text) {
  // An index equal to itemCount() also lands here, and appending gives the same result as
  // inserting there.
  if (index < 0 || index >= itemCount()) {
    addItem(std::move(text));
    return;
  }
  items_.insert(items_.begin() + index, std::move(text));
  bool moved = false;
  // Example: items A, B, C with B selected (1); inserting at 1 pushes B to 2, so the selection
  // becomes 2. Index is at least 0 here, so a selection or caret of -1 never moves.
  if (selectedItem_ >= index) {
    ++selectedItem_;
    moved = true;
  }
  if (caret_ >= index) {
    ++caret_;
    moved = true;
  }
  // The inserted item is reported before the shifted selection, so an observer already has the row
  // the new selection points at.
  changedItems({ItemsEdit::Kind::Inserted, index});
  if (moved) changed(Change::Selection);
}

bool Control::deleteItem(int index) {
  if (index < 0 || index >= itemCount()) return false;
  items_.erase(items_.begin() + index);
  const int oldSelected = selectedItem_;
  const int oldCaret = caret_;
  // Caret example: with three items and the caret on 2, deleting 2 leaves two items and moves the
  // caret to 1. Deleting item 1 with the caret on 1 keeps the caret at 1, now on the item that
  // moved up.
  if (selectedItem_ == index) {
    selectedItem_ = -1;
  } else if (selectedItem_ > index) {
    --selectedItem_;
  }
  if (caret_ > index) {
    --caret_;
  } else if (caret_ == index && caret_ >= itemCount()) {
    caret_ = itemCount() - 1;
  }
  changedItems({ItemsEdit::Kind::Removed, index});
  // Selection is reported only when the selected index or the caret actually changed.
  if (selectedItem_ != oldSelected || caret_ != oldCaret) changed(Change::Selection);
  return true;
}

void Control::clearItems() {
  // An empty list with no selection and no caret reports nothing; otherwise a Reset is reported,
  // with index -1.
  if (items_.empty() && selectedItem_ < 0 && caret_ < 0) return;
  const bool hadSelection = selectedItem_ >= 0 || caret_ >= 0;
  items_.clear();
  selectedItem_ = -1;
  caret_ = -1;
  changedItems({ItemsEdit::Kind::Reset, -1});
  if (hadSelection) changed(Change::Selection);
}

void Control::setSelectedItem(int index) {
  // Indexes outside -1..itemCount()-1 are ignored without a report; -1 clears the selection but
  // leaves the caret where it was.
  if (index < -1 || index >= itemCount()) return;
  if (index == -1) {
    if (selectedItem_ == -1) return;
    selectedItem_ = -1;
  } else {
    // Selecting also moves the caret, so only both already on the index skips the report.
    if (selectedItem_ == index && caret_ == index) return;
    selectedItem_ = index;
    caret_ = index;
  }
  changed(Change::Selection);
}

// List view.

void Control::addColumn(std::string title, int width) {
  columns_.push_back(ListColumn{std::move(title), width});
  // Existing rows are padded with empty texts to one per column; rows holding more texts keep
  // them.
  for (ListRow& row : rows_) {
    if (row.texts.size() < columns_.size()) row.texts.resize(columns_.size());
  }
  changed(Change::Rows);
}

int Control::insertRow(int index, std::int64_t data, std::vector<std::string> texts) {
  // A negative index or one past the end appends; the returned index is where the row actually
  // went.
  if (index < 0 || index > rowCount()) index = rowCount();
  if (texts.size() < columns_.size()) texts.resize(columns_.size());
  // New rows start unselected and with no tooltip; shorter text lists were padded to the column
  // count first.
  rows_.insert(rows_.begin() + index, ListRow{data, std::move(texts), false, {}});
  changed(Change::Rows);
  return index;
}

// A linear scan from the top, so with duplicate data the topmost row wins.
int Control::findRow(std::int64_t data) const {
  for (int i = 0; i < rowCount(); ++i) {
    if (rows_[static_cast<std::size_t>(i)].data == data) return i;
  }
  return -1;
}

const std::string& Control::cell(int row, int column) const {
  // Any column past the row's own texts also yields empty text, without growing the row.
  if (row < 0 || row >= rowCount() || column < 0) return emptyText();
  const auto& texts = rows_[static_cast<std::size_t>(row)].texts;
  if (static_cast<std::size_t>(column) >= texts.size()) return emptyText();
  return texts[static_cast<std::size_t>(column)];
}

void Control::setCell(int row, int column, std::string text) {
  if (row < 0 || row >= rowCount() || column < 0) return;
  // A list view has no cell outside its columns.
  if (static_cast<std::size_t>(column) >= columns_.size()) return;
  auto& texts = rows_[static_cast<std::size_t>(row)].texts;
  // A row whose texts are shorter than the columns is padded before the write; writing the same
  // text reports nothing.
  if (static_cast<std::size_t>(column) >= texts.size()) texts.resize(columns_.size());
  if (texts[static_cast<std::size_t>(column)] == text) return;
  texts[static_cast<std::size_t>(column)] = std::move(text);
  changed(Change::Rows);
}

const std::string& Control::rowTooltip(int row) const {
  if (row < 0 || row >= rowCount()) return emptyText();
  return rows_[static_cast<std::size_t>(row)].tooltip;
}

void Control::setRowTooltip(int row, std::string text) {
  if (row < 0 || row >= rowCount()) return;
  std::string& tooltip = rows_[static_cast<std::size_t>(row)].tooltip;
  if (tooltip == text) return;
  tooltip = std::move(text);
  changed(Change::Rows);
}

bool Control::deleteRow(int row) {
  if (row < 0 || row >= rowCount()) return false;
  // Only Rows is reported, even when the removed row was selected.
  rows_.erase(rows_.begin() + row);
  changed(Change::Rows);
  return true;
}

void Control::clearRows() {
  if (rows_.empty()) return;
  rows_.clear();
  changed(Change::Rows);
}

void Control::setRowSelected(int row, bool selected) {
  if (row < 0 || row >= rowCount()) return;
  ListRow& r = rows_[static_cast<std::size_t>(row)];
  if (r.selected == selected) return;
  r.selected = selected;
  changed(Change::Selection);
}

void Control::clearRowSelection() {
  bool any = false;
  for (ListRow& r : rows_) {
    // Every row is cleared, while any records whether one was selected, so an unselected list
    // reports nothing.
    any = any || r.selected;
    r.selected = false;
  }
  if (any) changed(Change::Selection);
}

int Control::nextSelectedRow(int after) const {
  // std::max makes after = -1 (or lower) start at row 0; after = 3 starts at row 4.
  for (int i = std::max(after + 1, 0); i < rowCount(); ++i) {
    if (rows_[static_cast<std::size_t>(i)].selected) return i;
  }
  return -1;
}

void Control::sortRows(const std::function<bool(const ListRow&, const ListRow&)>& less) {
  // Fewer than two rows or an empty function changes nothing and reports nothing. stable_sort
  // keeps rows that compare equal in their current order.
  if (rows_.size() < 2 || !less) return;
  std::stable_sort(rows_.begin(), rows_.end(), less);
  changed(Change::Rows);
}

void Control::setSortIndicator(SortIndicator sort) {
  if (sort == sort_) return;
  sort_ = sort;
  changed(Change::Sort);
}

// --- Dialog ----------------------------------------------------------------

Dialog::Dialog(int id, std::string name, std::string caption, int width, int height,
               std::string font, int fontSize)
    : id_(id),
      name_(std::move(name)),
      caption_(std::move(caption)),
      width_(width),
      height_(height),
      font_(std::move(font)),
      fontSize_(fontSize) {}

void Dialog::setCaption(std::string caption) {
  if (caption == caption_) return;
  caption_ = std::move(caption);
  reportDialog();
}

void Dialog::setVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  reportDialog();
}

void Dialog::moveTo(int x, int y) {
  // The dialog's own changes go to dialogChanged; moving to the current position reports nothing.
  if (x == x_ && y == y_) return;
  x_ = x;
  y_ = y;
  reportDialog();
}

Control& Dialog::add(ControlKind kind, int id, std::string text, Rect rect, std::uint32_t style,
                     std::string name) {
  // Each control is heap-allocated, so references returned by add and at stay put when the vector
  // grows and moves its pointers.
  controls_.push_back(
      std::make_unique<Control>(*this, kind, id, std::move(text), rect, style, std::move(name)));
  return *controls_.back();
}

Control* Dialog::find(int id) const {
  // Many controls are added with kNoId, so that id must never match one of them.
  if (id == kNoId) return nullptr;
  for (const auto& c : controls_) {
    if (c->id() == id) return c.get();
  }
  return nullptr;
}

Control* Dialog::findByName(std::string_view name) const {
  // Unnamed controls have an empty name, so an empty name must not match the first of them.
  if (name.empty()) return nullptr;
  for (const auto& c : controls_) {
    if (c->name() == name) return c.get();
  }
  return nullptr;
}

Control& Dialog::at(int id) const {
  Control* c = find(id);
  if (c == nullptr) {
    // A page asked for a control its own dialog does not have: a programming
    // error that no input can cause.
    std::fprintf(stderr, "dialog %d (%s) has no control %d\n", id_, name_.c_str(), id);
    std::abort();
  }
  return *c;
}

void Dialog::addObserver(DialogObserver* observer) {
  // Null and already-registered observers are ignored, so each observer hears a change once.
  if (observer == nullptr) return;
  if (std::find(observers_.begin(), observers_.end(), observer) != observers_.end()) return;
  observers_.push_back(observer);
}

void Dialog::removeObserver(DialogObserver* observer) {
  // Removing an observer that is not registered leaves the list unchanged.
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void Dialog::notify(Control& control, Notify what, int arg, int column) {
  if (!handler_) return;
  // The handler may replace itself (or clear it) while it runs.
  Handler handler = handler_;
  handler(control, what, arg, column);
}

void Dialog::report(Control& control, Change what) {
  // Observers may add or remove observers while being told.
  const std::vector<DialogObserver*> observers = observers_;
  for (DialogObserver* o : observers) {
    // An observer removed by an earlier one during this loop is skipped.
    if (std::find(observers_.begin(), observers_.end(), o) != observers_.end()) {
      o->controlChanged(control, what);
    }
  }
}

void Dialog::reportItems(Control& control, ItemsEdit edit) {
  // Same snapshot-and-recheck pattern as report, for per-item list box edits.
  const std::vector<DialogObserver*> observers = observers_;
  for (DialogObserver* o : observers) {
    if (std::find(observers_.begin(), observers_.end(), o) != observers_.end()) {
      o->itemsChanged(control, edit);
    }
  }
}

void Dialog::reportDialog() {
  // Same snapshot-and-recheck pattern, for changes to the dialog itself.
  const std::vector<DialogObserver*> observers = observers_;
  for (DialogObserver* o : observers) {
    if (std::find(observers_.begin(), observers_.end(), o) != observers_.end()) {
      o->dialogChanged(*this);
    }
  }
}

}  // namespace qv::dialog
