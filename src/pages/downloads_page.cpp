/*
 * Turns the download client's reports into rows and the page's buttons into client calls. create
 * builds a DownloadRows over the download and queue lists and makes it the client's observer, so
 * each launch, status change or queue change edits one row; destroy detaches it before the rows
 * go. The limit field reaches the client at create and on each text change, and AutoClear's timer
 * presses Clear Completed through the same handler a user's click reaches.
 */
#include "pages/downloads_page.h"

#include <cstdio>
#include <string>
#include <vector>

#include "dialog/ids.h"
#include "platform/profile_file.h"

namespace qv::pages {

using http::DownloadStatus;

namespace {

// The item data of the selected rows, top first, read before any of them changes.
std::vector<std::int64_t> selectedKeys(const dialog::Control& list) {
  std::vector<std::int64_t> keys;
  for (int row = list.nextSelectedRow(); row >= 0; row = list.nextSelectedRow(row)) {
    keys.push_back(list.rows()[static_cast<std::size_t>(row)].data);
  }
  return keys;
}

// The status texts of ended downloads, for rows the page did not make.
std::vector<std::string> endedTexts() {
  std::vector<std::string> texts;
  // Verifying and the running statuses are left out, so a row the page did not make that shows one
  // of them is never cleared.
  for (const DownloadStatus status : {DownloadStatus::Complete, DownloadStatus::Error,
                                      DownloadStatus::NotFound, DownloadStatus::HashMismatch}) {
    texts.push_back(downloadStatusText({status}));
  }
  return texts;
}

}  // namespace

std::string downloadStatusText(const http::DownloadState& state) {
  switch (state.status) {
    case DownloadStatus::Connecting:
      return "Connecting";
    case DownloadStatus::WaitingForPush:
      return "Waiting for push";
    case DownloadStatus::Requesting:
      return "GETting file...";
    case DownloadStatus::Receiving: {
      char text[64];
      // Percent and rate print to one decimal with a literal percent sign: 12.34 and 5 give "12.3%
      // (5.0k/s)".
      std::snprintf(text, sizeof text, "%.1f%% (%.1fk/s)", state.percent, state.rate);
      return text;
    }
    case DownloadStatus::Verifying:
      return "Verifying";
    case DownloadStatus::Complete:
      return "Complete";
    case DownloadStatus::Error:
      return "Error";
    case DownloadStatus::NotFound:
      return "Not Found";
    case DownloadStatus::HashMismatch:
      return "Error: hash mismatch";
  }
  // Reached only for a status outside the cases above; the cell is then left empty.
  return {};
}

std::string downloadSourcesText(const http::DownloadState& state) {
  // With 3 known and 1 in use this gives "Sources: 1 in use of 3 known" while running and
  // "Sources: 3 known" once ended.
  if (state.sourcesKnown == 0) return {};
  const std::string known = std::to_string(state.sourcesKnown) + " known";
  if (http::downloadEnded(state.status)) return "Sources: " + known;
  return "Sources: " + std::to_string(state.sourcesInUse) + " in use of " + known;
}

DownloadRows::DownloadRows(dialog::Control& list, dialog::Control& queue)
    : rows_(list, endedTexts()), queue_(queue) {}

void DownloadRows::downloadLaunched(std::int64_t key, const gnutella::SearchResult& result,
                                    const http::DownloadState& state) {
  // show reuses the row already holding this key, so a resumed download overwrites its old row
  // rather than adding one.
  rows_.show(key, {result.fileName, std::to_string(result.fileSize), downloadStatusText(state)},
             http::downloadEnded(state.status));
  rows_.setTooltip(key, downloadSourcesText(state));
}

void DownloadRows::downloadChanged(std::int64_t key, const http::DownloadState& state) {
  // A download whose row was cleared gets no row back: setStatus and setTooltip do nothing for a
  // key with no row.
  rows_.setStatus(key, downloadStatusText(state), http::downloadEnded(state.status));
  rows_.setTooltip(key, downloadSourcesText(state));
}

void DownloadRows::downloadQueued(std::int64_t key, const gnutella::SearchResult& result) {
  // Queued downloads are appended, so the queue list reads oldest first.
  queue_.insertRow(queue_.rowCount(), key, {result.fileName, std::to_string(result.fileSize)});
}

void DownloadRows::downloadDequeued(std::int64_t key) {
  const int row = queue_.findRow(key);
  if (row >= 0) queue_.deleteRow(row);
}

// destroy returns early when there are no rows, so running it here after an explicit destroy, or
// without create, changes nothing.
DownloadsPage::~DownloadsPage() { destroy(); }

void DownloadsPage::create() {
  dialog::Dialog& dialog = page();
  dialog.setHandler([this](dialog::Control& control, dialog::Notify what, int, int) {
    onCommand(control, what);
  });
  const std::uint32_t limit = servent_.settings().maxdownloads;
  // A limit of 0 shows as an empty field. The text is set before this page observes the dialog, so
  // no controlChanged follows and the limit is pushed explicitly below.
  dialog.at(dialog::ids::downloads::kMaxDownloads).setText(limit ? std::to_string(limit) : "");
  rows_.emplace(*dialog.findByName(dialog::ids::downloads::kDownloadList),
                *dialog.findByName(dialog::ids::downloads::kQueueList));
  // The rows exist before the client hears of them; the pointer stays valid until destroy resets
  // rows_.
  servent_.downloads().setObserver(&*rows_);
  pushLimit();
  dialog.addObserver(this);
  autoClear_.emplace(servent_.loop(), dialog, dialog::ids::downloads::kAutoClear,
                     dialog::ids::downloads::kClearCompleted,
                     *dialog.findByName(dialog::ids::downloads::kDownloadList));
}

void DownloadsPage::destroy() {
  autoClear_.reset();
  if (!rows_) return;
  page().removeObserver(this);
  // The client's observer is cleared before the rows it points at are destroyed.
  servent_.downloads().setObserver(nullptr);
  rows_.reset();
}

void DownloadsPage::controlChanged(dialog::Control& control, dialog::Change what) {
  if (what == dialog::Change::Text && control.id() == dialog::ids::downloads::kMaxDownloads)
    pushLimit();
}

void DownloadsPage::pushLimit() {
  servent_.downloads().setLimit(
      platform::leadingNumber(page().at(dialog::ids::downloads::kMaxDownloads).text(), false));
}

void DownloadsPage::saveValues(node::PageValues& values) const {
  // The raw text is saved, not the number pushed to the client.
  values.maxdownloads = page().at(dialog::ids::downloads::kMaxDownloads).text();
}

void DownloadsPage::onCommand(dialog::Control& control, dialog::Notify what) {
  // Clicks the AutoClear timer sends arrive here too.
  if (what != dialog::Notify::Clicked) return;
  switch (control.id()) {
    case dialog::ids::downloads::kAbort:
      abortSelected();
      return;
    case dialog::ids::downloads::kResume:
      resumeSelected();
      return;
    case dialog::ids::downloads::kClearCompleted:
      clearCompleted();
      return;
    case dialog::ids::downloads::kRemoveFromQueue:
      removeSelectedFromQueue();
      return;
    default:
      return;
  }
}

void DownloadsPage::abortSelected() {
  // Rows of downloads that are not running keep their status.
  for (const std::int64_t key :
       selectedKeys(*page().findByName(dialog::ids::downloads::kDownloadList))) {
    servent_.downloads().abort(key);
  }
}

void DownloadsPage::resumeSelected() {
  // A running download is left alone; an ended one starts again in its row.
  for (const std::int64_t key :
       selectedKeys(*page().findByName(dialog::ids::downloads::kDownloadList))) {
    servent_.downloads().resume(key);
  }
}

void DownloadsPage::clearCompleted() {
  // A cleared row's download is forgotten unless it runs or waits.
  if (rows_) rows_->clearCompleted([this](std::int64_t key) { servent_.downloads().forget(key); });
}

void DownloadsPage::removeSelectedFromQueue() {
  for (const std::int64_t key :
       selectedKeys(*page().findByName(dialog::ids::downloads::kQueueList))) {
    // Queue rows are not deleted here; a queue row goes only through downloadDequeued.
    servent_.downloads().removeFromQueue(key);
  }
}

}  // namespace qv::pages
