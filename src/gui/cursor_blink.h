// The text cursor stops blinking after a while without input, as desktop
// toolkits do to save power: each blink wakes the program, and an idle
// window with a focused text field would otherwise never sleep. Any key,
// click or focus change brings the blinking back.
#pragma once

#include <QObject>
#include <QTimer>

namespace qv::gui {

class BlinkTimeout final : public QObject {
 public:
  // Watches the whole application's input from now on.
  explicit BlinkTimeout(int timeoutMs = 10000);
  ~BlinkTimeout() override;  // the blinking the desktop asked for again
  BlinkTimeout(const BlinkTimeout&) = delete;
  BlinkTimeout& operator=(const BlinkTimeout&) = delete;

  bool blinking() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  int flashTime_;  // the desktop's own, restored on input
  QTimer timer_;
};

}  // namespace qv::gui
