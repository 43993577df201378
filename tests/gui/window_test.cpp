// The main window over a running servent with its real pages, its libuv
// loop driven from Qt's: what a user sees and clicks at start.
#include <QAbstractItemView>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QModelIndex>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <functional>
#include <memory>
#include <string>

#include "dialog/ids.h"
#include "gui/folder_dialog.h"
#include "gui/main_window_view.h"
#include "gui/uv_bridge.h"
#include "gui/window_app.h"
#include "node/product.h"
#include "platform/event_loop.h"
#include "support/sandbox.h"
#include "support/servent_harness.h"

namespace qv::gui {

namespace ids = dialog::ids;

class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void startsOnTheFirstPageAndSwitchesOnAClick() {
    platform::EventLoop loop;
    test::ServentHarness harness(loop);
    UvBridge bridge(loop.uv());
    harness->start();
    dialog::Dialogs& dialogs = harness.dialogs();
    int closes = 0;
    MainWindowView window(dialogs, [&] {
      ++closes;
      harness->shutdown();
    });
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QCOMPARE(window.windowTitle(), QString::fromUtf8(node::kProductName));

    // The page list names each page, the first one selected.
    auto* list =
        qobject_cast<QListWidget*>(window.widgetFor(dialogs.main.at(ids::main::kPageList)));
    QVERIFY(list != nullptr);
    QStringList names;
    for (int i = 0; i < list->count(); ++i) names << list->item(i)->text();
    QCOMPARE(names, (QStringList{"gnutellaNet", "Uploads", "Downloads", "Search", "   Monitor",
                                 "Config"}));
    QVERIFY(list->item(0)->isSelected());

    // The gnutellaNet page is shown where the hidden page frame lies.
    const QPoint frame =
        window.widgetFor(dialogs.main.at(ids::main::kPageFrame))->geometry().topLeft();
    DialogView* net = window.pageView(dialogs.gnutellaNet);
    QVERIFY(net->isVisible());
    QCOMPARE(net->pos(), frame);
    auto* hostEntry =
        qobject_cast<QLineEdit*>(net->widgetFor(dialogs.gnutellaNet.at(ids::net::kHostEntry)));
    QCOMPARE(hostEntry->text(), QString("127.0.0.1:6346"));

    // A click on "   Monitor" in the drawn list shows that page instead.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(4)).center());
    DialogView* monitor = window.pageView(dialogs.monitor);
    QVERIFY(monitor->isVisible());
    QVERIFY(!net->isVisible());
    QCOMPARE(monitor->pos(), frame);
    for (dialog::Dialog* page : dialogs.pages()) {
      QCOMPARE(window.pageView(*page)->isVisible(), page == &dialogs.monitor);
    }

    // Update resets the network totals panel to its four-line form.
    auto* update =
        qobject_cast<QPushButton*>(window.widgetFor(dialogs.main.at(ids::main::kUpdate)));
    QTest::mouseClick(update, Qt::LeftButton);
    auto* stats =
        qobject_cast<QPlainTextEdit*>(window.widgetFor(dialogs.main.at(ids::main::kStatsText)));
    QCOMPARE(stats->toPlainText(), QString("0 hosts\n0 files\n0 MB\n0ms avg ping"));

    // Closing the window shuts the servent down; the pages it destroys go.
    window.close();
    QCOMPARE(closes, 1);
    QVERIFY(!harness->running());
    QVERIFY(!monitor->isVisible());
    QVERIFY(harness.box.exists("quorvane.ini"));
  }

