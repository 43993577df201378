// A line console on the dialog model: the headless front end, also used to
// script the program in tests. Each input line is one command; its answer
// ends with a line "ok" or "error: <reason>". The console changes the model
// as a user would (set a field, tick a box, select rows) and then notifies the
// dialog's handler, so the pages react exactly as to a click.
//
// Commands (PAGE is a dialog name, CONTROL an id, a caption or text, or a
// list view's name; a CONTROL of several words is written in double quotes,
// except as the last argument of `get` and `press`):
//   help | pages | show PAGE | get PAGE CONTROL | set PAGE CONTROL TEXT
//   check PAGE CONTROL on|off | press PAGE CONTROL
//   select PAGE CONTROL N...|none | dblclick PAGE CONTROL N [COLUMN]
//   header PAGE CONTROL COLUMN | tip PAGE CONTROL N
//   choose FOLDER|cancel | wait MS | quit
// A page that asks for a folder (Add directory, the download-folder button)
// waits for a later `choose` command to answer it.
// Blank lines and lines starting with "#" are ignored without an answer.
// A message for the user (dialog::Dialogs::showMessage) is a line of its own,
// "message: <text>", between answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "dialog/dialogs.h"
#include "pages/folder_browser.h"
#include "platform/event_loop.h"

namespace qv::console {

class Console final : public pages::FolderBrowser {
 public:
  // `out` receives the answers, always whole lines ending in "\n"; `quit`
  // runs the orderly shutdown (it may destroy the console).
  Console(platform::EventLoop& loop, dialog::Dialogs& dialogs,
          std::function<void(std::string_view)> out, std::function<void()> quit);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Input bytes; each complete line (LF or CR LF) runs as a command, in order.
  void feed(std::string_view bytes);
  // Closes the console; a last line without line break runs first (after a
  // wait in progress). Later input is ignored.
  void endOfInput();
  // A `wait` is in progress: later lines are held until it ends. An owner
  // reading a stream may pause reading meanwhile and resume from the
  // wait-ended callback.
  bool waiting() const { return waiting_; }
  void setWaitEndedCallback(std::function<void()> callback) { waitEnded_ = std::move(callback); }

  // What the `counters` command prints (without it the command is refused).
  void setCounters(std::function<std::string()> counters) { counters_ = std::move(counters); }

  // A folder request waits for the `choose` command.
  void chooseFolder(const std::string& title, const std::string& start, Done done) override;

  // Longer lines are refused whole with an error answer.
  static constexpr std::size_t kMaxLineLength = 64 * 1024;
  // The longest `wait`: one hour.
  static constexpr std::uint64_t kMaxWaitMs = 3'600'000;

 private:
  struct Line {
    std::string text;
    bool tooLong = false;
  };

  void drain();
  void runLine(const Line& line);
  void onWaitTimer();

  dialog::Dialogs& dialogs_;
  std::function<void(std::string_view)> out_;
  std::function<std::string()> counters_;
  std::function<void()> quit_;
  std::function<void()> waitEnded_;
  std::unique_ptr<platform::Timer> timer_;
  Done folderRequest_;  // a page's folder request waiting for `choose`

  std::string partial_;      // bytes of a line whose end has not arrived
  bool discarding_ = false;  // inside an overlong line, up to its end
  std::deque<Line> pending_;
  bool waiting_ = false;
  bool draining_ = false;
  bool closed_ = false;   // end of input seen
  bool stopped_ = false;  // `quit` ran: nothing more runs
  // Cleared by the destructor, so that a command whose effects destroy the
  // console (quit) does not touch it afterwards.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv::console
