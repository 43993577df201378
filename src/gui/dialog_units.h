// Dialog units: control positions in the model are given in units of the
// dialog font, a quarter of its average character width across and an eighth
// of its height down, so that a layout keeps its proportions with any font.
#pragma once

#include <QFont>
#include <QRect>

#include "dialog/dialog.h"

namespace qv::gui {

// (a * b) / c rounded to the nearest integer, halves away from zero.
int mulDiv(int a, int b, int c);

// The base units of the 8-point font the layout tables were made for.
inline constexpr int kClassicBaseX = 6;
inline constexpr int kClassicBaseY = 13;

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
  // Pixels of the classic dialog font (base units kClassicBaseX x
  // kClassicBaseY), as list views and their columns are given, in pixels of
  // this font, so that they keep their place beside the controls.
  int px(int pixels) const { return mulDiv(pixels, baseX_, kClassicBaseX); }
  int py(int pixels) const { return mulDiv(pixels, baseY_, kClassicBaseY); }
  // A rectangle's edges are converted one by one, so that controls that
  // meet in dialog units still meet in pixels.
  QRect toPixels(const dialog::Rect& r) const;
  // A control's rectangle; one given in pixels is scaled from the classic
  // font's pixels, edge by edge as well.
  QRect place(const dialog::Control& control) const;

 private:
  int baseX_;
  int baseY_;
};

// The font a dialog asks for; when that family is not installed, the
// application's font at the same point size.
QFont dialogFont(const dialog::Dialog& dialog);

}  // namespace qv::gui
