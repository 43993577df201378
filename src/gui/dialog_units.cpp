/*
 * Converts the model's dialog units and classic-font pixels into pixels of the dialog's own font,
 * with mulDiv doing the rounding, and chooses that font.
 */
#include "gui/dialog_units.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QString>
#include <cstdint>
#include <cstdlib>

namespace qv::gui {

int mulDiv(int a, int b, int c) {
  // A zero divisor gives 0 instead of a division fault.
  if (c == 0) return 0;
  const std::int64_t product = static_cast<std::int64_t>(a) * b;
  // Half the divisor is added before dividing, which rounds the magnitude to nearest; the sign is
  // applied afterwards. For example, mulDiv(-7, 1, 2) gives (7 + 1) / 2 = 4, so the result is -4.
  const std::int64_t half = std::llabs(c) / 2;
  const bool negative = (product < 0) != (c < 0);
  const std::int64_t magnitude = (std::llabs(product) + half) / std::llabs(c);
  return static_cast<int>(negative ? -magnitude : magnitude);
}

DialogUnits DialogUnits::forFont(const QFont& font) {
  // The average width of the 52 Latin letters, rounded as the classic
  // dialog manager does, and the line height.
  const QFontMetrics metrics(font);
  const int letters = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // letters / 26 is twice the average letter width, so adding one and halving rounds it. A
  // 312-pixel run gives (12 + 1) / 2 = 6.
  const int baseX = (letters / 26 + 1) / 2;
  return DialogUnits(baseX > 0 ? baseX : 1, metrics.height() > 0 ? metrics.height() : 1);
}

QRect DialogUnits::toPixels(const dialog::Rect& r) const {
  const int left = x(r.x);
  const int top = y(r.y);
  const int right = x(r.x + r.w);
  const int bottom = y(r.y + r.h);
  return QRect(left, top, right - left, bottom - top);
}

QRect DialogUnits::place(const dialog::Control& control) const {
  const dialog::Rect r = control.rect();
  if (!control.has(dialog::kPixels)) return toPixels(r);
  const int left = px(r.x);
  const int top = py(r.y);
  return QRect(left, top, px(r.x + r.w) - left, py(r.y + r.h) - top);
}

QFont dialogFont(const dialog::Dialog& dialog) {
  const QString family = QString::fromStdString(dialog.font());
  QFont font(family);
  if (dialog.fontSize() > 0) font.setPointSize(dialog.fontSize());
  // QFontInfo reports the family actually matched, so a different name means the requested family
  // is not available.
  if (QFontInfo(font).family().compare(family, Qt::CaseInsensitive) == 0) return font;
  QFont fallback = QApplication::font();
  if (dialog.fontSize() > 0) fallback.setPointSize(dialog.fontSize());
  return fallback;
}

}  // namespace qv::gui
