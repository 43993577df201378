// libuv inside Qt's event loop: uv timers, sockets and signals all run while
// Qt's loop runs, timers started from Qt code fire, and an idle or empty
// uv loop does not keep Qt awake.
#include "gui/uv_bridge.h"

#include <uv.h>

#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/event_loop.h"

namespace qv::gui {

namespace {

// Records the events of one socket.
class Sink final : public platform::SocketReceiver {
 public:
  explicit Sink(std::function<void()> onRead) : onRead_(std::move(onRead)) {}
  void onSocketEvent(platform::Socket, int event, int) override {
    if (event != platform::kEventRead) return;
    ++reads;
    onRead_();
  }
  int reads = 0;

 private:
  std::function<void()> onRead_;
};

// Runs Qt's event loop as the program does (sleeping between events, so Qt's
// dispatcher reports each time it is about to block) until done() is called
// or `limitMs` pass. Nothing else wakes Qt meanwhile, so a uv event the
// bridge failed to pick up is not rescued by an unrelated wake-up. The limit
// only keeps a broken test from hanging.
class QtWait {
 public:
  bool run(int limitMs) {
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop_, &QEventLoop::quit);
    limit.start(limitMs);
    if (!done_) loop_.exec();
    return done_;
  }
  void done() {
    done_ = true;
    loop_.quit();
  }

 private:
  QEventLoop loop_;
  bool done_ = false;
};

void runQtFor(int ms) { QtWait().run(ms); }

}  // namespace

class UvBridgeTest : public QObject {
  Q_OBJECT

 private slots:
  void timerStartedFromAQtSlotFires() {
    platform::EventLoop loop;
    UvBridge bridge(loop.uv());
    int fired = 0;
    int wanted = 1;
    auto wait = std::make_unique<QtWait>();
    platform::Timer timer(loop, [&] {
      if (++fired == wanted) wait->done();
    });
    // Started while Qt sleeps, from a Qt timer: the uv loop's next timeout
    // changes without any uv activity.
    QTimer::singleShot(20, [&] { timer.startOnce(30); });
    QVERIFY(wait->run(5000));
    QCOMPARE(fired, 1);
    // A repeating one keeps firing.
    wait = std::make_unique<QtWait>();
    wanted = 4;
    QTimer::singleShot(0, [&] { timer.start(5); });
    QVERIFY(wait->run(5000));
    timer.stop();
  }

  void socketReadinessWakesTheBridge() {
    platform::EventLoop loop;
    UvBridge bridge(loop.uv());
    platform::Socket a = platform::kInvalidSocket;
    platform::Socket b = platform::kInvalidSocket;
    QVERIFY(loop.socketPair(&a, &b));
    QtWait wait;
    Sink sink([&] { wait.done(); });
    loop.select(a, platform::kEventRead, &sink);
    const char hello[] = "hello";
    QTimer::singleShot(10, [&] { loop.send(b, hello, std::strlen(hello)); });
    QVERIFY(wait.run(5000));
    QCOMPARE(sink.reads, 1);
    char buffer[16];
    QCOMPARE(loop.recv(a, buffer, sizeof buffer), 5);
    loop.close(a);
    loop.close(b);
  }

  void signalReachesItsWatcher() {
    platform::EventLoop loop;
    UvBridge bridge(loop.uv());
    QtWait wait;
    int caught = 0;
    platform::SignalWatcher watcher(loop, SIGUSR1, [&] {
      ++caught;
      wait.done();
    });
    QTimer::singleShot(10, [] { std::raise(SIGUSR1); });
    QVERIFY(wait.run(5000));
    QCOMPARE(caught, 1);
  }

  void emptyLoopLeavesQtAsleep() {
    uv_loop_t raw;
    QCOMPARE(uv_loop_init(&raw), 0);
    {
      UvBridge bridge(&raw);
      QVERIFY(!uv_loop_alive(&raw));
      runQtFor(50);
      // One turn for whatever was due at the start, then none: an empty loop
      // reports a timeout of 0, which must not be taken as "due now".
      QVERIFY(bridge.turns() <= 1);
      QVERIFY(!bridge.timerArmed());

      // A timer armed later, from Qt code, is picked up.
      QtWait wait;
      uv_timer_t timer;
      uv_timer_init(&raw, &timer);
      timer.data = &wait;
      QTimer::singleShot(10, [&] {
        uv_update_time(&raw);
        uv_timer_start(
            &timer, [](uv_timer_t* t) { static_cast<QtWait*>(t->data)->done(); }, 10, 0);
      });
      QVERIFY(wait.run(5000));
      const auto turnsAfterTimer = bridge.turns();
      runQtFor(50);
      QVERIFY(bridge.turns() <= turnsAfterTimer + 1);
      uv_close(reinterpret_cast<uv_handle_t*>(&timer), nullptr);
      uv_run(&raw, UV_RUN_NOWAIT);
    }
    QCOMPARE(uv_loop_close(&raw), 0);
  }

  void stoppedTimerLeavesQtAsleep() {
    platform::EventLoop loop;
    UvBridge bridge(loop.uv());
    platform::Timer timer(loop, [] {});
    QTimer::singleShot(0, [&] { timer.start(1000); });
    runQtFor(20);
    QVERIFY(bridge.timerArmed());
    QTimer::singleShot(0, [&] { timer.stop(); });
    runQtFor(20);
    QVERIFY(!bridge.timerArmed());
    const auto turns = bridge.turns();
    runQtFor(50);
    // The loop stays alive (its wake-up handle), but with nothing due Qt
    // does not turn it.
    QCOMPARE(bridge.turns(), turns);
  }
};

}  // namespace qv::gui

QTEST_MAIN(qv::gui::UvBridgeTest)
#include "uv_bridge_test.moc"