  // A size the user gave the window is saved with the settings at shutdown
  // and restored at the next start; none saved, the default.
  void windowSizeSurvivesARestart() {
    platform::EventLoop loop;
    UvBridge bridge(loop.uv());
    QSize base;
    std::string saved;
    {
      test::ServentHarness harness(loop);
      harness->start();
      MainWindowView window(harness.dialogs(), [] {});
      base = window.size();
      window.restoreSize(QSize(harness->settings().windowWidth, harness->settings().windowHeight));
      window.show();
      QVERIFY(QTest::qWaitForWindowExposed(&window));
      QCOMPARE(window.size(), base);
      window.resize(base + QSize(90, 60));
      QTRY_COMPARE_WITH_TIMEOUT(window.size(), base + QSize(90, 60), 5000);
      rememberSize(window, harness->settings());
      harness->shutdown();
      saved = harness.box.read("quorvane.ini");
    }
    QVERIFY(saved.find("windowsize=") != std::string::npos);
    test::ServentHarness again(loop, saved);
    again->start();
    MainWindowView window(again.dialogs(), [] {});
    window.restoreSize(QSize(again->settings().windowWidth, again->settings().windowHeight));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_COMPARE_WITH_TIMEOUT(window.size(), base + QSize(90, 60), 5000);
    // A stored size below the default gives the default.
    window.restoreSize(base - QSize(40, 40));
    QTRY_COMPARE_WITH_TIMEOUT(window.size(), base, 5000);
  }

  // Enter typed in the host field adds the host as the Add button does: the
  // link shows in the connection list and reaches the listening peer.
  void enterInTheHostFieldAddsTheHost() {
    platform::EventLoop loop;
    test::ServentHarness harness(loop, "port=0\nkeepupnet=0\n");
    test::TestListener peer(loop);
    UvBridge bridge(loop.uv());
    harness->start();
    dialog::Dialogs& dialogs = harness.dialogs();
    MainWindowView window(dialogs, [&] { harness->shutdown(); });
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    DialogView* net = window.pageView(dialogs.gnutellaNet);
    auto* entry =
        qobject_cast<QLineEdit*>(net->widgetFor(dialogs.gnutellaNet.at(ids::net::kHostEntry)));
    auto* links = qobject_cast<QTreeView*>(
        net->widgetFor(*dialogs.gnutellaNet.findByName(ids::net::kConnectionList)));
    QVERIFY(entry != nullptr && links != nullptr);

    entry->setFocus();
    entry->selectAll();
    QTest::keyClicks(entry, QString::fromStdString(peer.entry()));
    QCOMPARE(links->model()->rowCount(), 0);
    QTest::keyClick(entry, Qt::Key_Return);
    QCOMPARE(links->model()->rowCount(), 1);
    QCOMPARE(links->model()->index(0, 0).data().toString(), QString("127.0.0.1"));
    QCOMPARE(links->model()->index(0, 1).data().toString(), QString("Outgoing"));
    QTRY_COMPARE_WITH_TIMEOUT(peer.accepted(), 1, 20000);
    // The field keeps its text, as after a click on Add.
    QCOMPARE(entry->text(), QString::fromStdString(peer.entry()));
    window.close();
  }

