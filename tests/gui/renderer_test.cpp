// The Qt renderer of the dialog model: user actions on the drawn widgets
// reach the model and the dialog's handler as the console's would, and model
// changes reach the widgets.
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>
#include <QTreeView>
#include <optional>
#include <string>
#include <vector>

#include "dialog/dialogs.h"
#include "dialog/ids.h"
#include "gui/cell_delegate.h"
#include "gui/dialog_units.h"
#include "gui/main_window_view.h"
#include "gui/text.h"

namespace qv::gui {
namespace {

namespace ids = dialog::ids;
using dialog::Control;
using dialog::Notify;

// One notification as the handler saw it, with the model's state at that
// moment (a front end must change the model before it notifies).
struct Seen {
  std::string dialog;
  const Control* control;
  Notify what;
  int arg;
  int column;
  bool checked;
  int selectedItem;
  std::vector<int> selectedRows;
};

std::vector<int> selectedRows(const Control& c) {
  std::vector<int> rows;
  for (int r = c.nextSelectedRow(); r >= 0; r = c.nextSelectedRow(r)) rows.push_back(r);
  return rows;
}

std::vector<QString> column(QTreeView* view, int col) {
  std::vector<QString> texts;
  for (int r = 0; r < view->model()->rowCount(); ++r) {
    texts.push_back(view->model()->index(r, col).data().toString());
  }
  return texts;
}

// What a window system delivers for a double-click: a click, then a second
// press reported as a double-click, then its release.
void doubleClick(QWidget* widget, QPoint at) {
  QTest::mouseClick(widget, Qt::LeftButton, {}, at);
  QTest::mouseDClick(widget, Qt::LeftButton, {}, at);
  QTest::mouseRelease(widget, Qt::LeftButton, {}, at);
}

}  // namespace

class RendererTest : public QObject {
  Q_OBJECT

 private:
  // Fresh dialogs, a handler on each that records what it is told, and the
  // window drawing them, shown with the page under test visible.
  struct Fixture {
    dialog::Dialogs dialogs;
    std::vector<Seen> seen;
    int closes = 0;
    MainWindowView window{dialogs, [this] { ++closes; }};

    explicit Fixture(dialog::Dialog dialog::Dialogs::*page = nullptr) {
      for (dialog::Dialog* d : dialogs.all()) {
        d->setHandler([this, d](Control& c, Notify what, int arg, int column) {
          seen.push_back(
              {d->name(), &c, what, arg, column, c.checked(), c.selectedItem(), selectedRows(c)});
        });
      }
      if (page != nullptr) showPage(dialogs.*page);
      window.show();
      QVERIFY(QTest::qWaitForWindowExposed(&window));
    }
    void showPage(dialog::Dialog& page) {
      for (dialog::Dialog* d : dialogs.pages()) d->setVisible(d == &page);
    }
    template <class W>
    W* drawn(const dialog::Dialog& dialog, const Control& control) {
      DialogView* view = &dialog == &dialogs.main ? &window : window.pageView(dialog);
      return view == nullptr ? nullptr : qobject_cast<W*>(view->widgetFor(control));
    }
    QTreeView* listView(const dialog::Dialog& dialog, const char* name) {
      return drawn<QTreeView>(dialog, *dialog.findByName(name));
    }
  };

 private slots:
  void dialogUnitsRoundEachEdge_data() {
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::addColumn<QRect>("pixels");
    // With base units 6 x 13 (the classic 8-point dialog font).
    QTest::newRow("page list") << 7 << 7 << 60 << 51 << QRect(11, 11, 90, 83);
    QTest::newRow("page frame") << 76 << 7 << 272 << 224 << QRect(114, 11, 408, 364);
    QTest::newRow("origin") << 0 << 0 << 1 << 1 << QRect(0, 0, 2, 2);
    QTest::newRow("halves round up") << 2 << 4 << 2 << 4 << QRect(3, 7, 3, 6);
  }
  void dialogUnitsRoundEachEdge() {
    QFETCH(int, x);
    QFETCH(int, y);
    QFETCH(int, w);
    QFETCH(int, h);
    QFETCH(QRect, pixels);
    const DialogUnits units(6, 13);
    QCOMPARE(units.toPixels(dialog::Rect{x, y, w, h}), pixels);
    // Adjacent rectangles stay adjacent.
    const QRect next = units.toPixels(dialog::Rect{x + w, y, w, h});
    QCOMPARE(next.left(), pixels.right() + 1);
  }

  void mulDivRoundsHalvesAwayFromZero() {
    QCOMPARE(mulDiv(5, 3, 2), 8);    // 7.5
    QCOMPARE(mulDiv(-5, 3, 2), -8);  // -7.5
    QCOMPARE(mulDiv(7, 13, 8), 11);  // 11.375
    QCOMPARE(mulDiv(1, 1, 0), 0);
  }

