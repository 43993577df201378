/*
 * Runs searches through the servent's search engine and mirrors its results into the result list
 * view. Each row carries its result's key as data, and the key is looked up again to download,
 * stream or sort. The page registers as the search observer when constructed and unregisters when
 * destroyed. The observer callbacks add rows at the top, clear them, or re-sort them by the
 * current column once a batch is in. Header clicks pick the sort column and direction, kept in
 * sortColumn_ and sortAscending_.
 */
#include "pages/search_page.h"

#include <algorithm>

#include "dialog/ids.h"
#include "http/request.h"
#include "platform/inet.h"
#include "platform/profile_file.h"

namespace qv::pages {

namespace {

// The query field is read up to this many characters.
constexpr std::size_t kQueryLimit = 255;
// The Downloads entry of the main window's page list.
constexpr int kDownloadsPage = 2;

// ASCII letters only: 'A' (65) becomes 'a' (97); bytes of 128 and above are unchanged.
unsigned char folded(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + 32) : u;
}

// Returns -1, 0 or 1 instead of a difference, which could overflow for 32-bit unsigned values.
int compareUnsigned(std::uint32_t a, std::uint32_t b) { return a < b ? -1 : a > b ? 1 : 0; }

}  // namespace

// Returns true when it took the notification. It presses Search, so Enter and the button run the
// same path in onCommand.
bool enterStartsSearch(dialog::Dialog& searchPage, dialog::Control& control, dialog::Notify what) {
  if (control.id() != dialog::ids::search::kQuery || what != dialog::Notify::EnterReleased)
    return false;
  searchPage.notify(searchPage.at(dialog::ids::search::kSearch), dialog::Notify::Clicked);
  return true;
}

// Column 0 compares names byte by byte without case, then by length: "abc" against "ABCD" has an
// equal prefix, so 3 < 4 gives -1. Any column other than 0, 1 or 2 compares as equal.
int compareResults(const gnutella::SearchResult& a, const gnutella::SearchResult& b, int column) {
  switch (column) {
    case 0: {
      const std::string& x = a.fileName;
      const std::string& y = b.fileName;
      const std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i) {
        const unsigned char p = folded(x[i]);
        const unsigned char q = folded(y[i]);
        if (p != q) return p < q ? -1 : 1;
      }
      return compareUnsigned(static_cast<std::uint32_t>(x.size()),
                             static_cast<std::uint32_t>(y.size()));
    }
    case 1:
      return compareUnsigned(a.fileSize, b.fileSize);
    case 2:
      return compareUnsigned(a.hostSpeed, b.hostSpeed);
    default:
      return 0;
  }
}

std::string streamAddress(const gnutella::SearchResult& result) {
  return "http://" + platform::formatAddress(result.hostAddress) + ":" +
         std::to_string(result.hostPort) + "/get/" + std::to_string(result.fileIndex) + "/" +
         http::encodeUrlSegment(result.fileName);
}

// Idle gives no text, so statusChanged leaves the status line as it was. A Found status with 3
// results gives "3 item(s) found...".
std::optional<std::string> searchStatusText(const gnutella::SearchStatus& status) {
  switch (status.state) {
    case gnutella::SearchStatus::State::Searching:
      return "Searching...";
    case gnutella::SearchStatus::State::Found:
      return std::to_string(status.found) + " item(s) found...";
    case gnutella::SearchStatus::State::Idle:
      break;
  }
  return std::nullopt;
}

SearchPage::SearchPage(core::Servent& servent, dialog::Dialogs& dialogs, MediaPlayer& player)
    : servent_(servent), dialogs_(dialogs), player_(player) {
  servent_.search().setObserver(this);
}

// Unregisters so the search engine no longer calls into a destroyed page.
SearchPage::~SearchPage() { servent_.search().setObserver(nullptr); }

dialog::Control& SearchPage::resultList() const {
  return *page().findByName(dialog::ids::search::kResultList);
}

void SearchPage::create() {
  page().setHandler([this](dialog::Control& control, dialog::Notify what, int arg, int column) {
    onCommand(control, what, arg, column);
  });
  page().at(dialog::ids::search::kMinSpeed).setText("0");
  resultList().setSortIndicator({sortColumn_, sortAscending_});
  created_ = true;
}

// Only stops resultsAdded from re-sorting; the handler stays installed.
void SearchPage::destroy() { created_ = false; }

