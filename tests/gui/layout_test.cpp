// Where the window's controls stand with the font of the day: list views in
// the same place beside the controls as the layout tables give them, no
// text cut or covering another control. CMake runs this suite once as it is
// and once at QT_SCALE_FACTOR=2.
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
};

}  // namespace qv::gui

QTEST_MAIN(qv::gui::LayoutTest)
#include "layout_test.moc"
