#include "gui/main_window_view.h"

#include <QCloseEvent>
#include <QIcon>
#include <QResizeEvent>
#include <utility>

namespace qv::gui {

MainWindowView::MainWindowView(dialog::Dialogs& dialogs, std::function<void()> onClose)
    : DialogView(dialogs.main, nullptr, nullptr), onClose_(std::move(onClose)) {
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                 Qt::WindowCloseButtonHint);
  setMinimumSize(sizeInPixels());
  resize(sizeInPixels());
  setWindowIcon(QIcon(QStringLiteral(":/quorvane.svg")));
  for (dialog::Dialog* page : dialogs.pages()) {
    pages_.push_back(new DialogView(*page, this, &units()));
  }
}

MainWindowView::~MainWindowView() {
  // Pages are child widgets; they go first, while the window still exists.
  for (DialogView* page : pages_) delete page;
}

DialogView* MainWindowView::pageView(const dialog::Dialog& page) const {
  for (DialogView* view : pages_) {
    if (&view->dialog() == &page) return view;
  }
  return nullptr;
}

void MainWindowView::restoreSize(QSize size) { resize(size.expandedTo(sizeInPixels())); }

void MainWindowView::resizeEvent(QResizeEvent* event) {
  DialogView::resizeEvent(event);
  const QSize extra = size() - sizeInPixels();
  stretch(extra);
  for (DialogView* page : pages_) page->stretch(extra);
}

void MainWindowView::closeEvent(QCloseEvent* event) {
  event->accept();
  if (onClose_) onClose_();
}

}  // namespace qv::gui
