#include "gui/window_app.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QMessageBox>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gui/cursor_blink.h"
#include "gui/folder_dialog.h"
#include "gui/main_window_view.h"
#include "gui/uv_bridge.h"
#include "node/product.h"

namespace qv::gui {

namespace {

bool named(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

}  // namespace

void rememberSize(const MainWindowView& window, node::Settings& settings) {
  // A maximized window keeps the size it had before, for the next start.
  const QSize size = window.isMaximized() || window.isFullScreen() ? window.normalGeometry().size()
                                                                   : window.size();
  if (!size.isValid()) return;
  settings.windowWidth = size.width();
  settings.windowHeight = size.height();
}

bool displayAvailable() {
  if (!named("DISPLAY") && !named("WAYLAND_DISPLAY")) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // Qt's complaints about an unreachable display are not the program's.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    int argc = 1;
    char name[] = "quorvane";
    char* argv[] = {name, nullptr};
    const QGuiApplication probe(argc, argv);
    ::_exit(0);
  }
  // A display that does not answer (a remote one gone silent) counts as
  // none after a while, rather than holding the start-up forever.
  constexpr int kLimitMs = 15000;
  constexpr int kStepMs = 10;
  for (int waited = 0; waited < kLimitMs; waited += kStepMs) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 && errno != EINTR) return false;
    ::usleep(kStepMs * 1000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return false;
}

int runWindowed(int& argc, char** argv, platform::EventLoop& loop, core::Servent& servent,
                pages::Pages& pages) {
  QApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("quorvane"));
  QGuiApplication::setDesktopFileName(QStringLiteral("quorvane"));
  QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/quorvane.svg")));
  // The window's close runs the shutdown; Qt must not quit on its own first.
  QGuiApplication::setQuitOnLastWindowClosed(false);

  UvBridge bridge(loop.uv());
  const BlinkTimeout blink;
  servent.start();

  bool quitting = false;
  bool closedByUser = false;
  std::string notSaved;
  MainWindowView* shown = nullptr;
  const auto quit = [&] {
    if (quitting) return;
    quitting = true;
    // The size goes into the settings the shutdown saves.
    if (shown != nullptr) rememberSize(*shown, servent.settings());
    notSaved = servent.shutdown();
    QCoreApplication::quit();
  };
  const auto closeWindow = [&] {
    closedByUser = !quitting;
    quit();
  };
  {
    MainWindowView window(pages.dialogs(), closeWindow);
    shown = &window;
    window.restoreSize(QSize(servent.settings().windowWidth, servent.settings().windowHeight));
    FolderDialog folders(&window);
    pages.setFolderBrowser(&folders);
    // Each message once, in a box of its own that does not hold up the loop.
    pages.dialogs().setMessageSink([&window](const std::string& text) {
      auto* box = new QMessageBox(QMessageBox::Warning, QString::fromUtf8(node::kProductName),
                                  QString::fromStdString(text), QMessageBox::Ok, &window);
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->open();
    });
    const platform::SignalWatcher onInterrupt(loop, SIGINT, quit);
    const platform::SignalWatcher onTerminate(loop, SIGTERM, quit);
    window.show();
    QApplication::exec();
    rememberSize(window, servent.settings());
    shown = nullptr;
    notSaved = servent.shutdown();
    pages.dialogs().setMessageSink(nullptr);
    pages.setFolderBrowser(nullptr);
  }
  if (notSaved.empty()) return 0;
  // Changes that could not be saved are lost: said so on the way out, and
  // the exit status tells a script. A window is asked only when the user
  // closed it (a signal's quit has nobody to answer).
  std::fputs(notSaved.c_str(), stderr);
  if (closedByUser) {
    QMessageBox::warning(nullptr, QString::fromUtf8(node::kProductName),
                         QString::fromStdString(notSaved));
  }
  return 1;
}

}  // namespace qv::gui
