// The Search page: the query field and Search button (Enter in the field
// searches too), the search's status and results shown as the status line
// and the result list with its sorting, and the commands that download
// selected results or stream them to a media player.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/servent.h"
#include "dialog/dialogs.h"
#include "gnutella/search.h"
#include "pages/media_player.h"

namespace qv::pages {

// Enter released in the Search page's query field runs the Search button's
// command, through the page's own handler. True when `control` and `what`
// were that key.
bool enterStartsSearch(dialog::Dialog& searchPage, dialog::Control& control, dialog::Notify what);

// The order of two results by a column of the result list: 0 "File" (bytes
// as unsigned values, A-Z folded to a-z; a name that ends first is
// smaller), 1 "Size", 2 "Speed" (unsigned); any other column: equal.
// Negative, zero or positive.
int compareResults(const gnutella::SearchResult& a, const gnutella::SearchResult& b, int column);

// The address a player fetches a result from:
// "http://a.b.c.d:port/get/index/name", the name percent-encoded.
std::string streamAddress(const gnutella::SearchResult& result);

// The status line's text: "Searching..." or "N item(s) found..."; nothing
// before any search.
std::optional<std::string> searchStatusText(const gnutella::SearchStatus& status);

class SearchPage final : public gnutella::SearchObserver {
 public:
  // Shows the search's results and status from now until destroyed.
  SearchPage(core::Servent& servent, dialog::Dialogs& dialogs, MediaPlayer& player);
  ~SearchPage();
  SearchPage(const SearchPage&) = delete;
  SearchPage& operator=(const SearchPage&) = delete;

  void create();
  void destroy();

  // Starts a search for `text` (as given, also when empty): the results
  // emptied, then the query with the page's minimum speed on every link.
  void runSearch(const std::string& text);
  // Orders the result list's rows by a column; the records stay where they are.
  void sortResults(int column, bool ascending);
  // Each new result's row goes on top; after a read that added rows the
  // list is sorted again by the current rule (once the page is created).
  void statusChanged(const gnutella::SearchStatus& status) override;
  void resultAdded(std::int64_t key) override;
  void resultsCleared() override;
  void resultsAdded() override;

 private:
  void onCommand(dialog::Control& control, dialog::Notify what, int arg, int column);
  void downloadSelected();
  void streamSelected();
  // As a click on a column's header: the same column again turns the
  // direction round; another column sorts ascending.
  void headerClicked(int column);
  dialog::Dialog& page() const { return dialogs_.search; }
  dialog::Control& resultList() const;

  core::Servent& servent_;
  dialog::Dialogs& dialogs_;
  MediaPlayer& player_;
  bool created_ = false;
  int sortColumn_ = 0;
  bool sortAscending_ = true;
};

}  // namespace qv::pages