  // A search typed into the window, its rows sorted by a header click, and a
  // double-click that downloads a result, shown on the Downloads page until
  // "Complete".
  void searchesSortsAndDownloadsInTheWindow() {
    platform::EventLoop loop;
    test::Sandbox shared, downloads;
    std::string song(40000, '\0');
    for (std::size_t i = 0; i < song.size(); ++i) song[i] = static_cast<char>(i * 13 + 1);
    shared.write("window song.mp3", song);
    shared.write("window tune.mp3", "tiny");
    // Hits carry the configured port, so the sharer is given a real one,
    // held for it until the test ends.
    const test::HeldPort held(test::HeldPort::kServentListens);
    const std::uint16_t port = held.port();
    test::ServentHarness sharer(loop, "port=" + std::to_string(port) +
                                          "\nkeepupnet=0\nextlist=mp3\nforceip=1\n"
                                          "forceip_addr=16777343\ndatabasepath=" +
                                          shared.path() + "\n");
    test::ServentHarness searcher(loop,
                                  "port=0\nkeepupnet=0\ndownloadpath=" + downloads.path() + "\n");
    UvBridge bridge(loop.uv());
    sharer->start();
    searcher->start();
    QTRY_COMPARE_WITH_TIMEOUT(sharer->library().fileCount(), 2u, 20000);
    searcher->connector().connectTo("127.0.0.1:" + std::to_string(port), false);
    QTRY_COMPARE_WITH_TIMEOUT(searcher->links().linkCounts().handshaken, 1, 20000);

    dialog::Dialogs& dialogs = searcher.dialogs();
    MainWindowView window(dialogs, [&] { searcher->shutdown(); });
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* pages =
        qobject_cast<QListWidget*>(window.widgetFor(dialogs.main.at(ids::main::kPageList)));
    QTest::mouseClick(pages->viewport(), Qt::LeftButton, {},
                      pages->visualItemRect(pages->item(3)).center());
    DialogView* search = window.pageView(dialogs.search);
    QVERIFY(search->isVisible());

    auto* query =
        qobject_cast<QLineEdit*>(search->widgetFor(dialogs.search.at(ids::search::kQuery)));
    query->setFocus();
    QTest::keyClicks(query, "window");
    QTest::keyClick(query, Qt::Key_Return);
    const dialog::Control& resultList = *dialogs.search.findByName(ids::search::kResultList);
    auto* results = qobject_cast<QTreeView*>(search->widgetFor(resultList));
    QTRY_COMPARE_WITH_TIMEOUT(results->model()->rowCount(), 2, 20000);
    const auto cell = [&](int row, int column) {
      return results->model()->index(row, column).data().toString();
    };

    // "Size" sorts small to large.
    QTest::mouseClick(
        results->header()->viewport(), Qt::LeftButton, {},
        QPoint(results->header()->sectionViewportPosition(1) + 5, results->header()->height() / 2));
    QCOMPARE(cell(0, 1), QString("4"));
    QCOMPARE(cell(1, 0), QString("window song.mp3"));
    QVERIFY(results->header()->isSortIndicatorShown());
    QCOMPARE(results->header()->sortIndicatorSection(), 1);
    QCOMPARE(results->header()->sortIndicatorOrder(), Qt::AscendingOrder);

    const QPoint songRow = results->visualRect(results->model()->index(1, 0)).center();
    // As a user's double-click arrives: a click, then the double-click.
    QTest::mouseClick(results->viewport(), Qt::LeftButton, {}, songRow);
    QTest::mouseDClick(results->viewport(), Qt::LeftButton, {}, songRow);
    QTest::mouseRelease(results->viewport(), Qt::LeftButton, {}, songRow);
    DialogView* downloadsPage = window.pageView(dialogs.downloads);
    QVERIFY(downloadsPage->isVisible());
    auto* downloadList = qobject_cast<QTreeView*>(
        downloadsPage->widgetFor(*dialogs.downloads.findByName(ids::downloads::kDownloadList)));
    QCOMPARE(downloadList->model()->rowCount(), 1);
    QCOMPARE(downloadList->model()->index(0, 0).data().toString(), QString("window song.mp3"));
    QTRY_COMPARE_WITH_TIMEOUT(downloadList->model()->index(0, 2).data().toString(),
                              QString("Complete"), 20000);
    QCOMPARE(downloads.read("window song.mp3"), song);
    window.close();
  }

  // Add directory opens Qt's folder dialog; the folder chosen there joins
  // the shared folders, and cancelling leaves them as they were.
  void addDirectoryAsksWithTheFolderDialog() {
    ConfigWindow w;
    dialog::Control& paths = w.field(ids::config::kPaths);
    paths.setText("/srv/old");
    const QString folder = QString::fromStdString(w.box.path());
    QString title;
    answerNextDialog([&](QFileDialog* dialog) {
      // As a user who opens the folder and presses Choose with no name
      // typed: the folder shown is the one chosen.
      title = dialog->windowTitle();
      dialog->setDirectory(folder);
      if (dialog->selectedFiles() != QStringList{folder}) return false;
      static_cast<QDialog*>(dialog)->accept();
      return true;
    });
    w.press(ids::config::kAddDirectory);
    QTRY_COMPARE_WITH_TIMEOUT(paths.text(), "/srv/old;" + w.box.path(), 20000);
    QCOMPARE(title, QString("Select a directory:"));

    int cancels = 0;
    answerNextDialog([&](QFileDialog* dialog) {
      ++cancels;
      dialog->reject();
      return true;
    });
    w.press(ids::config::kAddDirectory);
    QTRY_COMPARE_WITH_TIMEOUT(cancels, 1, 20000);
    QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
    QCOMPARE(paths.text(), "/srv/old;" + w.box.path());
  }

