// Dialog units: control positions in the model are given in units of the
// dialog font, a quarter of its average character width across and an eighth
// of its height down, so that a layout keeps its proportions with any font.
#pragma once

#include <QFont>
#include <QRect>

#include "ui/model/dialog.h"

namespace qv::gui {

// (a * b) / c rounded to the nearest integer, halves away from zero.
int mulDiv(int a, int b, int c);

class DialogUnits {
 public:
  // Base units in pixels: the average width of a character and the height of
  // a line of the font.
  DialogUnits(int baseX, int baseY) : baseX_(baseX), baseY_(baseY) {}
  static DialogUnits forFont(const QFont& font);

  int baseX() const { return baseX_; }
  int baseY() const { return baseY_; }
  int x(int units) const { return mulDiv(units, baseX_, 4); }
  int y(int units) const { return mulDiv(units, baseY_, 8); }
  // A rectangle's edges are converted one by one, so that controls that
  // meet in dialog units still meet in pixels.
  QRect toPixels(const ui::Rect& r) const;
  // A control's rectangle: in pixels as it is when the control says so.
  QRect place(const ui::Control& control) const;

 private:
  int baseX_;
  int baseY_;
};

// The font a dialog asks for; when that family is not installed, the
// application's font at the same point size.
QFont dialogFont(const ui::Dialog& dialog);

}  // namespace qv::gui
