// The seven dialogs of the program as data: the main window (101) and the six
// pages (102 to 107), with every control, caption, position and list-view
// column, as they stand before any page has run its start-up.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "dialog/dialog.h"

namespace qv::dialog {

struct Dialogs {
  Dialogs();

  Dialog main;         // 101
  Dialog gnutellaNet;  // 102
  Dialog uploads;      // 106
  Dialog downloads;    // 107
  Dialog search;       // 105
  Dialog monitor;      // 103
  Dialog config;       // 104

  // The six pages in the order they are created and destroyed.
  std::array<Dialog*, 6> pages();
  // All seven, the main window first.
  std::array<Dialog*, 7> all();
  // By name ("main", "gnutellaNet", "Uploads", ...), without regard to case
  // or leading blanks; nullptr when none matches.
  Dialog* byName(std::string_view name);

  // A message for the user that a front end shows once, as a message box
  // (the window) or a line (the console). Messages shown before a front end
  // is there wait for it.
  void showMessage(std::string text);
  // The front end's way of showing a message (none: messages wait); the
  // waiting ones go to it at once, in order.
  void setMessageSink(std::function<void(const std::string&)> sink);

 private:
  std::function<void(const std::string&)> messageSink_;
  std::deque<std::string> waitingMessages_;
};

}  // namespace qv::dialog
