#include "gui/dialog_view.h"

#include <QCheckBox>
#include <QLabel>
#include <algorithm>
#include <climits>
#include <cstdlib>

#include "gui/text.h"

namespace qv::gui {

namespace {

// The dialog's font and the units it gives: worked out once, before the
// widget exists, so that the controls can be placed as they are made.
DialogUnits unitsFor(const dialog::Dialog& dialog) {
  return DialogUnits::forFont(dialogFont(dialog));
}

// The width a single-line label or a check box needs for its text; -1 for
// other controls, which keep the width they are given.
int neededWidth(QWidget* widget) {
  if (auto* label = qobject_cast<QLabel*>(widget)) {
    if (label->wordWrap() || (label->alignment() & Qt::AlignRight)) return -1;
    const QFontMetrics metrics = label->fontMetrics();
    int width = 0;
    for (const QString& line : label->text().split(QLatin1Char('\n'))) {
      width = std::max(width, metrics.horizontalAdvance(line));
    }
    return width + 1;
  }
  if (auto* box = qobject_cast<QCheckBox*>(widget)) return box->sizeHint().width();
  return -1;
}

// One step down in size for a text that has no more room to take.
bool shrinkFont(QWidget* widget) {
  QFont font = widget->font();
  const qreal size = font.pointSizeF() - 0.5;
  if (size < 5.0) return false;
  font.setPointSizeF(size);
  widget->setFont(font);
  return true;
}

struct Placed {
  QWidget* widget;
  QRect rect;
  bool frame;  // a group box, drawn around other controls
};

// The space inside the innermost group box around `r` (within its etched
// frame), or the whole dialog's when none frames it.
QRect roomAround(const std::vector<Placed>& placed, const QRect& r, const QRect& dialog) {
  QRect room = dialog;
  for (const Placed& p : placed) {
    if (!p.frame || !p.rect.contains(r) || p.rect == r) continue;
    const QRect inner = p.rect.adjusted(3, 0, -3, -3);
    if (room == dialog || inner.width() * inner.height() < room.width() * room.height()) {
      room = inner;
    }
  }
  return room;
}

bool sameRows(const QRect& a, const QRect& b) {
  return a.top() <= b.bottom() && a.bottom() >= b.top();
}
bool sameColumns(const QRect& a, const QRect& b) {
  return a.left() <= b.right() && a.right() >= b.left();
}

// A single-line text too long for its rectangle: in a row that ends at its
// frame's right edge it first grows to the left into free room; then the
// controls to its right on its rows move over as far as its frame lets them,
// and the text takes what it needs of the room then free.
void widen(std::vector<Placed>& placed, Placed& p, const QRect& dialog) {
  int need = neededWidth(p.widget);
  if (need <= p.rect.width()) return;
  const QRect room = roomAround(placed, p.rect, dialog);
  std::vector<Placed*> beside;
  int firstLeft = INT_MAX;
  int lastRight = p.rect.right();
  for (Placed& q : placed) {
    if (&q == &p || q.frame || q.rect.left() <= p.rect.left() || !sameRows(q.rect, p.rect))
      continue;
    beside.push_back(&q);
    firstLeft = std::min(firstLeft, q.rect.left());
    lastRight = std::max(lastRight, q.rect.right());
  }
  if (!beside.empty() && (room.right() - lastRight) * 50 <= room.width()) {
    // The row ends at its frame's right edge and keeps to it: the text
    // takes the free room on its left first.
    int leftmost = room.left();
    for (const Placed& q : placed) {
      if (&q != &p && !q.frame && q.rect.right() < p.rect.left() && sameRows(q.rect, p.rect)) {
        leftmost = std::max(leftmost, q.rect.right() + 1 + std::max(4, p.rect.height() / 2));
      }
    }
    const int take = std::min(need - p.rect.width(), std::max(0, p.rect.left() - leftmost));
    p.rect.setLeft(p.rect.left() - take);
    if (need <= p.rect.width()) return;
  }
  int limit = room.right() + 1;
  if (!beside.empty()) {
    const int gap = std::max(2, firstLeft - (p.rect.right() + 1));
    const int wanted = std::max(0, p.rect.left() + need + gap - firstLeft);
    const int shift = std::min(wanted, std::max(0, room.right() - lastRight));
    for (Placed* q : beside) q->rect.translate(shift, 0);
    limit = firstLeft + shift - gap;
  }
  p.rect.setWidth(std::max(p.rect.width(), std::min(need, limit - p.rect.left())));
  while (need > p.rect.width() && shrinkFont(p.widget)) need = neededWidth(p.widget);
}

// A wrapped text too long for its rectangle: wider up to the next control
// or its frame, then taller down to the next control or its frame.
void deepen(std::vector<Placed>& placed, Placed& p, const QRect& dialog) {
  auto* label = qobject_cast<QLabel*>(p.widget);
  if (label == nullptr || !label->wordWrap()) return;
  if (label->heightForWidth(p.rect.width()) <= p.rect.height()) return;
  const QRect room = roomAround(placed, p.rect, dialog);
  int right = room.right();
  for (const Placed& q : placed) {
    if (&q == &p || q.rect.contains(p.rect) || q.rect.left() <= p.rect.right()) continue;
    if (sameRows(q.rect, p.rect)) right = std::min(right, q.rect.left() - 3);
  }
  int bottom = room.bottom();
  const QRect columns(p.rect.left(), p.rect.top(), right - p.rect.left() + 1, p.rect.height());
  for (const Placed& q : placed) {
    if (&q == &p || q.rect.contains(p.rect) || q.rect.top() <= p.rect.bottom()) continue;
    if (sameColumns(q.rect, columns)) bottom = std::min(bottom, q.rect.top() - 1);
  }
  const int maxWidth = std::max(p.rect.width(), right - p.rect.left() + 1);
  const int maxHeight = std::max(p.rect.height(), bottom - p.rect.top() + 1);
  do {
    for (int width = p.rect.width(); width <= maxWidth; ++width) {
      const int height = label->heightForWidth(width);
      if (height <= maxHeight) {
        p.rect.setSize(QSize(width, std::max(p.rect.height(), height)));
        return;
      }
    }
  } while (shrinkFont(label));
}

}  // namespace

DialogView::DialogView(dialog::Dialog& dialog, QWidget* parent, const DialogUnits* parentUnits)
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
    places_.push_back(units_.place(*control));
  }
  makeRoom();
  anchor();
  dialog.addObserver(this);
  dialogChanged(dialog);
}

