// A toolkit-free dialog model: the dialogs of the main window and its pages as
// data, with controls found by id (or by name for the list views that have
// none). Front ends (the Qt renderer, the console, tests) draw the model and
// turn user actions into model changes followed by a notification; the pages'
// handlers react to notifications. Every change made through the setters is
// reported to the dialog's observers so that a renderer can follow it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::dialog {

inline constexpr int kNoId = -1;

enum class ControlKind { Static, GroupBox, Button, CheckBox, Edit, ListBox, ListView };

// Style bits of a control (a control may carry several).
enum Style : std::uint32_t {
  kReadOnly = 1u << 0,
  kMultiLine = 1u << 1,
  kAutoScroll = 1u << 2,
  kRightAlign = 1u << 3,
  kHidden = 1u << 4,
  kDefaultButton = 1u << 5,
  kNotify = 1u << 6,  // list box reports selection changes and double-clicks
  kVScroll = 1u << 7,
  kLeftText = 1u << 8,   // button caption aligned left
  kAutoCheck = 1u << 9,  // check box toggles itself when clicked
  kHeaderClickable = 1u << 10,
  kMultiSelect = 1u << 11,
  kShowSelAlways = 1u << 12,
  kClientEdge = 1u << 13,
  kPixels = 1u << 14,  // rect is in pixels (list views), not dialog units
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

struct ListColumn {
  std::string title;
  int width = 0;  // pixels
};

// The column a list view's rows are sorted by and the direction, as its
// header shows them; column -1 when the rows are in no sorted order.
struct SortIndicator {
  int column = -1;
  bool ascending = true;
  bool operator==(const SortIndicator&) const = default;
};

struct ListRow {
  std::int64_t data = 0;           // the row's key (socket, table index, ...)
  std::vector<std::string> texts;  // one per column
  bool selected = false;
  std::string tooltip;  // shown over any cell of the row; empty for none
};

// What changed, as reported to observers.
enum class Change { Text, Check, Items, Selection, Rows, Visibility, Sort };

// A list box's items: appended at the end and dropped from the top cheaply,
// since the longest lists (the host list) grow at one end and shrink at the other.
using ListItems = std::deque<std::string>;

// A change of a list box's items, item by item, so that a renderer can follow
// it without redrawing the whole list: one item inserted at `index` (already
// in the model there) or removed from `index` (already gone), or every item
// replaced (`index` unused).
struct ItemsEdit {
  enum class Kind { Inserted, Removed, Reset };
  Kind kind = Kind::Reset;
  int index = -1;
};

// What the user did, as reported to the dialog's handler. The numbering of the
// first three follows the command notification codes of list boxes and
// buttons (0 clicked, 1 selection changed, 2 double-clicked).
enum class Notify : int {
  Clicked = 0,
  SelectionChanged = 1,
  DoubleClicked = 2,
  ColumnClicked = 100,  // list view header; arg = column
  RowActivated = 101,   // list view double-click; arg = row, column = the column clicked
  EnterReleased = 102,  // the Enter key released in an edit
};

class Dialog;

class Control {
 public:
  Control(Dialog& owner, ControlKind kind, int id, std::string text, Rect rect, std::uint32_t style,
          std::string name = {});
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  Dialog& dialog() const { return owner_; }
  ControlKind kind() const { return kind_; }
  int id() const { return id_; }
  const std::string& name() const { return name_; }  // list views: "ConnectionList", ...
  Rect rect() const { return rect_; }
  std::uint32_t style() const { return style_; }
  bool has(Style s) const { return (style_ & s) != 0; }

  // Text of an edit, static, button, check box or group box.
  const std::string& text() const { return text_; }
  void setText(std::string text);

  bool visible() const { return !has(kHidden); }
  void setVisible(bool visible);

  bool checked() const { return checked_; }
  void setChecked(bool checked);

  // List box: items in order, one selected item (or none) that is also the
  // caret, the item with the keyboard focus.
  const ListItems& items() const { return items_; }
  int itemCount() const { return static_cast<int>(items_.size()); }
  int addItem(std::string text);                 // appends; returns its index
  void insertItem(int index, std::string text);  // index past the end appends
  bool deleteItem(int index);                    // false when out of range
  void clearItems();
  int selectedItem() const { return selectedItem_; }  // -1 = none
  int caret() const { return caret_; }
  void setSelectedItem(int index);  // -1 clears; also moves the caret there

