#include "gui/dialog_view.h"

#include "gui/text.h"

namespace qv::gui {

namespace {

// The dialog's font and the units it gives: worked out once, before the
// widget exists, so that the controls can be placed as they are made.
DialogUnits unitsFor(const ui::Dialog& dialog) { return DialogUnits::forFont(dialogFont(dialog)); }

}  // namespace

DialogView::DialogView(ui::Dialog& dialog, QWidget* parent, const DialogUnits* parentUnits)
    : QWidget(parent), dialog_(dialog), units_(unitsFor(dialog)) {
  if (parentUnits != nullptr) parentUnits_ = *parentUnits;
  setFont(dialogFont(dialog));
  setObjectName(QString::fromStdString(dialog.name()));
  resize(sizeInPixels());
  for (const auto& control : dialog.controls()) {
    auto view = makeControlView(*control, this, units_.place(*control), units_);
    if (!view) continue;
    byControl_[control.get()] = view.get();
    views_.push_back(std::move(view));
  }
  dialog.addObserver(this);
  dialogChanged(dialog);
}

DialogView::~DialogView() {
  dialog_.removeObserver(this);
  // The widgets go before the views that feed them, so that nothing a
  // widget reports while it is torn down reaches a view that is gone.
  for (const auto& view : views_) delete view->widget();
}

QWidget* DialogView::widgetFor(const ui::Control& control) const {
  const auto it = byControl_.find(&control);
  return it == byControl_.end() ? nullptr : it->second->widget();
}

QSize DialogView::sizeInPixels() const {
  return QSize(units_.x(dialog_.width()), units_.y(dialog_.height()));
}

void DialogView::controlChanged(ui::Control& control, ui::Change what) {
  const auto it = byControl_.find(&control);
  if (it == byControl_.end()) return;
  if (what == ui::Change::Visibility) {
    it->second->widget()->setVisible(control.visible());
    return;
  }
  it->second->apply(what);
}

void DialogView::itemsChanged(ui::Control& control, const ui::ItemsEdit& edit) {
  const auto it = byControl_.find(&control);
  if (it != byControl_.end()) it->second->applyItems(edit);
}

void DialogView::dialogChanged(ui::Dialog& dialog) {
  if (parentUnits_) {
    move(parentUnits_->x(dialog.x()), parentUnits_->y(dialog.y()));
    setVisible(dialog.visible());
  } else {
    setWindowTitle(fromModel(dialog.caption()));
  }
}

}  // namespace qv::gui