  // The folder typed into the dialog's name field, or picked in its list
  // (with Return or a click), is the one stored: never its parent. The
  // dialog opens on the sandbox, where "music", the parent of the folder
  // wanted, is a row.
  void theFolderTypedOrPickedIsTheOneStored() {
    ConfigWindow w;
    const std::string wanted = w.box.path() + "/music/share";
    QVERIFY(QDir().mkpath(QString::fromStdString(wanted)));
    QVERIFY(QDir().mkpath(QString::fromStdString(w.box.path() + "/music/shared")));
    const QString full = QString::fromStdString(wanted);
    const struct {
      const char* name;
      std::function<void(Hands&)> act;
    } cases[] = {
        {"typed in full, Choose",
         [&](Hands& h) {
           h.type(full);
           h.choose();
         }},
        {"typed in full, Return",
         [&](Hands& h) {
           h.type(full);
           h.enter(h.name());
         }},
        {"typed with a closing slash, Return",
         [&](Hands& h) {
           h.type(full + "/");
           h.enter(h.name());
         }},
        {"typed relative to the folder shown, Choose",
         [&](Hands& h) {
           h.type("music/share");
           h.choose();
         }},
        {"typed over its parent's row clicked first, Choose",
         [&](Hands& h) {
           h.click("music");
           h.type(full);
           h.choose();
         }},
        {"its parent opened with Return, its name typed, Return",
         [&](Hands& h) {
           h.click("music");
           h.enter(h.view());
           h.type("share");
           h.enter(h.name());
         }},
        {"its parent opened with Return, its row clicked, Choose",
         [&](Hands& h) {
           h.click("music");
           h.enter(h.view());
           h.click("share");
           h.choose();
         }},
        {"opened itself with Return, Choose",
         [&](Hands& h) {
           h.click("music");
           h.enter(h.view());
           h.click("share");
           h.enter(h.view());
           h.choose();
         }},
    };
    dialog::Control& paths = w.field(ids::config::kPaths);
    for (const auto& c : cases) {
      paths.setText(w.box.path());
      bool answered = false;
      answerNextDialog([&](QFileDialog* dialog) {
        Hands hands{dialog};
        if (!hands.sees("music")) return false;  // the list is still being read
        c.act(hands);
        answered = true;
        return true;
      });
      w.press(ids::config::kAddDirectory);
      QTRY_VERIFY2_WITH_TIMEOUT(answered && QApplication::activeModalWidget() == nullptr, c.name,
                                20000);
      QVERIFY2(paths.text() == w.box.path() + ";" + wanted,
               (std::string(c.name) + ": " + paths.text()).c_str());
    }
  }

