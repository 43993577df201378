/*
 * Turns the whole application's cursor flash time to zero once a single-shot timer runs out. An
 * application-wide event filter watches for key presses, mouse presses, focus-in and input method
 * events; each one restores the remembered desktop flash time and restarts the timer. The
 * destructor removes the filter and restores the desktop value.
 */
#include "gui/cursor_blink.h"

#include <QEvent>
#include <QGuiApplication>
#include <QStyleHints>

namespace qv::gui {

BlinkTimeout::BlinkTimeout(int timeoutMs)
    : flashTime_(QGuiApplication::styleHints()->cursorFlashTime()) {
  timer_.setSingleShot(true);
  timer_.setInterval(timeoutMs);
  connect(&timer_, &QTimer::timeout, this,
          [] { QGuiApplication::styleHints()->setCursorFlashTime(0); });
  QCoreApplication::instance()->installEventFilter(this);
  timer_.start();
}

BlinkTimeout::~BlinkTimeout() {
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
  QGuiApplication::styleHints()->setCursorFlashTime(flashTime_);
}

bool BlinkTimeout::blinking() const {
  return QGuiApplication::styleHints()->cursorFlashTime() != 0;
}

bool BlinkTimeout::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::FocusIn:
    case QEvent::InputMethod:
      if (!blinking()) QGuiApplication::styleHints()->setCursorFlashTime(flashTime_);
      timer_.start();
      break;
    default:
      break;
  }
  // The event is never consumed, so widgets still receive all their input.
  return QObject::eventFilter(watched, event);
}

}  // namespace qv::gui