  // List view: columns, rows with item data, several selected rows.
  const std::vector<ListColumn>& columns() const { return columns_; }
  void addColumn(std::string title, int width);
  const std::vector<ListRow>& rows() const { return rows_; }
  int rowCount() const { return static_cast<int>(rows_.size()); }
  int insertRow(
      int index, std::int64_t data,
      std::vector<std::string> texts);   // index past the end appends; returns the index used
  int findRow(std::int64_t data) const;  // first row from the top, -1 when none
  const std::string& cell(int row, int column) const;  // empty text when out of range
  void setCell(int row, int column, std::string text);
  // The row's tooltip, for the row as a whole; empty when it has none or
  // the row is out of range. A change is reported as Change::Rows, like a
  // cell's text; setting the text it has already reports nothing.
  const std::string& rowTooltip(int row) const;
  void setRowTooltip(int row, std::string text);
  bool deleteRow(int row);
  void clearRows();
  void setRowSelected(int row, bool selected);
  void clearRowSelection();
  int nextSelectedRow(int after = -1) const;  // first selected row below `after`, -1 when none
  // Reorders the rows with a strict weak ordering; data, selection and tooltip
  // travel with their rows.
  void sortRows(const std::function<bool(const ListRow&, const ListRow&)>& less);
  // What the header shows of the order; sortRows() does not change it.
  SortIndicator sortIndicator() const { return sort_; }
  void setSortIndicator(SortIndicator sort);

 private:
  void changed(Change what);
  void changedItems(ItemsEdit edit);

  Dialog& owner_;
  ControlKind kind_;
  int id_;
  std::string name_;
  std::string text_;
  Rect rect_;
  std::uint32_t style_;
  bool checked_ = false;
  ListItems items_;
  int selectedItem_ = -1;
  int caret_ = -1;
  std::vector<ListColumn> columns_;
  std::vector<ListRow> rows_;
  SortIndicator sort_;
};

class DialogObserver {
 public:
  virtual void controlChanged(Control& control, Change what) = 0;
  // A list box's items changed; an observer that does not follow single
  // items hears Change::Items.
  virtual void itemsChanged(Control& control, const ItemsEdit&) {
    controlChanged(control, Change::Items);
  }
  virtual void dialogChanged(Dialog&) {}  // visibility or position of the dialog itself
  virtual ~DialogObserver() = default;
};

class Dialog {
 public:
  // `column` is the list view column a RowActivated happened in (0 otherwise).
  using Handler = std::function<void(Control&, Notify, int arg, int column)>;

  Dialog(int id, std::string name, std::string caption, int width, int height,
         std::string font = "MS Sans Serif", int fontSize = 8);
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  int id() const { return id_; }
  const std::string& name() const { return name_; }  // "main", "gnutellaNet", ...
  const std::string& caption() const { return caption_; }
  void setCaption(std::string caption);
  int width() const { return width_; }
  int height() const { return height_; }
  const std::string& font() const { return font_; }
  int fontSize() const { return fontSize_; }

  bool visible() const { return visible_; }
  void setVisible(bool visible);
  // Top-left corner inside the parent, in dialog units (pages sit at the page frame).
  int x() const { return x_; }
  int y() const { return y_; }
  void moveTo(int x, int y);

  Control& add(ControlKind kind, int id, std::string text, Rect rect, std::uint32_t style = 0,
               std::string name = {});
  const std::vector<std::unique_ptr<Control>>& controls() const { return controls_; }
  Control* find(int id) const;                       // by id; nullptr when none
  Control* findByName(std::string_view name) const;  // list view name
  Control& at(int id) const;                         // by id; the id must exist

  void addObserver(DialogObserver* observer);
  void removeObserver(DialogObserver* observer);

  // The pages install their handler; front ends call notify() after applying
  // the user's change to the model.
  void setHandler(Handler handler) { handler_ = std::move(handler); }
  const Handler& handler() const { return handler_; }
  void notify(Control& control, Notify what, int arg = 0, int column = 0);

 private:
  friend class Control;
  void report(Control& control, Change what);
  void reportItems(Control& control, ItemsEdit edit);
  void reportDialog();

  int id_;
  std::string name_;
  std::string caption_;
  int width_, height_;
  std::string font_;
  int fontSize_;
  bool visible_ = false;
  int x_ = 0, y_ = 0;
  std::vector<std::unique_ptr<Control>> controls_;
  std::vector<DialogObserver*> observers_;
  Handler handler_;
};

}  // namespace qv::dialog
