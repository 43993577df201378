// A dialog of the model drawn as a Qt widget: every control at its place,
// kept in step with the model through a DialogObserver. A page is a child
// widget placed where the model puts it (in its parent's dialog units) and
// shown or hidden as the model says; a top-level dialog takes the model's
// caption as its window title.
#pragma once

#include <QWidget>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "dialog/dialog.h"
#include "gui/controls.h"
#include "gui/dialog_units.h"

namespace qv::gui {

class DialogView : public QWidget, private dialog::DialogObserver {
 public:
  // `parentUnits` converts the dialog's own position, for a page inside
  // another dialog; null for a top-level dialog.
  DialogView(dialog::Dialog& dialog, QWidget* parent, const DialogUnits* parentUnits);
  ~DialogView() override;
  DialogView(const DialogView&) = delete;
  DialogView& operator=(const DialogView&) = delete;

  dialog::Dialog& dialog() const { return dialog_; }
  const DialogUnits& units() const { return units_; }
  // The widget drawing `control`; null when the control is not this dialog's.
  QWidget* widgetFor(const dialog::Control& control) const;
  // The dialog's size in pixels.
  QSize sizeInPixels() const;
  // Lays the controls out for a dialog `extra` pixels larger than its size:
  // on a page with a list, the lists (and wide single-line fields) grow,
  // the lowest list also downward, and the other controls keep their place
  // relative to the nearest edge (those below the growing list to the
  // bottom); a dialog without lists keeps its form as it is, apart from
  // controls as large as most of it, which grow. A page also takes the new
  // size itself.
  void stretch(QSize extra);

 protected:
  void controlChanged(dialog::Control& control, dialog::Change what) override;
  void itemsChanged(dialog::Control& control, const dialog::ItemsEdit& edit) override;
  void dialogChanged(dialog::Dialog& dialog) override;

 private:
  dialog::Dialog& dialog_;
  DialogUnits units_;
  std::optional<DialogUnits> parentUnits_;
  // Where the layout puts the controls with this font and makes room for
  // texts it has too little for (labels widened or wrapped further, the
  // controls beside them moved over, a smaller font as the last resort).
  void makeRoom();

  std::vector<std::unique_ptr<ControlView>> views_;
  std::vector<QRect> places_;  // one per view, as makeRoom() left them
  // How each view follows a larger dialog, one per view.
  struct Anchor {
    bool growX = false, growY = false, moveX = false, moveY = false;
  };
  std::vector<Anchor> anchors_;
  void anchor();
  std::unordered_map<const dialog::Control*, ControlView*> byControl_;
};

}  // namespace qv::gui