DialogView::~DialogView() {
  dialog_.removeObserver(this);
  // The widgets go before the views that feed them, so that nothing a
  // widget reports while it is torn down reaches a view that is gone.
  for (const auto& view : views_) delete view->widget();
}

void DialogView::makeRoom() {
  // Hidden controls (the main window's page frame) take no room.
  std::vector<Placed> placed;
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < views_.size(); ++i) {
    const dialog::Control& control = views_[i]->control();
    if (!control.visible()) continue;
    placed.push_back(
        {views_[i]->widget(), places_[i], control.kind() == dialog::ControlKind::GroupBox});
    index.push_back(i);
  }
  const QRect dialog(QPoint(0, 0), sizeInPixels());
  for (Placed& p : placed) widen(placed, p, dialog);
  for (Placed& p : placed) deepen(placed, p, dialog);
  for (std::size_t k = 0; k < placed.size(); ++k) places_[index[k]] = placed[k].rect;
  for (std::size_t i = 0; i < views_.size(); ++i) views_[i]->setPlace(places_[i]);
}

void DialogView::anchor() {
  using dialog::ControlKind;
  const QSize size = sizeInPixels();
  anchors_.assign(views_.size(), Anchor{});
  const auto isList = [&](std::size_t i) {
    const dialog::Control& c = views_[i]->control();
    return c.kind() == ControlKind::ListView ||
           (c.kind() == ControlKind::ListBox && places_[i].width() * 10 >= size.width() * 9);
  };
  std::size_t lowest = views_.size();
  for (std::size_t i = 0; i < views_.size(); ++i) {
    if (isList(i) && (lowest == views_.size() || places_[i].top() > places_[lowest].top())) {
      lowest = i;
    }
  }
  if (lowest == views_.size()) {
    // A form: only what covers most of it grows (the main window's page frame).
    for (std::size_t i = 0; i < views_.size(); ++i) {
      const QRect r = places_[i];
      Anchor& a = anchors_[i];
      if (r.width() * 2 > size.width() && r.height() * 2 > size.height()) {
        a.growX = a.growY = true;
      } else if (parentUnits_) {
        continue;  // a page without lists stays as it is laid out
      } else {
        a.moveX = r.center().x() * 2 > size.width();
        a.moveY = r.center().y() * 2 > size.height();
      }
    }
    return;
  }
  for (std::size_t i = 0; i < views_.size(); ++i) {
    const dialog::Control& c = views_[i]->control();
    anchors_[i].growX = isList(i) || (c.kind() == ControlKind::Edit && !c.has(dialog::kMultiLine) &&
                                      places_[i].width() * 2 > size.width());
  }
  anchors_[lowest].growY = true;
  const QRect below = places_[lowest];
  for (std::size_t i = 0; i < views_.size(); ++i) {
    const QRect r = places_[i];
    Anchor& a = anchors_[i];
    a.moveY = i != lowest && r.top() > below.bottom();
    if (a.growX) continue;
    bool besideGrowing = false;
    for (std::size_t k = 0; k < views_.size(); ++k) {
      const QRect g = places_[k];
      besideGrowing |= anchors_[k].growX && r.left() > g.right() && r.top() <= g.bottom() &&
                       r.bottom() >= g.top();
    }
    a.moveX = besideGrowing || r.center().x() * 2 > size.width();
  }
  // A row of controls close together (a row of buttons, a label and its
  // field) keeps together with its first: left to right, a control that
  // would move stays when a close neighbour on its left stays.
  std::vector<std::size_t> order(views_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return places_[a].left() < places_[b].left(); });
  const int close = units_.x(6);
  for (const std::size_t i : order) {
    Anchor& a = anchors_[i];
    if (!a.moveX || a.growX) continue;
    const QRect r = places_[i];
    for (std::size_t k = 0; k < views_.size(); ++k) {
      const QRect n = places_[k];
      const bool neighbour = k != i && !anchors_[k].moveX && !anchors_[k].growX &&
                             views_[k]->control().kind() != ControlKind::GroupBox &&
                             n.right() < r.left() && r.left() - n.right() <= close &&
                             n.top() <= r.bottom() && n.bottom() >= r.top();
      if (neighbour) a.moveX = false;
    }
  }
  // A label just above a control is its caption and goes where it goes.
  const int captionGap = units_.y(4);
  for (std::size_t i = 0; i < views_.size(); ++i) {
    if (views_[i]->control().kind() != ControlKind::Static) continue;
    const QRect r = places_[i];
    for (std::size_t k = 0; k < views_.size(); ++k) {
      const ControlKind kind = views_[k]->control().kind();
      const QRect n = places_[k];
      if (kind == ControlKind::Static || kind == ControlKind::GroupBox) continue;
      if (n.top() > r.bottom() && n.top() - r.bottom() <= captionGap &&
          std::abs(n.left() - r.left()) <= close) {
        anchors_[i].moveX = anchors_[k].moveX;
        anchors_[i].moveY = anchors_[k].moveY;
        break;
      }
    }
  }
}

