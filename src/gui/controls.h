// One Qt widget per model control, kept in step both ways: model changes are
// applied to the widget at once (without echoing back as user actions), and
// user actions change the model first and then notify the dialog's handler,
// as the console does.
//
//  - static: QLabel (plain text, right-aligned when asked, word-wrapped when
//    it has room for more than one line; a text too long for its rectangle
//    gets the room it needs rather than being cut; at start the dialog
//    makes that room without covering other controls, see DialogView)
//  - group box: an etched frame with its title on the top line, drawn
//    beneath the controls it frames
//  - button: QPushButton; a click notifies Clicked
//  - check box: QCheckBox; a click sets the model's check state (when the box
//    toggles itself) and notifies Clicked
//  - edit: QLineEdit, or QPlainTextEdit when multi-line; typing sets the
//    model's text ("\r\n" line breaks); releasing Enter in a single-line edit
//    is reported to the handler
//  - list box: QListWidget with one selected item; a user's selection sets
//    the model's selected item and notifies SelectionChanged, a double-click
//    notifies DoubleClicked (list boxes with kNotify only); an item inserted
//    or removed in the model inserts or removes that one widget item, so a
//    long list costs no more to change than a short one
//  - list view: a report view of the model's rows in their order, column
//    widths in classic pixels scaled to the dialog font, a Status column at
//    least as wide as kWidestStatus (taken from the first column); selecting rows sets their
//    selected flags; a header click notifies ColumnClicked (clickable headers only); a row
//    double-click selects only that row and notifies RowActivated; the
//    header shows the model's sort indicator; cells are drawn by
//    CellDelegate (progress bars in Status columns, tooltips for cut texts)
#pragma once

#include <QObject>
#include <QWidget>
#include <memory>

#include "dialog/dialog.h"
#include "gui/dialog_units.h"

namespace qv::gui {

class ControlView : public QObject {
 public:
  explicit ControlView(dialog::Control& control) : control_(control) {}
  ~ControlView() override = default;

  dialog::Control& control() const { return control_; }
  virtual QWidget* widget() const = 0;
  // Brings the widget in line with the model after a change.
  virtual void apply(dialog::Change what) = 0;
  // Brings the widget in line after a change of a list box's items; kinds
  // that do not draw items one by one take it as Change::Items.
  virtual void applyItems(const dialog::ItemsEdit&) { apply(dialog::Change::Items); }
  // Moves the control to `place`, its rectangle from now on (a label whose
  // text outgrows it still takes the room it needs from there).
  virtual void setPlace(const QRect& place) { widget()->setGeometry(place); }

 protected:
  // Sets what every kind shares: geometry, visibility, object name.
  void setUp(QWidget* widget, const QRect& geometry);

  dialog::Control& control_;
  // True while the view writes a user's action into the model: the model's
  // change reports are then already reflected by the widget.
  bool writing_ = false;
};

// The widget for `control`, created as a child of `parent` at `geometry`
// (pixels, relative to the parent); `units` are the dialog's, for sizes the
// model gives in classic pixels (list view columns).
std::unique_ptr<ControlView> makeControlView(dialog::Control& control, QWidget* parent,
                                             const QRect& geometry, const DialogUnits& units);

// The longest status a transfer shows, which a Status column has room for.
inline constexpr const char* kWidestStatus = "100.00% (9999.9k/s)";

}  // namespace qv::gui
