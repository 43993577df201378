#include "gui/folder_dialog.h"

#include <QFile>
#include <QFileDialog>
#include <QTimer>

#include "gui/text.h"

namespace qv::gui {

void FolderDialog::chooseFolder(const std::string& title, Done done) {
  if (parent_ == nullptr) return;
  QTimer::singleShot(0, parent_.data(), [parent = parent_, title, done = std::move(done)] {
    QFileDialog dialog(parent, fromModel(title));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    const bool chosen = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty();
    if (parent == nullptr) return;  // the window went while the dialog was open
    if (chosen) {
      done(QFile::encodeName(dialog.selectedFiles().front()).toStdString());
    } else {
      done(std::nullopt);
    }
  });
}

}  // namespace qv::gui
