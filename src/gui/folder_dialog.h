// The pages' folder requests answered by Qt's folder dialog, opened from
// Qt's own loop (never inside a libuv callback, where a nested loop would
// run libuv inside itself).
#pragma once

#include <QPointer>
#include <QWidget>

#include "pages/folder_browser.h"

namespace qv::gui {

class FolderDialog final : public pages::FolderBrowser {
 public:
  // The dialogs open over `parent`; none opens once it is gone.
  explicit FolderDialog(QWidget* parent) : parent_(parent) {}

  void chooseFolder(const std::string& title, const std::string& start, Done done) override;

 private:
  QPointer<QWidget> parent_;
};

}  // namespace qv::gui
