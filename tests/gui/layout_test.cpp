// Where the window's controls stand with the font of the day: list views in
// the same place beside the controls as the layout tables give them, no
// text cut or covering another control. CMake runs this suite as it is, at
// QT_SCALE_FACTOR=2 and with larger fonts (QT_FONT_DPI=144).
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QTreeView>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "gui/controls.h"
#include "gui/dialog_units.h"
#include "gui/main_window.h"
#include "ui/model/dialogs.h"

namespace qv::gui {

namespace {

// The rectangle the layout tables give a control with the classic font.
QRect classicPlace(const ui::Control& control) {
  const ui::Rect r = control.rect();
  if (control.has(ui::kPixels)) return QRect(r.x, r.y, r.w, r.h);
  return DialogUnits(kClassicBaseX, kClassicBaseY).toPixels(r);
}

QString nameOf(const ui::Dialog& page, const ui::Control& control) {
  return QString::fromStdString(page.name() + "/" +
                                (control.name().empty() ? control.text() : control.name()));
}

}  // namespace

class LayoutTest : public QObject {
  Q_OBJECT

 private:
  struct Fixture {
    ui::Dialogs dialogs;
    MainWindow window{dialogs, [] {}};
    Fixture() {
      window.show();
      QVERIFY(QTest::qWaitForWindowExposed(&window));
    }
    void showPage(const ui::Dialog& page) {
      for (ui::Dialog* d : dialogs.pages()) d->setVisible(d == &page);
    }
  };

 private slots:
  void listViewsKeepTheirPlaceBesideTheControls() {
    Fixture f;
    int lists = 0;
    for (ui::Dialog* page : f.dialogs.pages()) {
      const DialogView* view = f.window.pageView(*page);
      const DialogUnits classic(kClassicBaseX, kClassicBaseY);
      const QSize classicPage(classic.x(page->width()), classic.y(page->height()));
      const QSize today = view->size();
      for (const auto& c : page->controls()) {
        if (c->kind() != ui::ControlKind::ListView) continue;
        ++lists;
        const QRect was = classicPlace(*c);
        const QRect now = view->widgetFor(*c)->geometry();
        const QString what = nameOf(*page, *c);
        // The same share of the page as with the classic font.
        QVERIFY2(std::abs((now.right() + 1) -
                          mulDiv(was.right() + 1, today.width(), classicPage.width())) <= 3,
                 qPrintable(what));
        QVERIFY2(std::abs((now.bottom() + 1) -
                          mulDiv(was.bottom() + 1, today.height(), classicPage.height())) <= 3,
                 qPrintable(what));
        // Where a control beside it ended at (or a few pixels off) the
        // list's right edge, it still does.
        for (const auto& other : page->controls()) {
          if (other->has(ui::kPixels) || other->kind() == ui::ControlKind::GroupBox) continue;
          const QRect otherWas = classicPlace(*other);
          if (std::abs(otherWas.right() - was.right()) > 4) continue;
          const QRect otherNow = view->widgetFor(*other)->geometry();
          const int gap =
              mulDiv(otherWas.right() - was.right(), today.width(), classicPage.width());
          QVERIFY2(std::abs(otherNow.right() - now.right() - gap) <= 2,
                   qPrintable(what + " / " + nameOf(*page, *other)));
        }
      }
    }
    QCOMPARE(lists, 5);
  }

  void statusColumnsHoldTheWidestStatus() {
    Fixture f;
    int columns = 0;
    for (ui::Dialog* page : {&f.dialogs.uploads, &f.dialogs.downloads}) {
      f.showPage(*page);
      for (const auto& c : page->controls()) {
        if (c->kind() != ui::ControlKind::ListView) continue;
        auto* view = qobject_cast<QTreeView*>(f.window.pageView(*page)->widgetFor(*c));
        QVERIFY(view != nullptr);
        for (std::size_t i = 0; i < c->columns().size(); ++i) {
          if (c->columns()[i].title != "Status") continue;
          ++columns;
          const int needed =
              view->fontMetrics().horizontalAdvance(QString::fromLatin1(kWidestStatus));
          QVERIFY2(view->header()->sectionSize(static_cast<int>(i)) >= needed + 4,
                   qPrintable(nameOf(*page, *c)));
        }
        // The columns together still fit beside a scroll bar.
        QVERIFY2(view->header()->length() <=
                     view->viewport()->width() - view->verticalScrollBar()->sizeHint().width() + 2,
                 qPrintable(nameOf(*page, *c)));
      }
    }
    QCOMPARE(columns, 2);
  }

  // Every dialog as it first shows: no two visible controls on top of each
  // other (a group box only around the controls it frames), every label's
  // and check box's text inside its rectangle.
  void noTextIsCutOrCovered() {
    Fixture f;
    for (ui::Dialog* dialog : f.dialogs.all()) {
      const DialogView* view = dialog == &f.dialogs.main ? &f.window : f.window.pageView(*dialog);
      if (dialog != &f.dialogs.main) f.showPage(*dialog);
      struct Drawn {
        const ui::Control* control;
        QWidget* widget;
      };
      std::vector<Drawn> drawn;
      for (const auto& c : dialog->controls()) {
        QWidget* widget = view->widgetFor(*c);
        QVERIFY(widget != nullptr);
        if (widget->isVisibleTo(view)) drawn.push_back({c.get(), widget});
      }
      for (const Drawn& d : drawn) {
        const QString what = nameOf(*dialog, *d.control);
        QVERIFY2(view->rect().contains(d.widget->geometry()), qPrintable(what));
        if (auto* label = qobject_cast<QLabel*>(d.widget)) {
          const QFontMetrics metrics = label->fontMetrics();
          if (label->wordWrap()) {
            QVERIFY2(label->heightForWidth(label->width()) <= label->height(), qPrintable(what));
          } else {
            for (const QString& line : label->text().split(QLatin1Char('\n'))) {
              QVERIFY2(metrics.horizontalAdvance(line) <= label->width(), qPrintable(what));
            }
            QVERIFY2(metrics.height() <= label->height() + 1, qPrintable(what));
          }
        } else if (auto* box = qobject_cast<QCheckBox*>(d.widget)) {
          QVERIFY2(box->sizeHint().width() <= box->width(), qPrintable(what));
        }
        for (const Drawn& other : drawn) {
          if (&other == &d) continue;
          const QRect a = d.widget->geometry();
          const QRect b = other.widget->geometry();
          if (!a.intersects(b)) continue;
          const bool frames = (d.control->kind() == ui::ControlKind::GroupBox && a.contains(b)) ||
                              (other.control->kind() == ui::ControlKind::GroupBox && b.contains(a));
          QVERIFY2(frames, qPrintable(what + " overlaps " + nameOf(*dialog, *other.control)));
        }
      }
    }
  }
};

}  // namespace qv::gui

QTEST_MAIN(qv::gui::LayoutTest)
#include "layout_test.moc"
