// The main window over a running servent with its real pages, its libuv
// loop driven from Qt's: what a user sees and clicks at start.
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "common/product.h"
#include "gui/main_window.h"
#include "gui/uv_bridge.h"
#include "platform/event_loop.h"
#include "support/servent_harness.h"
#include "ui/model/ids.h"

namespace qv::gui {

namespace ids = ui::ids;

class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void startsOnTheFirstPageAndSwitchesOnAClick() {
    platform::EventLoop loop;
    test::ServentHarness harness(loop);
    UvBridge bridge(loop.uv());
    harness->start();
    ui::Dialogs& dialogs = harness->dialogs();
    int closes = 0;
    MainWindow window(dialogs, [&] {
      ++closes;
      harness->shutdown();
    });
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QCOMPARE(window.windowTitle(), QString::fromUtf8(common::kProductName));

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
    for (ui::Dialog* page : dialogs.pages()) {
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
};

}  // namespace qv::gui

QTEST_MAIN(qv::gui::WindowTest)
#include "window_test.moc"
