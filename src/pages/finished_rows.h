// What the Uploads and Downloads pages share: a transfer list whose rows the
// page renders from the engine's records, clearing the rows of transfers
// that have ended, and the timer that clears them while an auto clear box
// is ticked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dialog/dialog.h"
#include "platform/event_loop.h"

namespace qv::pages {

// The rows of a transfer list view, one per transfer, its key as item data
// and its status in column 2. Beside each row the page keeps whether its
// transfer has ended, as the engine last said, and Clear Completed goes by
// that, never by the text shown.
class TransferRows {
 public:
  // `endedTexts`: the status texts the page renders for ended transfers. A
  // row the page did not make (a script may add one) is judged by its status
  // (read up to 99 characters) being exactly one of them.
  TransferRows(dialog::Control& list, std::vector<std::string> endedTexts);

  // Appends a row for `key`.
  void append(std::int64_t key, std::vector<std::string> texts, bool ended);
  // Rewrites every column of the row of `key`, appended first when it has none.
  void show(std::int64_t key, std::vector<std::string> texts, bool ended);
  // Rewrites the status of the row of `key`; nothing when it has none.
  void setStatus(std::int64_t key, std::string text, bool ended);
  // Sets the tooltip of the row of `key` (empty for none); nothing when it has none.
  void setTooltip(std::int64_t key, std::string text);
  // Deletes every row whose transfer has ended, bottom up; `removed` hears
  // each deleted row's key right after its row goes.
  void clearEnded(const std::function<void(std::int64_t)>& removed = {});

 private:
  // The row of `key`, searched from the bottom (running transfers are the
  // newest); -1 when none.
  int rowOf(std::int64_t key) const;
  bool rowEnded(int row) const;

  dialog::Control& list_;
  std::vector<std::string> endedTexts_;
  std::unordered_map<std::int64_t, bool> ended_;  // by key, for the rows made here
};

// Every 250 ms, while box `boxId` of `page` is ticked and `list` has rows,
// presses button `buttonId` as a user would. The timer stands still
// otherwise, so that an idle servent is not woken for it.
class AutoClear final : public dialog::DialogObserver {
 public:
  AutoClear(platform::EventLoop& loop, dialog::Dialog& page, int boxId, int buttonId,
            const dialog::Control& list);
  ~AutoClear() override;
  AutoClear(const AutoClear&) = delete;
  AutoClear& operator=(const AutoClear&) = delete;

  bool running() const { return running_; }
  void controlChanged(dialog::Control& control, dialog::Change what) override;

 private:
  // Starts or stops the timer as the box and the list now stand.
  void update();

  dialog::Dialog& page_;
  dialog::Control& box_;
  dialog::Control& button_;
  const dialog::Control& list_;
  platform::Timer timer_;
  bool running_ = false;
};

}  // namespace qv::pages