void SearchPage::statusChanged(const gnutella::SearchStatus& status) {
  if (const std::optional<std::string> text = searchStatusText(status)) {
    page().at(dialog::ids::search::kStatus).setText(*text);
  }
}

// A key the search no longer knows adds no row. New rows go on top, unsorted until resultsAdded.
void SearchPage::resultAdded(std::int64_t key) {
  const gnutella::SearchResult* result = servent_.search().result(key);
  if (result == nullptr) return;
  resultList().insertRow(
      0, key,
      {result->fileName, std::to_string(result->fileSize), std::to_string(result->hostSpeed)});
}

void SearchPage::resultsCleared() { resultList().clearRows(); }

void SearchPage::resultsAdded() {
  if (created_) sortResults(sortColumn_, sortAscending_);
}

void SearchPage::onCommand(dialog::Control& control, dialog::Notify what, int arg, int column) {
  if (enterStartsSearch(page(), control, what)) return;
  if (&control == &resultList()) {
    if (what == dialog::Notify::ColumnClicked) headerClicked(arg);
    if (what == dialog::Notify::RowActivated) {
      downloadSelected();
      headerClicked(column);
    }
    return;
  }
  // Buttons act only on a click.
  if (what != dialog::Notify::Clicked) return;
  switch (control.id()) {
    case dialog::ids::search::kSearch:
      runSearch(page().at(dialog::ids::search::kQuery).text().substr(0, kQueryLimit));
      return;
    case dialog::ids::search::kDownload:
      downloadSelected();
      return;
    case dialog::ids::search::kStream:
      streamSelected();
      return;
    default:
      return;
  }
}

void SearchPage::runSearch(const std::string& text) {
  gnutella::Search& search = servent_.search();
  // The old results go before the new query is sent.
  search.clearResults();
  const std::uint32_t minSpeed =
      platform::leadingNumber(page().at(dialog::ids::search::kMinSpeed).text(), false);
  // Only the low 16 bits are kept: a minimum speed of 70000 is sent as 4464.
  search.queryAll(text, static_cast<std::uint16_t>(minSpeed & 0xFFFF));
}

void SearchPage::downloadSelected() {
  const dialog::Control& list = resultList();
  dialog::Dialog& main = dialogs_.main;
  dialog::Control& pageList = main.at(dialog::ids::main::kPageList);
  // nextSelectedRow(row) continues after the given row. Each download started switches the main
  // window to the Downloads page. A row whose result is gone is skipped and switches nothing.
  for (int row = list.nextSelectedRow(); row >= 0; row = list.nextSelectedRow(row)) {
    const gnutella::SearchResult* result = servent_.search().result(list.rows()[row].data);
    if (result == nullptr) continue;
    servent_.downloads().startDownload(*result);
    pageList.setSelectedItem(kDownloadsPage);
    main.notify(pageList, dialog::Notify::SelectionChanged);
  }
}

void SearchPage::streamSelected() {
  const dialog::Control& list = resultList();
  for (int row = list.nextSelectedRow(); row >= 0; row = list.nextSelectedRow(row)) {
    const gnutella::SearchResult* result = servent_.search().result(list.rows()[row].data);
    if (result != nullptr) player_.open(streamAddress(*result));
  }
}

void SearchPage::headerClicked(int column) {
  // Clicking the same column toggles the direction; a new column starts ascending. Two clicks on
  // column 1 sort by size ascending, then descending.
  sortAscending_ = column == sortColumn_ ? !sortAscending_ : true;
  sortColumn_ = column;
  resultList().setSortIndicator({sortColumn_, sortAscending_});
  sortResults(sortColumn_, sortAscending_);
}

void SearchPage::sortResults(int column, bool ascending) {
  const gnutella::Search& search = servent_.search();
  resultList().sortRows([&](const dialog::ListRow& a, const dialog::ListRow& b) {
    const gnutella::SearchResult* x = search.result(a.data);
    const gnutella::SearchResult* y = search.result(b.data);
    if (x == nullptr || y == nullptr) return false;
    // Descending swaps the arguments instead of negating the result, so equal rows are less in
    // neither direction.
    return ascending ? compareResults(*x, *y, column) < 0 : compareResults(*y, *x, column) < 0;
  });
}

}  // namespace qv::pages