void DialogView::stretch(QSize extra) {
  extra = extra.expandedTo(QSize(0, 0));
  if (parentUnits_) resize(sizeInPixels() + extra);
  for (std::size_t i = 0; i < views_.size(); ++i) {
    QRect r = places_[i];
    const Anchor& a = anchors_[i];
    if (a.growX) r.setWidth(r.width() + extra.width());
    if (a.growY) r.setHeight(r.height() + extra.height());
    r.translate(a.moveX ? extra.width() : 0, a.moveY ? extra.height() : 0);
    views_[i]->setPlace(r);
  }
}

QWidget* DialogView::widgetFor(const dialog::Control& control) const {
  const auto it = byControl_.find(&control);
  return it == byControl_.end() ? nullptr : it->second->widget();
}

QSize DialogView::sizeInPixels() const {
  return QSize(units_.x(dialog_.width()), units_.y(dialog_.height()));
}

void DialogView::controlChanged(dialog::Control& control, dialog::Change what) {
  const auto it = byControl_.find(&control);
  if (it == byControl_.end()) return;
  if (what == dialog::Change::Visibility) {
    it->second->widget()->setVisible(control.visible());
    return;
  }
  it->second->apply(what);
}

void DialogView::itemsChanged(dialog::Control& control, const dialog::ItemsEdit& edit) {
  const auto it = byControl_.find(&control);
  if (it != byControl_.end()) it->second->applyItems(edit);
}

void DialogView::dialogChanged(dialog::Dialog& dialog) {
  if (parentUnits_) {
    move(parentUnits_->x(dialog.x()), parentUnits_->y(dialog.y()));
    setVisible(dialog.visible());
  } else {
    setWindowTitle(fromModel(dialog.caption()));
  }
}

}  // namespace qv::gui
