// Where the window's controls stand with the font of the day: list views in
// the same place beside the controls as the layout tables give them, no
// text cut or covering another control. CMake runs this suite as it is, at
// QT_SCALE_FACTOR=2, and with another font family (QV_TEST_FONT) for other
// base units and text widths.
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTreeView>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "dialog/dialogs.h"
#include "dialog/ids.h"
#include "gui/controls.h"
#include "gui/dialog_units.h"
#include "gui/main_window_view.h"

namespace qv::gui {

namespace {

// The rectangle the layout tables give a control with the classic font.
QRect classicPlace(const dialog::Control& control) {
  const dialog::Rect r = control.rect();
  if (control.has(dialog::kPixels)) return QRect(r.x, r.y, r.w, r.h);
  return DialogUnits(kClassicBaseX, kClassicBaseY).toPixels(r);
}

QString nameOf(const dialog::Dialog& page, const dialog::Control& control) {
  return QString::fromStdString(page.name() + "/" +
                                (control.name().empty() ? control.text() : control.name()));
}

}  // namespace

class LayoutTest : public QObject {
  Q_OBJECT

 private:
  struct Fixture {
    dialog::Dialogs dialogs;
    MainWindowView window{dialogs, [] {}};
    Fixture() {
      window.show();
      QVERIFY(QTest::qWaitForWindowExposed(&window));
    }
    void showPage(const dialog::Dialog& page) {
      for (dialog::Dialog* d : dialogs.pages()) d->setVisible(d == &page);
    }
    QWidget* drawn(const dialog::Dialog& dialog, int id) {
      const DialogView* view = &dialog == &dialogs.main ? &window : window.pageView(dialog);
      return view->widgetFor(dialog.at(id));
    }
  };

  // No two visible controls of a dialog on top of each other (a group box
  // only around the controls it frames), every label's and check box's text
  // inside its rectangle, every control inside its dialog.
  static void checkNothingCutOrCovered(Fixture& f) {
    for (dialog::Dialog* dialog : f.dialogs.all()) {
      const DialogView* view = dialog == &f.dialogs.main ? &f.window : f.window.pageView(*dialog);
      if (dialog != &f.dialogs.main) f.showPage(*dialog);
      struct Drawn {
        const dialog::Control* control;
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
          const bool frames =
              (d.control->kind() == dialog::ControlKind::GroupBox && a.contains(b)) ||
              (other.control->kind() == dialog::ControlKind::GroupBox && b.contains(a));
          QVERIFY2(frames, qPrintable(what + " overlaps " + nameOf(*dialog, *other.control)));
        }
      }
    }
  }

 private slots:
  void initTestCase() {
    const QByteArray family = qgetenv("QV_TEST_FONT");
    if (!family.isEmpty()) QApplication::setFont(QFont(QString::fromUtf8(family)));
  }