  void listViewsArePlacedInPixelsAndControlsInUnits() {
    Fixture f(&dialog::Dialogs::search);
    const DialogView* page = f.window.pageView(f.dialogs.search);
    QTreeView* results = f.listView(f.dialogs.search, ids::search::kResultList);
    const DialogUnits& units = page->units();
    QCOMPARE(results->geometry(),
             QRect(0, units.py(55), units.px(406), units.py(55 + 285) - units.py(55)));
    QWidget* search =
        f.drawn<QPushButton>(f.dialogs.search, f.dialogs.search.at(ids::search::kSearch));
    QCOMPARE(search->geometry(), page->units().toPixels(dialog::Rect{220, 0, 50, 14}));
    QCOMPARE(f.window.size(), QSize(f.window.units().x(354), f.window.units().y(242)));
    QCOMPARE(f.window.minimumSize(), f.window.size());  // opens at its smallest
    QVERIFY(
        !f.drawn<QLabel>(f.dialogs.main, f.dialogs.main.at(ids::main::kPageFrame))->isVisible());
    QVERIFY(f.drawn<QLabel>(f.dialogs.main, f.dialogs.main.at(ids::main::kCredit))->alignment() &
            Qt::AlignRight);
  }

  void clickOnDrawnButtonNotifiesItsDialog_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<int>("id");
    QTest::newRow("main Update") << "main" << ids::main::kUpdate;
    QTest::newRow("Search") << "Search" << ids::search::kSearch;
    QTest::newRow("Config Rescan") << "Config" << ids::config::kRescan;
    QTest::newRow("gnutellaNet Connect") << "gnutellaNet" << ids::net::kConnect;
  }
  void clickOnDrawnButtonNotifiesItsDialog() {
    QFETCH(QString, page);
    QFETCH(int, id);
    Fixture f;
    dialog::Dialog* dialog = f.dialogs.byName(page.toStdString());
    if (dialog != &f.dialogs.main) f.showPage(*dialog);
    QPushButton* button = f.drawn<QPushButton>(*dialog, dialog->at(id));
    QVERIFY(button != nullptr);
    QVERIFY(button->isVisible());
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(f.seen.size(), std::size_t{1});
    QCOMPARE(f.seen[0].dialog, dialog->name());
    QCOMPARE(f.seen[0].control, &dialog->at(id));
    QVERIFY(f.seen[0].what == Notify::Clicked);
  }

  void tickingACheckBoxSetsTheModelBeforeNotifying() {
    Fixture f(&dialog::Dialogs::config);
    Control& throttle = f.dialogs.config.at(ids::config::kThrottle);
    auto* box = f.drawn<QCheckBox>(f.dialogs.config, throttle);
    QTest::mouseClick(box, Qt::LeftButton);
    QVERIFY(throttle.checked());
    QCOMPARE(f.seen.size(), std::size_t{1});
    QVERIFY(f.seen[0].what == Notify::Clicked);
    QVERIFY(f.seen[0].checked);  // the handler already sees the new state
    QTest::mouseClick(box, Qt::LeftButton);
    QVERIFY(!throttle.checked());
    QVERIFY(!box->isChecked());
    QCOMPARE(f.seen.size(), std::size_t{2});
    QVERIFY(!f.seen[1].checked);
    // The model's state reaches the box without a notification.
    throttle.setChecked(true);
    QVERIFY(box->isChecked());
    QCOMPARE(f.seen.size(), std::size_t{2});
  }

  void typingInADrawnEditSetsTheModelText() {
    Fixture f(&dialog::Dialogs::search);
    Control& query = f.dialogs.search.at(ids::search::kQuery);
    auto* edit = f.drawn<QLineEdit>(f.dialogs.search, query);
    edit->setFocus();
    QTest::keyClicks(edit, "jazz mp3");
    QCOMPARE(query.text(), std::string("jazz mp3"));
    QTest::keyClick(edit, Qt::Key_Backspace);
    QCOMPARE(query.text(), std::string("jazz mp"));
    // Typing alone is not a command.
    QVERIFY(f.seen.empty());
    // Releasing Enter is, once, for the edit (not when the key repeats).
    QTest::keyPress(edit, Qt::Key_Return);
    QVERIFY(f.seen.empty());
    QTest::keyRelease(edit, Qt::Key_Return);
    QCOMPARE(f.seen.size(), std::size_t{1});
    QVERIFY(f.seen[0].what == Notify::EnterReleased);
    QCOMPARE(f.seen[0].control, &query);
    QCOMPARE(query.text(), std::string("jazz mp"));
    f.seen.clear();
    // A model change mid-edit replaces the text; the same text leaves the caret.
    edit->setCursorPosition(2);
    query.setText("jazz mp");
    QCOMPARE(edit->cursorPosition(), 2);
    query.setText("blues");
    QCOMPARE(edit->text(), QString("blues"));
  }

