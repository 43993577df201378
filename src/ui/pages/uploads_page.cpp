#include "ui/pages/uploads_page.h"

#include "ui/model/ids.h"
#include "ui/pages/finished_rows.h"

namespace qv::ui {

void UploadsPage::create() {
  Dialog& dialog = page();
  dialog.setHandler([this](Control& control, Notify what, int, int) { onCommand(control, what); });
  autoClearTimer_ = startAutoClear(servent_.loop(), dialog, ids::uploads::kAutoClear,
                                   ids::uploads::kClearCompleted);
}

void UploadsPage::destroy() { autoClearTimer_.reset(); }

void UploadsPage::onCommand(Control& control, Notify what) {
  if (what != Notify::Clicked) return;
  switch (control.id()) {
    case ids::uploads::kKill:
      killSelectedUploads();
      return;
    case ids::uploads::kClearCompleted:
      clearCompletedUploads();
      return;
    default:
      return;
  }
}

void UploadsPage::killSelectedUploads() {
  const Control& list = *page().findByName(ids::uploads::kUploadList);
  for (int row = list.nextSelectedRow(); row >= 0; row = list.nextSelectedRow(row)) {
    // Rows of uploads that have ended keep their final status.
    servent_.uploads().kill(static_cast<platform::Socket>(list.rows()[row].data));
  }
}

void UploadsPage::clearCompletedUploads() {
  clearFinishedRows(*page().findByName(ids::uploads::kUploadList), {"Complete", "Error"});
}

}  // namespace qv::ui
