// The main window: the main dialog with the six pages as child widgets that
// the model places and shows. It opens at the dialog's size and can be made
// larger, never smaller; the pages' lists grow with it (DialogView::stretch). Closing it asks the
// owner to shut down (the window itself stays until its owner destroys it).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "dialog/dialogs.h"
#include "gui/dialog_view.h"

class QCloseEvent;
class QResizeEvent;

namespace qv::gui {

class MainWindowView final : public DialogView {
 public:
  MainWindowView(dialog::Dialogs& dialogs, std::function<void()> onClose);
  ~MainWindowView() override;

  // The widget drawing a page; null for a dialog that is not a page.
  DialogView* pageView(const dialog::Dialog& page) const;

  // The size a user gave the window before (0 x 0: none), no smaller than
  // the default.
  void restoreSize(QSize size);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::function<void()> onClose_;
  std::vector<DialogView*> pages_;  // children of the window
};

}  // namespace qv::gui
