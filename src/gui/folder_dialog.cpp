#include "gui/folder_dialog.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QTimer>

#include "gui/text.h"

namespace qv::gui {

namespace {

// Where a dialog asked to start from `start` opens: that folder when it is
// there, else the user's home (never the program's working folder).
QString startFolder(const std::string& start) {
  const QString folder = QFile::decodeName(QByteArray::fromStdString(start));
  return !folder.isEmpty() && QFileInfo(folder).isDir() ? QDir(folder).absolutePath()
                                                        : QDir::homePath();
}

}  // namespace

void FolderDialog::chooseFolder(const std::string& title, const std::string& start, Done done) {
  if (parent_ == nullptr) return;
  QTimer::singleShot(0, parent_.data(), [parent = parent_, title, start, done = std::move(done)] {
    QFileDialog dialog(parent, fromModel(title));
    // Options first: they decide which dialog the other settings go to.
    dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setDirectory(startFolder(start));
    const bool chosen = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty();
    if (parent == nullptr) return;  // the window went while the dialog was open
    if (chosen) {
      done(QFile::encodeName(QDir::cleanPath(dialog.selectedFiles().front())).toStdString());
    } else {
      done(std::nullopt);
    }
  });
}

}  // namespace qv::gui
