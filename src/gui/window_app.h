// The program with its window: Qt's event loop drives the servent's libuv
// loop on the same thread, the main window draws the pages, and closing the
// window, SIGINT or SIGTERM run the orderly shutdown.
#pragma once

#include "common/settings.h"
#include "core/servent.h"
#include "platform/event_loop.h"
#include "ui/pages/pages.h"

namespace qv::gui {

class MainWindow;

// Keeps the window's size in `settings` (saved with them at shutdown;
// MainWindow::restoreSize takes it back at the next start).
void rememberSize(const MainWindow& window, common::Settings& settings);

// True when a display is named ($DISPLAY or $WAYLAND_DISPLAY) and Qt can
// open it. Tried in a child process, since Qt ends a process that cannot
// reach its display; call it before any thread is started.
bool displayAvailable();

// Starts the servent with its pages, shows the window (the pages ask for
// folders with Qt's dialog over it) and runs until the window is closed or a
// stop signal arrives; the servent is shut down on return. `argc`/`argv` go
// to Qt. Returns the exit status.
int runWindowed(int& argc, char** argv, platform::EventLoop& loop, core::Servent& servent,
                ui::Pages& pages);

}  // namespace qv::gui