  // The dialog opens on the folder the field holds (for Add directory the
  // last of the list), or on the user's home when there is none there.
  void theFolderDialogOpensOnTheFieldsFolder() {
    ConfigWindow w;
    const std::string music = w.box.path() + "/music";
    QVERIFY(QDir().mkpath(QString::fromStdString(music)));
    const QString home = QDir::homePath();
    const struct {
      int field;  // the field set; its button is pressed
      std::string text;
      QString opensOn;
    } cases[] = {
        {ids::config::kPaths, "/srv/old;" + music, QString::fromStdString(music)},
        {ids::config::kPaths, music + ";", QString::fromStdString(music)},
        {ids::config::kPaths, "", home},
        {ids::config::kPaths, music + ";" + w.box.path() + "/gone", home},
        {ids::config::kDownloadFolder, w.box.path(), QString::fromStdString(w.box.path())},
        {ids::config::kDownloadFolder, w.box.path() + "/gone", home},
    };
    for (const auto& c : cases) {
      w.field(c.field).setText(c.text);
      QString shown;
      answerNextDialog([&](QFileDialog* dialog) {
        shown = dialog->directory().absolutePath();
        dialog->reject();
        return true;
      });
      w.press(c.field == ids::config::kPaths ? ids::config::kAddDirectory : c.field);
      QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty() && QApplication::activeModalWidget() == nullptr,
                               20000);
      QVERIFY2(shown == c.opensOn, (c.text + " opened on " + shown.toStdString()).c_str());
    }
  }

 private:
  // The main window over a started servent, its Config page shown, folder
  // requests answered by the real folder dialog.
  struct ConfigWindow {
    ConfigWindow() {
      harness.pages->setFolderBrowser(&folders);
      window.show();
      if (!QTest::qWaitForWindowExposed(&window)) qFatal("the window was not shown");
      dialog::Dialogs& dialogs = harness.dialogs();
      for (dialog::Dialog* page : dialogs.pages()) page->setVisible(page == &dialogs.config);
    }
    ~ConfigWindow() {
      harness.pages->setFolderBrowser(nullptr);
      window.close();
    }
    dialog::Control& field(int id) { return harness.dialogs().config.at(id); }
    void press(int id) {
      QTest::mouseClick(window.pageView(harness.dialogs().config)->widgetFor(field(id)),
                        Qt::LeftButton);
    }

    platform::EventLoop loop;
    test::Sandbox box;
    test::ServentHarness harness{loop};
    UvBridge bridge{loop.uv()};
    // The servent runs before the window is built over its pages.
    bool started = (harness->start(), true);
    MainWindowView window{harness.dialogs(), [this] { harness->shutdown(); }};
    FolderDialog folders{&window};
  };

  // The next folder dialog is answered from a timer inside its own loop,
  // once `answer` says it could (the folder view fills in the background).
  // Whatever is still open after the answer or after 20 s (the dialog, or
  // a warning over it) is cancelled, so that a fault fails the test instead
  // of holding it.
  static void answerNextDialog(std::function<bool(QFileDialog*)> answer) {
    auto* poll = new QTimer;
    auto polls = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, [poll, polls, answer = std::move(answer)] {
      const bool late = ++*polls >= 1000;
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!late && (dialog == nullptr || !dialog->isVisible() || !answer(dialog))) return;
      // An answer that left it open (or a warning over it) is a fault the
      // caller sees in what was chosen.
      while (auto* open = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        open->reject();
      }
      poll->stop();
      poll->deleteLater();
    });
    poll->start(20);
  }

  // The dialog's folder view on show (a list or a detailed list).
  static QAbstractItemView* shownView(QFileDialog* dialog) {
    for (auto* view : dialog->findChildren<QAbstractItemView*>()) {
      if (view->isVisible() &&
          (view->objectName() == "listView" || view->objectName() == "treeView")) {
        return view;
      }
    }
    return nullptr;
  }

  // A user's hands on an open folder dialog.
  struct Hands {
    QFileDialog* dialog;

    QAbstractItemView* view() const { return shownView(dialog); }
    QLineEdit* name() const { return dialog->findChild<QLineEdit*>("fileNameEdit"); }
    bool sees(const QString& row) const {
      return view() != nullptr && rowNamed(view(), row).isValid();
    }
    // Clicks a row of the folder shown, once the list has it.
    void click(const QString& row) {
      QVERIFY2(QTest::qWaitFor([&] { return sees(row); }, 5000), qPrintable(row));
      QAbstractItemView* list = view();
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                        list->visualRect(rowNamed(list, row)).center());
    }
    // Clicks into the name field and types over what it holds, as a user
    // does: into the field with the keyboard focus. (Keys sent to a field
    // without it are typed all the same, but the dialog then writes the
    // row its text selects back into the field; a loaded machine activates
    // the dialog late enough for that to happen.)
    void type(const QString& text) {
      QVERIFY(QTest::qWaitForWindowActive(dialog));
      QTest::mouseClick(name(), Qt::LeftButton);
      QVERIFY(QTest::qWaitFor([&] { return name()->hasFocus(); }, 5000));
      QTest::keyClick(name(), Qt::Key_A, Qt::ControlModifier);
      QTest::keyClicks(name(), text);
      QCOMPARE(name()->text(), text);
    }
    void enter(QWidget* where) { QTest::keyClick(where, Qt::Key_Return); }
    void choose() {
      auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
      QTest::mouseClick(buttons->button(QDialogButtonBox::Open), Qt::LeftButton);
    }
  };

  static QModelIndex rowNamed(QAbstractItemView* view, const QString& name) {
    const QAbstractItemModel* model = view->model();
    for (int row = 0; row < model->rowCount(view->rootIndex()); ++row) {
      const QModelIndex index = model->index(row, 0, view->rootIndex());
      if (index.data().toString() == name) return index;
    }
    return {};
  }
};

}  // namespace qv::gui

QTEST_MAIN(qv::gui::WindowTest)
#include "window_test.moc"
