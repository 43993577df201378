// The program with its window: Qt's event loop drives the servent's libuv
// loop on the same thread, the main window draws the pages, and closing the
// window, SIGINT or SIGTERM run the orderly shutdown.
#pragma once

#include "core/servent.h"
#include "node/settings.h"
#include "pages/pages.h"
#include "platform/event_loop.h"

namespace qv::gui {

class MainWindowView;

// Keeps the window's size in `settings` (saved with them at shutdown;
// MainWindowView::restoreSize takes it back at the next start).
void rememberSize(const MainWindowView& window, node::Settings& settings);

// True when a display is named ($DISPLAY or $WAYLAND_DISPLAY) and Qt can
// open it. Tried in a child process, since Qt ends a process that cannot
// reach its display; call it before any thread is started.
bool displayAvailable();

// Starts the servent with its pages, shows the window (the pages ask for
// folders with Qt's dialog over it) and runs until the window is closed or a
// stop signal arrives; the servent is shut down on return. `argc`/`argv` go
// to Qt. Returns the exit status.
int runWindowed(int& argc, char** argv, platform::EventLoop& loop, core::Servent& servent,
                pages::Pages& pages);

}  // namespace qv::gui