  void readOnlyEditsIgnoreTyping() {
    Fixture f(&dialog::Dialogs::gnutellaNet);
    Control& messages = f.dialogs.gnutellaNet.at(ids::net::kMessages);
    messages.setText("12");
    auto* edit = f.drawn<QLineEdit>(f.dialogs.gnutellaNet, messages);
    QVERIFY(edit->isReadOnly());
    QTest::keyClicks(edit, "99");
    QCOMPARE(messages.text(), std::string("12"));
    auto* stats = f.drawn<QPlainTextEdit>(f.dialogs.main, f.dialogs.main.at(ids::main::kStatsText));
    QVERIFY(stats->isReadOnly());
  }

  // Tab walks the window's controls past every read-only edit (the
  // counters, the main window's panels), and a list view it reaches shows
  // a current row; a click still focuses a read-only edit.
  void tabPassesReadOnlyEditsAndStopsOnListViews() {
    Fixture f(&dialog::Dialogs::gnutellaNet);
    f.dialogs.gnutellaNet.findByName(ids::net::kConnectionList)
        ->insertRow(0, 1, {"10.0.0.1", "Outgoing", "Connecting"});
    f.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&f.window));
    QWidget* start =
        f.drawn<QLineEdit>(f.dialogs.gnutellaNet, f.dialogs.gnutellaNet.at(ids::net::kHostEntry));
    start->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), start, 5000);
    QTreeView* links = f.listView(f.dialogs.gnutellaNet, ids::net::kConnectionList);
    const auto readOnly = [](QWidget* w) {
      const auto* line = qobject_cast<QLineEdit*>(w);
      const auto* text = qobject_cast<QPlainTextEdit*>(w);
      return (line != nullptr && line->isReadOnly()) || (text != nullptr && text->isReadOnly());
    };
    int stops = 0;
    bool reachedLinks = false;
    const int widgets = static_cast<int>(f.window.findChildren<QWidget*>().size());
    for (int i = 0; i < widgets; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* now = QApplication::focusWidget();
      QVERIFY(now != nullptr);
      QVERIFY2(!readOnly(now), qPrintable(now->objectName()));
      ++stops;
      if (now == links) {
        reachedLinks = true;
        QVERIFY(links->currentIndex().isValid());
      }
      if (now == start) break;
    }
    QVERIFY(reachedLinks);
    QVERIFY(stops > 3);

    auto* messages =
        f.drawn<QLineEdit>(f.dialogs.gnutellaNet, f.dialogs.gnutellaNet.at(ids::net::kMessages));
    QTest::mouseClick(messages, Qt::LeftButton);
    QCOMPARE(QApplication::focusWidget(), messages);
  }

  void modelTextChangesReachWidgets() {
    Fixture f(&dialog::Dialogs::search);
    dialog::Dialog& main = f.dialogs.main;
    main.at(ids::main::kConnectionsText).setText("0 gnutellaNet\r\n1 uploads\r\n2 downloads");
    QCOMPARE(f.drawn<QPlainTextEdit>(main, main.at(ids::main::kConnectionsText))->toPlainText(),
             QString("0 gnutellaNet\n1 uploads\n2 downloads"));
    main.at(ids::main::kCredit).setText("built Thu Aug 17 17:55:00 2000");
    QCOMPARE(f.drawn<QLabel>(main, main.at(ids::main::kCredit))->text(),
             QString("built Thu Aug 17 17:55:00 2000"));

    dialog::Dialog& search = f.dialogs.search;
    search.at(ids::search::kStatus).setText("3 item(s) found...");
    QCOMPARE(f.drawn<QLabel>(search, search.at(ids::search::kStatus))->text(),
             QString("3 item(s) found..."));
    search.at(ids::search::kSearch).setText("Find");
    QCOMPARE(f.drawn<QPushButton>(search, search.at(ids::search::kSearch))->text(),
             QString("Find"));
    // Markup in a text is shown as it is.
    search.at(ids::search::kStatus).setText("<b>x</b>");
    QCOMPARE(f.drawn<QLabel>(search, search.at(ids::search::kStatus))->textFormat(), Qt::PlainText);

    // File names arrive as UTF-8 or as Latin-1: both are shown without loss.
    search.at(ids::search::kQuery).setText("caf\xc3\xa9");
    QCOMPARE(f.drawn<QLineEdit>(search, search.at(ids::search::kQuery))->text(),
             QString::fromUtf8("caf\xc3\xa9"));
    search.at(ids::search::kQuery).setText("caf\xe9");
    QCOMPARE(f.drawn<QLineEdit>(search, search.at(ids::search::kQuery))->text(),
             QString::fromUtf8("caf\xc3\xa9"));

    // Visibility follows the model.
    Control& minSpeed = search.at(ids::search::kMinSpeed);
    minSpeed.setVisible(false);
    QVERIFY(!f.drawn<QLineEdit>(search, minSpeed)->isVisible());
    minSpeed.setVisible(true);
    QVERIFY(f.drawn<QLineEdit>(search, minSpeed)->isVisible());
    QVERIFY(f.seen.empty());
  }

  void labelsTooNarrowForTheirTextAreNotCut() {
    Fixture f(&dialog::Dialogs::search);
    Control& status = f.dialogs.search.at(ids::search::kStatus);
    auto* label = f.drawn<QLabel>(f.dialogs.search, status);
    const QRect place = label->geometry();
    QLabel* neighbour = nullptr;  // the label to the status line's right
    for (const auto& c : f.dialogs.search.controls()) {
      if (c->text().rfind("Minimum connection speed", 0) == 0) {
        neighbour = f.drawn<QLabel>(f.dialogs.search, *c);
      }
    }
    QVERIFY(neighbour != nullptr);
    QVERIFY(neighbour->x() > place.right());

    // A text longer than the room up to its neighbour stops short of it,
    // ends in an ellipsis and shows whole as a tooltip.
    const QString text = "123456 item(s) found... and a good deal more text than fits here";
    status.setText(text.toStdString());
    QVERIFY(label->geometry().right() < neighbour->x());
    QVERIFY(label->text().endsWith(QChar(0x2026)));
    QVERIFY(label->width() >= label->fontMetrics().horizontalAdvance(label->text()));
    QCOMPARE(label->toolTip(), text);
    QCOMPARE(label->pos(), place.topLeft());
    QCOMPARE(label->height(), place.height());
    status.setText("1 item(s) found...");
    QCOMPARE(label->geometry(), place);
    QVERIFY(label->toolTip().isEmpty());

    // A wrapped label grows downward.
    f.showPage(f.dialogs.config);
    int wrapped = 0;
    for (const auto& c : f.dialogs.config.controls()) {
      if (c->kind() != dialog::ControlKind::Static || c->text().rfind("(This limits", 0) != 0)
        continue;
      auto* note = f.drawn<QLabel>(f.dialogs.config, *c);
      QVERIFY(note->wordWrap());
      const QRect notePlace = note->geometry();
      c->setText(c->text() + " " + c->text() + " " + c->text());
      QCOMPARE(note->width(), notePlace.width());
      QVERIFY(note->height() >= note->heightForWidth(note->width()));
      QVERIFY(note->height() > notePlace.height());
      ++wrapped;
    }
    QCOMPARE(wrapped, 1);
  }

  void listBoxSelectionSetsTheModelThenNotifies() {
    Fixture f;
    Control& pageList = f.dialogs.main.at(ids::main::kPageList);
    for (const char* name :
         {"gnutellaNet", "Uploads", "Downloads", "Search", "   Monitor", "Config"}) {
      pageList.addItem(name);
    }
    auto* list = f.drawn<QListWidget>(f.dialogs.main, pageList);
    QCOMPARE(list->count(), 6);
    QCOMPARE(list->item(4)->text(), QString("   Monitor"));

    // The model's selection is shown, and is no user action.
    pageList.setSelectedItem(0);
    QVERIFY(list->item(0)->isSelected());
    QVERIFY(f.seen.empty());

    const QPoint third = list->visualItemRect(list->item(2)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, third);
    QCOMPARE(pageList.selectedItem(), 2);
    QCOMPARE(f.seen.size(), std::size_t{1});
    QVERIFY(f.seen[0].what == Notify::SelectionChanged);
    QCOMPARE(f.seen[0].selectedItem, 2);

    // Ctrl+click on the selected entry does not empty the selection.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, third);
    QCOMPARE(pageList.selectedItem(), 2);
    QVERIFY(list->item(2)->isSelected());

    const QPoint fifth = list->visualItemRect(list->item(4)).center();
    doubleClick(list->viewport(), fifth);
    QCOMPARE(pageList.selectedItem(), 4);
    QVERIFY(f.seen.back().what == Notify::DoubleClicked);
    QCOMPARE(f.seen.back().selectedItem, 4);

    // Items deleted and added in the model follow; the selection moves with its item.
    pageList.deleteItem(0);
    QCOMPARE(list->count(), 5);
    QCOMPARE(list->item(0)->text(), QString("Uploads"));
    QCOMPARE(list->currentRow(), 3);
    QVERIFY(list->item(3)->isSelected());
  }

  // A long host list changes one widget item at a time: the items already
  // drawn stay the same objects, the model is never reset, and the
  // selection stays on its item.
  void listBoxFollowsSingleItemEditsWithoutRefilling() {
    Fixture f(&dialog::Dialogs::gnutellaNet);
    Control& hosts = f.dialogs.gnutellaNet.at(ids::net::kHostCatcher);
    constexpr int kItems = 5000;
    for (int i = 0; i < kItems; ++i) hosts.addItem("h" + std::to_string(i));
    auto* list = f.drawn<QListWidget>(f.dialogs.gnutellaNet, hosts);
    QCOMPARE(list->count(), kItems);
    hosts.setSelectedItem(3);
    QListWidgetItem* first = list->item(0);
    QListWidgetItem* second = list->item(1);
    QListWidgetItem* selected = list->item(3);
    QSignalSpy resets(list->model(), &QAbstractItemModel::modelReset);
    QSignalSpy inserted(list->model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(list->model(), &QAbstractItemModel::rowsRemoved);

    hosts.addItem("new");
    QCOMPARE(list->count(), kItems + 1);
    QCOMPARE(list->item(kItems)->text(), QString("new"));
    QCOMPARE(list->item(0), first);
    QCOMPARE(inserted.count(), 1);

    hosts.deleteItem(0);  // the oldest entry giving way
    QCOMPARE(list->count(), kItems);
    QCOMPARE(list->item(0), second);
    QCOMPARE(list->item(2), selected);
    QVERIFY(selected->isSelected());
    QCOMPARE(list->currentRow(), 2);
    QCOMPARE(removed.count(), 1);

    hosts.insertItem(1, "middle");  // before the selection: it moves along
    QCOMPARE(list->item(1)->text(), QString("middle"));
    QCOMPARE(list->item(3), selected);
    QVERIFY(selected->isSelected());
    hosts.deleteItem(3);  // the selected entry itself
    QCOMPARE(list->selectedItems().size(), 0);
    QCOMPARE(list->item(0), second);
    QCOMPARE(resets.count(), 0);
    QCOMPARE(inserted.count(), 2);
    QCOMPARE(removed.count(), 2);
    for (int i = 0; i < list->count(); i += 997) {
      QCOMPARE(list->item(i)->text(), fromModel(hosts.items()[static_cast<std::size_t>(i)]));
    }

    hosts.clearItems();
    QCOMPARE(list->count(), 0);
    QVERIFY(f.seen.empty());
  }

  void rowsAppearInTheModelsOrder() {
    Fixture f(&dialog::Dialogs::gnutellaNet);
    Control& links = *f.dialogs.gnutellaNet.findByName(ids::net::kConnectionList);
    QTreeView* view = f.listView(f.dialogs.gnutellaNet, ids::net::kConnectionList);
    QCOMPARE(view->model()->columnCount(), 3);
    QCOMPARE(view->model()->headerData(2, Qt::Horizontal).toString(), QString("Info (S,R,D)"));
    // Scaled with the font; the first column gives up what does not fit
    // beside a scroll bar, the last fills what is left.
    const DialogUnits& units = f.window.pageView(f.dialogs.gnutellaNet)->units();
    QCOMPARE(view->header()->sectionSize(1), units.px(70));
    QVERIFY(view->header()->sectionSize(2) >= units.px(110));  // the last one fills the rest
    QVERIFY(view->header()->sectionSize(0) <= units.px(220));
    QVERIFY(view->header()->length() <= view->viewport()->width());

    links.insertRow(0, 11, {"10.0.0.1:6346", "Outgoing", "Connecting"});
    links.insertRow(0, 12, {"10.0.0.2:6346", "Incoming", "Connecting"});
    links.insertRow(1, 13, {"10.0.0.3:6346", "Outgoing", "Connecting"});
    QCOMPARE(column(view, 0),
             (std::vector<QString>{"10.0.0.2:6346", "10.0.0.3:6346", "10.0.0.1:6346"}));
    links.setCell(2, 2, "OK: 1,2,0");
    QCOMPARE(column(view, 2), (std::vector<QString>{"Connecting", "Connecting", "OK: 1,2,0"}));
    links.deleteRow(0);
    QCOMPARE(column(view, 0), (std::vector<QString>{"10.0.0.3:6346", "10.0.0.1:6346"}));

    // A reorder moves the selection with its rows.
    links.setRowSelected(1, true);
    QVERIFY(view->selectionModel()->isRowSelected(1, {}));
    links.sortRows(
        [](const dialog::ListRow& a, const dialog::ListRow& b) { return a.data < b.data; });
    QCOMPARE(column(view, 0), (std::vector<QString>{"10.0.0.1:6346", "10.0.0.3:6346"}));
    QVERIFY(view->selectionModel()->isRowSelected(0, {}));
    QVERIFY(!view->selectionModel()->isRowSelected(1, {}));
    links.clearRows();
    QCOMPARE(view->model()->rowCount(), 0);
    QVERIFY(f.seen.empty());
  }

  void rowSelectionAndDoubleClickReachTheModel() {
    Fixture f(&dialog::Dialogs::search);
    Control& results = *f.dialogs.search.findByName(ids::search::kResultList);
    for (int i = 0; i < 4; ++i) {
      results.insertRow(i, 100 + i, {"file" + std::to_string(i), std::to_string(i), "56"});
    }
    QTreeView* view = f.listView(f.dialogs.search, ids::search::kResultList);
    auto rowPoint = [&](int row) {
      return view->visualRect(view->model()->index(row, 0)).center();
    };

    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rowPoint(1));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ControlModifier, rowPoint(3));
    QCOMPARE(selectedRows(results), (std::vector<int>{1, 3}));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rowPoint(3));
    QCOMPARE(selectedRows(results), (std::vector<int>{3}));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ShiftModifier, rowPoint(1));
    QCOMPARE(selectedRows(results), (std::vector<int>{1, 2, 3}));
    QVERIFY(f.seen.empty());  // selecting rows is no command

    doubleClick(view->viewport(), rowPoint(0));
    QCOMPARE(selectedRows(results), (std::vector<int>{0}));
    QCOMPARE(f.seen.size(), std::size_t{1});
    QVERIFY(f.seen[0].what == Notify::RowActivated);
    QCOMPARE(f.seen[0].arg, 0);
    QCOMPARE(f.seen[0].column, 0);
    QCOMPARE(f.seen[0].selectedRows, (std::vector<int>{0}));
    // A double-click in the "Speed" column names that column.
    doubleClick(view->viewport(), view->visualRect(view->model()->index(2, 2)).center());
    QCOMPARE(f.seen.size(), std::size_t{2});
    QVERIFY(f.seen[1].what == Notify::RowActivated);
    QCOMPARE(f.seen[1].arg, 2);
    QCOMPARE(f.seen[1].column, 2);
    QCOMPARE(f.seen[1].selectedRows, (std::vector<int>{2}));

    results.clearRowSelection();
    QVERIFY(view->selectionModel()->selectedRows().isEmpty());
  }

  void headerClicksReachTheHandlerOnlyWhereClickable() {
    Fixture f(&dialog::Dialogs::search);
    QTreeView* results = f.listView(f.dialogs.search, ids::search::kResultList);
    QHeaderView* header = results->header();
    const QPoint size(header->sectionViewportPosition(1) + 10, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, size);
    QCOMPARE(f.seen.size(), std::size_t{1});
    QVERIFY(f.seen[0].what == Notify::ColumnClicked);
    QCOMPARE(f.seen[0].arg, 1);
    QCOMPARE(f.seen[0].control, f.dialogs.search.findByName(ids::search::kResultList));

    f.showPage(f.dialogs.gnutellaNet);
    QTreeView* links = f.listView(f.dialogs.gnutellaNet, ids::net::kConnectionList);
    QVERIFY(!links->header()->sectionsClickable());
    QTest::mouseClick(links->header()->viewport(), Qt::LeftButton, {},
                      QPoint(10, links->header()->height() / 2));
    QCOMPARE(f.seen.size(), std::size_t{1});
  }

  void leadingPercentageGivesTheBarsFraction_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("fraction");  // below 0: no bar
    QTest::newRow("transfer") << "49.70% (199.9k/s)" << 0.497;
    QTest::newRow("full") << "100.00% (9999.9k/s)" << 1.0;
    QTest::newRow("whole number") << "12%" << 0.12;
    QTest::newRow("zero") << "0.00% (0.0k/s)" << 0.0;
    QTest::newRow("above 100") << "250%" << 1.0;
    QTest::newRow("Complete") << "Complete" << -1.0;
    QTest::newRow("Connecting") << "Connecting" << -1.0;
    QTest::newRow("no sign") << "49.70 (199.9k/s)" << -1.0;
    QTest::newRow("not leading") << "Queued 50%" << -1.0;
    QTest::newRow("sign alone") << "%" << -1.0;
    QTest::newRow("two points") << "1.2.3%" << -1.0;
    QTest::newRow("empty") << "" << -1.0;
  }
  void leadingPercentageGivesTheBarsFraction() {
    QFETCH(QString, text);
    QFETCH(double, fraction);
    const std::optional<double> got = leadingPercentage(text);
    if (fraction < 0) {
      QVERIFY(!got.has_value());
      return;
    }
    QVERIFY(got.has_value());
    QVERIFY2(qAbs(*got - fraction) < 1e-9, qPrintable(QString::number(*got)));
  }

  // A Status cell that starts with a percentage is drawn as a bar filled that
  // far; "Complete" and the other columns are plain text, and the model's
  // texts stay as they are.
  void statusPercentagesAreDrawnAsBars() {
    Fixture f(&dialog::Dialogs::downloads);
    Control& downloads = *f.dialogs.downloads.findByName(ids::downloads::kDownloadList);
    downloads.insertRow(0, 1, {"quarter.mp3", "1000", "25.00% (1.0k/s)"});
    downloads.insertRow(1, 2, {"done.mp3", "1000", "Complete"});
    downloads.insertRow(2, 3, {"most.mp3", "1000", "75.00% (1.0k/s)"});
    QTreeView* view = f.listView(f.dialogs.downloads, ids::downloads::kDownloadList);
    // A wide Status column, so that the bars end outside the centred text.
    view->header()->resizeSection(0, 10);
    view->header()->resizeSection(1, 10);
    view->header()->resizeSection(2, view->viewport()->width() - 24);
    QCOMPARE(view->model()->index(0, 2).data().toString(), QString("25.00% (1.0k/s)"));
    QCOMPARE(view->model()->index(1, 2).data().toString(), QString("Complete"));

    const QImage image = view->viewport()->grab().toImage();
    const qreal scale = qreal(image.width()) / view->viewport()->width();
    const QColor bar = view->palette().color(QPalette::Highlight);
    // The bar's fill is shades of the highlight colour; text and background
    // are greys.
    const auto barColoured = [&](QColor pixel) {
      return pixel.hsvSaturation() > 80 && qAbs(pixel.hsvHue() - bar.hsvHue()) < 30;
    };
    // Along a cell's middle line, away from its centred text: how far from
    // the cell's left the bar colour reaches (-1: nowhere), and which share
    // of the samples up to there has it.
    struct Fill {
      int reach = -1;
      double solid = 0;
    };
    const auto fill = [&](int row, int column) {
      const QModelIndex index = view->model()->index(row, column);
      const QRect cell = view->visualRect(index);
      const int half = view->fontMetrics().horizontalAdvance(index.data().toString()) / 2 + 6;
      std::vector<int> xs;
      for (int x = cell.left() + 3; x <= cell.right() - 3; ++x) {
        if (qAbs(x - cell.center().x()) <= half) continue;
        const QPoint at(int(x * scale), int(cell.center().y() * scale));
        if (!image.rect().contains(at)) continue;
        const QColor pixel = image.pixelColor(at);
        if (barColoured(pixel)) xs.push_back(x);
      }
      Fill out;
      if (xs.empty()) return out;
      out.reach = xs.back() - cell.left();
      int samples = 0;
      for (int x = cell.left() + 3; x <= xs.back(); ++x) {
        if (qAbs(x - cell.center().x()) > half) ++samples;
      }
      out.solid = double(xs.size()) / samples;
      return out;
    };
    const struct {
      int row;
      double fraction;
    } bars[] = {{0, 0.25}, {2, 0.75}};
    for (const auto& b : bars) {
      const Fill got = fill(b.row, 2);
      const int width = view->header()->sectionSize(2);
      QVERIFY2(qAbs(got.reach - b.fraction * width) <= 8,
               qPrintable(
                   QStringLiteral("row %1 reaches %2 of %3").arg(b.row).arg(got.reach).arg(width)));
      QVERIFY2(got.solid > 0.9, qPrintable(QString::number(got.solid)));
    }
    QCOMPARE(fill(1, 2).reach, -1);  // "Complete"
    QCOMPARE(fill(0, 0).reach, -1);  // the file name
  }

  // A cell whose text is cut shows the whole text as its tooltip; one that
  // fits shows none.
  void cutCellTextsShowInFullAsTooltips() {
    Fixture f(&dialog::Dialogs::uploads);
    Control& uploads = *f.dialogs.uploads.findByName(ids::uploads::kUploadList);
    const QString longName = QString(70, QLatin1Char('w')) + QStringLiteral(".mp3");
    uploads.insertRow(0, 1, {"short.mp3", "10.0.0.1", "Complete"});
    uploads.insertRow(1, 2, {longName.toStdString(), "10.0.0.2", "Complete"});
    QTreeView* view = f.listView(f.dialogs.uploads, ids::uploads::kUploadList);
    const auto hover = [&](int row, int column) {
      const QPoint at = view->visualRect(view->model()->index(row, column)).center();
      QHelpEvent help(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
      QApplication::sendEvent(view->viewport(), &help);
    };
    hover(1, 0);
    QTRY_VERIFY_WITH_TIMEOUT(QToolTip::isVisible(), 5000);
    QCOMPARE(QToolTip::text(), longName);
    for (const QPoint cell : {QPoint(0, 0), QPoint(1, 1), QPoint(1, 2)}) {
      hover(cell.x(), cell.y());
      QTRY_VERIFY_WITH_TIMEOUT(!QToolTip::isVisible(), 5000);
      hover(1, 0);
      QTRY_VERIFY_WITH_TIMEOUT(QToolTip::isVisible(), 5000);
    }
    // Once the column is wide enough, the whole name is seen and no tip comes.
    view->header()->resizeSection(0, view->fontMetrics().horizontalAdvance(longName) + 40);
    hover(1, 0);
    QTRY_VERIFY_WITH_TIMEOUT(!QToolTip::isVisible(), 5000);
    QVERIFY(f.seen.empty());
  }

  // A row's tooltip shows over every cell of its row and follows the model
  // (changed, cleared, rows reordered); over a cut cell it comes below the
  // cell's whole text. A row without one shows nothing where nothing is cut.
  void rowTooltipsShowOverEveryCellOfTheirRow() {
    Fixture f(&dialog::Dialogs::downloads);
    Control& downloads = *f.dialogs.downloads.findByName(ids::downloads::kDownloadList);
    const QString longName = QString(70, QLatin1Char('w')) + QStringLiteral(".mp3");
    downloads.insertRow(0, 1, {"short.mp3", "100", "Connecting"});
    downloads.insertRow(1, 2, {longName.toStdString(), "200", "Complete"});
    downloads.insertRow(2, 3, {"plain.mp3", "300", "Error"});
    downloads.setRowTooltip(0, "Sources: 2 in use of 5 known");
    downloads.setRowTooltip(1, "Sources: 3 known");
    QTreeView* view = f.listView(f.dialogs.downloads, ids::downloads::kDownloadList);
    const auto tipRole = [&](int row, int column) {
      return view->model()->index(row, column).data(Qt::ToolTipRole).toString();
    };
    for (int column = 0; column < 3; ++column) {
      QCOMPARE(tipRole(0, column), QStringLiteral("Sources: 2 in use of 5 known"));
      QCOMPARE(tipRole(1, column), QStringLiteral("Sources: 3 known"));
      QVERIFY(!view->model()->index(2, column).data(Qt::ToolTipRole).isValid());
    }

    const auto hover = [&](int row, int column) {
      const QPoint at = view->visualRect(view->model()->index(row, column)).center();
      QHelpEvent help(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
      QApplication::sendEvent(view->viewport(), &help);
    };
    const struct {
      int row, column;
      QString shown;  // empty: no tooltip
    } hovers[] = {
        {0, 0, QStringLiteral("Sources: 2 in use of 5 known")},
        {2, 0, {}},
        {0, 2, QStringLiteral("Sources: 2 in use of 5 known")},
        {1, 0, longName + QStringLiteral("\nSources: 3 known")},
        {1, 1, QStringLiteral("Sources: 3 known")},
        {2, 2, {}},
    };
    for (const auto& h : hovers) {
      hover(h.row, h.column);
      if (h.shown.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(!QToolTip::isVisible(), 5000);
      } else {
        QTRY_VERIFY_WITH_TIMEOUT(QToolTip::isVisible(), 5000);
        QCOMPARE(QToolTip::text(), h.shown);
      }
    }

    downloads.setRowTooltip(0, "Sources: 1 in use of 6 known");
    QCOMPARE(tipRole(0, 1), QStringLiteral("Sources: 1 in use of 6 known"));
    downloads.setRowTooltip(1, "");
    QVERIFY(!view->model()->index(1, 1).data(Qt::ToolTipRole).isValid());
    hover(1, 0);  // cut: the whole text alone
    QTRY_VERIFY_WITH_TIMEOUT(QToolTip::isVisible(), 5000);
    QCOMPARE(QToolTip::text(), longName);
    downloads.sortRows(
        [](const dialog::ListRow& a, const dialog::ListRow& b) { return a.data > b.data; });
    QCOMPARE(column(view, 0), (std::vector<QString>{"plain.mp3", longName, "short.mp3"}));
    QVERIFY(!view->model()->index(0, 0).data(Qt::ToolTipRole).isValid());
    QCOMPARE(tipRole(2, 0), QStringLiteral("Sources: 1 in use of 6 known"));
    QVERIFY(f.seen.empty());
  }

  // The header shows the sort indicator the model holds; a click is only
  // reported, so the indicator stays until the handler sets another.
  void headerShowsTheModelsSortIndicator() {
    Fixture f(&dialog::Dialogs::search);
    Control& results = *f.dialogs.search.findByName(ids::search::kResultList);
    QHeaderView* header = f.listView(f.dialogs.search, ids::search::kResultList)->header();
    QVERIFY(!header->isSortIndicatorShown());
    results.setSortIndicator({1, false});
    QVERIFY(header->isSortIndicatorShown());
    QCOMPARE(header->sortIndicatorSection(), 1);
    QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
    for (const int section : {1, 2}) {
      QTest::mouseClick(
          header->viewport(), Qt::LeftButton, {},
          QPoint(header->sectionViewportPosition(section) + 10, header->height() / 2));
      QCOMPARE(header->sortIndicatorSection(), 1);
      QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
    }
    QCOMPARE(f.seen.size(), std::size_t{2});
    results.setSortIndicator({2, true});
    QCOMPARE(header->sortIndicatorSection(), 2);
    QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
    results.setSortIndicator({-1, true});
    QVERIFY(!header->isSortIndicatorShown());
  }

  void pagesMoveAndShowAsTheModelSays() {
    Fixture f;
    DialogView* monitor = f.window.pageView(f.dialogs.monitor);
    QVERIFY(monitor != nullptr);
    QVERIFY(!monitor->isVisible());
    f.dialogs.monitor.moveTo(76, 7);
    f.dialogs.monitor.setVisible(true);
    QVERIFY(monitor->isVisible());
    QCOMPARE(monitor->pos(), QPoint(f.window.units().x(76), f.window.units().y(7)));
    QCOMPARE(monitor->size(), QSize(f.window.units().x(272), f.window.units().y(224)));
    f.dialogs.monitor.setVisible(false);
    QVERIFY(!monitor->isVisible());

    f.dialogs.main.setCaption("Gnutella Quorvane v0.21 [beta]");
    QCOMPARE(f.window.windowTitle(), QString("Gnutella Quorvane v0.21 [beta]"));
  }

  void closingTheWindowAsksForTheShutdown() {
    Fixture f;
    QCOMPARE(f.closes, 0);
    f.window.close();
    QCOMPARE(f.closes, 1);
  }
};

}  // namespace qv::gui

QTEST_MAIN(qv::gui::RendererTest)
#include "renderer_test.moc"