  void listViewsKeepTheirPlaceBesideTheControls() {
    Fixture f;
    int lists = 0;
    for (dialog::Dialog* page : f.dialogs.pages()) {
      const DialogView* view = f.window.pageView(*page);
      const DialogUnits classic(kClassicBaseX, kClassicBaseY);
      const QSize classicPage(classic.x(page->width()), classic.y(page->height()));
      const QSize today = view->size();
      for (const auto& c : page->controls()) {
        if (c->kind() != dialog::ControlKind::ListView) continue;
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
          if (other->has(dialog::kPixels) || other->kind() == dialog::ControlKind::GroupBox)
            continue;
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

  // With rows enough for a scroll bar, a Status column still holds the
  // widest status, and no column runs out of sight.
  void statusColumnsHoldTheWidestStatus() {
    Fixture f;
    int columns = 0;
    for (dialog::Dialog* page : {&f.dialogs.uploads, &f.dialogs.downloads}) {
      f.showPage(*page);
      for (const auto& c : page->controls()) {
        if (c->kind() != dialog::ControlKind::ListView) continue;
        auto* view = qobject_cast<QTreeView*>(f.window.pageView(*page)->widgetFor(*c));
        QVERIFY(view != nullptr);
        const std::vector<std::string> texts(c->columns().size(), kWidestStatus);
        for (int row = 0; row < 60; ++row) c->insertRow(row, row, texts);
        QTRY_VERIFY_WITH_TIMEOUT(view->verticalScrollBar()->isVisible(), 5000);
        QTRY_VERIFY2_WITH_TIMEOUT(view->header()->length() <= view->viewport()->width(),
                                  qPrintable(nameOf(*page, *c)), 5000);
        for (std::size_t i = 0; i < c->columns().size(); ++i) {
          if (c->columns()[i].title != "Status") continue;
          ++columns;
          const int needed =
              view->fontMetrics().horizontalAdvance(QString::fromLatin1(kWidestStatus));
          QVERIFY2(view->header()->sectionSize(static_cast<int>(i)) >= needed + 4,
                   qPrintable(nameOf(*page, *c)));
        }
      }
    }
    QCOMPARE(columns, 2);
  }

  void noTextIsCutOrCovered() {
    Fixture f;
    checkNothingCutOrCovered(f);
    // The main window's panels show every line of their usual texts, in the
    // dialog's font where it fits, whether the texts come before the window
    // shows or after.
    namespace ids = dialog::ids;
    struct Panel {
      int id;
      const char* text;
      int lines;
    };
    const Panel panels[] = {
        {ids::main::kConnectionsText, "0 gnutellaNet\r\n0 uploads\r\n0 downloads", 3},
        {ids::main::kStatsText, "0 hosts\r\n0 files\r\n0 MB\r\n0ms avg ping", 4}};
    dialog::Dialogs early;
    for (const Panel& p : panels) early.main.at(p.id).setText(p.text);
    MainWindowView shownLater(early, [] {});
    shownLater.show();
    QVERIFY(QTest::qWaitForWindowExposed(&shownLater));
    for (const Panel& p : panels) {
      f.dialogs.main.at(p.id).setText(p.text);
      for (QWidget* widget :
           {f.drawn(f.dialogs.main, p.id), shownLater.widgetFor(early.main.at(p.id))}) {
        auto* panel = qobject_cast<QPlainTextEdit*>(widget);
        QVERIFY(panel != nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(panel->document()->lineCount(), p.lines, 5000);
        const int margin = static_cast<int>(panel->document()->documentMargin());
        QVERIFY2(p.lines * panel->fontMetrics().lineSpacing() + 2 * margin <=
                     panel->viewport()->height(),
                 p.text);
        // Three lines fit the panel in the dialog's font: it keeps it.
        if (p.lines == 3) QCOMPARE(panel->font(), f.window.font());
      }
    }
  }

  // Made larger, the lists and the query and address fields grow with the
  // window; the rest keeps its place relative to the nearest edge; never
  // smaller than the default.
  void largerWindowGrowsTheLists() {
    Fixture f;
    const QSize base = f.window.size();
    QCOMPARE(f.window.minimumSize(), base);
    QVERIFY(f.window.maximumSize().width() > base.width());
    std::vector<std::pair<QWidget*, QRect>> before;
    for (dialog::Dialog* dialog : f.dialogs.all()) {
      for (const auto& c : dialog->controls()) {
        QWidget* w = dialog == &f.dialogs.main ? f.window.widgetFor(*c)
                                               : f.window.pageView(*dialog)->widgetFor(*c);
        before.emplace_back(w, w->geometry());
      }
    }
    const auto was = [&](QWidget* w) {
      for (const auto& [widget, rect] : before) {
        if (widget == w) return rect;
      }
      return QRect();
    };
    const QSize extra(150, 100);
    f.window.resize(base + extra);
    QTRY_COMPARE_WITH_TIMEOUT(f.window.size(), base + extra, 5000);

    namespace ids = dialog::ids;
    dialog::Dialogs& d = f.dialogs;
    // Lists: wider by all of it; the lowest list on a page taller too.
    struct Grown {
      dialog::Dialog* page;
      const char* list;
      int taller;
    };
    for (const Grown& g : {Grown{&d.gnutellaNet, ids::net::kConnectionList, 100},
                           Grown{&d.uploads, ids::uploads::kUploadList, 100},
                           Grown{&d.downloads, ids::downloads::kDownloadList, 0},
                           Grown{&d.downloads, ids::downloads::kQueueList, 100},
                           Grown{&d.search, ids::search::kResultList, 100}}) {
      QWidget* list = f.window.pageView(*g.page)->widgetFor(*g.page->findByName(g.list));
      QCOMPARE(list->size(), was(list).size() + QSize(150, g.taller));
      QCOMPARE(list->pos(), was(list).topLeft());
    }
    QWidget* monitorList = f.drawn(d.monitor, ids::monitor::kList);
    QCOMPARE(monitorList->size(), was(monitorList).size() + extra);
    // The query field beside the Search button; the address field below the
    // growing list.
    QWidget* query = f.drawn(d.search, ids::search::kQuery);
    QCOMPARE(query->geometry(), was(query).adjusted(0, 0, 150, 0));
    QWidget* address = f.drawn(d.gnutellaNet, ids::net::kHostEntry);
    QCOMPARE(address->geometry(), was(address).adjusted(0, 100, 150, 100));
    // Buttons and panels follow their nearest edges.
    struct Moved {
      dialog::Dialog* dialog;
      int id;
      QPoint by;
    };
    for (const Moved& m : {Moved{&d.main, ids::main::kPageList, {0, 0}},
                           Moved{&d.main, ids::main::kConnectionsText, {0, 0}},
                           Moved{&d.main, ids::main::kUpdate, {0, 100}},
                           Moved{&d.main, ids::main::kStatsText, {0, 100}},
                           Moved{&d.search, ids::search::kSearch, {150, 0}},
                           Moved{&d.search, ids::search::kDownload, {0, 100}},
                           Moved{&d.uploads, ids::uploads::kKill, {0, 100}},
                           Moved{&d.downloads, ids::downloads::kAbort, {0, 0}},
                           // in a row of buttons with Abort
                           Moved{&d.downloads, ids::downloads::kClearCompleted, {0, 0}},
                           Moved{&d.monitor, ids::monitor::kCount, {150, 0}},
                           Moved{&d.downloads, ids::downloads::kRemoveFromQueue, {0, 100}},
                           Moved{&d.gnutellaNet, ids::net::kConnect, {150, 100}},
                           Moved{&d.gnutellaNet, ids::net::kRemoveLinks, {0, 100}},
                           Moved{&d.config, ids::config::kRescan, {0, 0}}}) {
      QWidget* w = f.drawn(*m.dialog, m.id);
      QCOMPARE(w->geometry(), was(w).translated(m.by));
    }
    // A caption above a control goes with it: the host catcher's label with
    // its list, which keeps to the right edge.
    QWidget* catcher = f.drawn(d.gnutellaNet, ids::net::kHostCatcher);
    QCOMPARE(catcher->pos(), was(catcher).topLeft() + QPoint(150, 100));
    int captions = 0;
    for (const auto& c : d.gnutellaNet.controls()) {
      if (c->text() != "gnutellaNet host catcher:") continue;
      QWidget* caption = f.window.pageView(d.gnutellaNet)->widgetFor(*c);
      QCOMPARE(caption->pos(), was(caption).topLeft() + QPoint(150, 100));
      ++captions;
    }
    QCOMPARE(captions, 1);
    // The page frame and the pages take the new room.
    QWidget* frame = f.drawn(d.main, ids::main::kPageFrame);
    QCOMPARE(frame->size(), was(frame).size() + extra);
    for (dialog::Dialog* page : d.pages()) {
      QCOMPARE(f.window.pageView(*page)->size(), f.window.pageView(*page)->sizeInPixels() + extra);
    }
    checkNothingCutOrCovered(f);
    for (dialog::Dialog* page : d.pages()) {
      // Every control of every page inside the window.
      f.window.pageView(*page)->move(f.drawn(d.main, ids::main::kPageFrame)->pos());
      for (const auto& c : page->controls()) {
        const QRect r = f.window.pageView(*page)->widgetFor(*c)->geometry().translated(
            f.window.pageView(*page)->pos());
        QVERIFY2(f.window.rect().contains(r), qPrintable(nameOf(*page, *c)));
      }
    }

    // Never smaller than the default; back at it, everything is where it was.
    f.window.resize(base - QSize(50, 50));
    QTRY_COMPARE_WITH_TIMEOUT(f.window.size(), base, 5000);
    for (const auto& [widget, rect] : before) QCOMPARE(widget->geometry(), rect);
  }
};

}  // namespace qv::gui

QTEST_MAIN(qv::gui::LayoutTest)
#include "layout_test.moc"
