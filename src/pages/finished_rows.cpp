/*
 * Keeps a transfer list's rows keyed by item data, together with whether each row's transfer has
 * ended, and deletes the ended ones. AutoClear watches a checkbox and the list and runs a
 * repeating timer that clicks the clear button while both call for it, so timed clearing takes the
 * same path as a user's press.
 */
#include "pages/finished_rows.h"

#include <algorithm>
#include <utility>

namespace qv::pages {

namespace {
constexpr int kStatusColumn = 2;
constexpr std::size_t kStatusLimit = 99;
constexpr std::uint64_t kAutoClearPeriodMs = 250;
}  // namespace

TransferRows::TransferRows(dialog::Control& list, std::vector<std::string> endedTexts)
    : list_(list), endedTexts_(std::move(endedTexts)) {}

int TransferRows::rowOf(std::int64_t key) const {
  for (int row = list_.rowCount() - 1; row >= 0; --row) {
    if (list_.rows()[static_cast<std::size_t>(row)].data == key) return row;
  }
  return -1;
}

void TransferRows::append(std::int64_t key, std::vector<std::string> texts, bool ended) {
  ended_[key] = ended;
  list_.insertRow(list_.rowCount(), key, std::move(texts));
}

void TransferRows::show(std::int64_t key, std::vector<std::string> texts, bool ended) {
  const int row = rowOf(key);
  if (row < 0) {
    append(key, std::move(texts), ended);
    return;
  }
  ended_[key] = ended;
  for (std::size_t column = 0; column < texts.size(); ++column) {
    // Only the columns given are rewritten; later columns keep their text.
    list_.setCell(row, static_cast<int>(column), std::move(texts[column]));
  }
}

void TransferRows::setStatus(std::int64_t key, std::string text, bool ended) {
  const int row = rowOf(key);
  if (row < 0) return;
  ended_[key] = ended;
  list_.setCell(row, kStatusColumn, std::move(text));
}

void TransferRows::setTooltip(std::int64_t key, std::string text) {
  const int row = rowOf(key);
  if (row >= 0) list_.setRowTooltip(row, std::move(text));
}

bool TransferRows::rowEnded(int row) const {
  const std::int64_t key = list_.rows()[static_cast<std::size_t>(row)].data;
  // The engine's last report wins over the text shown; only rows with no entry are judged by text,
  // where "Complete" matches and "Complete." does not.
  if (const auto it = ended_.find(key); it != ended_.end()) return it->second;
  const std::string status = list_.cell(row, kStatusColumn).substr(0, kStatusLimit);
  return std::find(endedTexts_.begin(), endedTexts_.end(), status) != endedTexts_.end();
}

void TransferRows::clearEnded(const std::function<void(std::int64_t)>& removed) {
  // Rows are deleted from the bottom up, so one pass sees every row once.
  for (int row = list_.rowCount() - 1; row >= 0; --row) {
    if (!rowEnded(row)) continue;
    const std::int64_t key = list_.rows()[static_cast<std::size_t>(row)].data;
    list_.deleteRow(row);
    // Dropping the entry keeps ended_ to rows still listed.
    ended_.erase(key);
    if (removed) removed(key);
  }
}

AutoClear::AutoClear(platform::EventLoop& loop, dialog::Dialog& page, int boxId, int buttonId,
                     const dialog::Control& list)
    : page_(page),
      box_(page.at(boxId)),
      button_(page.at(buttonId)),
      list_(list),
      timer_(loop, [this] { page_.notify(button_, dialog::Notify::Clicked); }) {
  page_.addObserver(this);
  // Starts the timer at once when the box is already ticked and the list has rows.
  update();
}

AutoClear::~AutoClear() { page_.removeObserver(this); }

void AutoClear::controlChanged(dialog::Control& control, dialog::Change what) {
  if ((&control == &box_ && what == dialog::Change::Check) ||
      (&control == &list_ && what == dialog::Change::Rows)) {
    update();
  }
}

void AutoClear::update() {
  const bool wanted = box_.checked() && list_.rowCount() != 0;
  // Only a change of wanted state touches the timer: the list emptying or the box being cleared
  // stops it.
  if (wanted == running_) return;
  running_ = wanted;
  if (wanted) {
    timer_.start(kAutoClearPeriodMs);
  } else {
    timer_.stop();
  }
}

}  // namespace qv::pages
