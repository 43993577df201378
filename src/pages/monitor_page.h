// The Monitor page: the searches passing through, newest first, the last N
// kept while "Search monitor enabled" is ticked; a double-click runs one as
// our own search and shows it on the Search page.
#pragma once

#include <string_view>

#include "core/servent.h"
#include "dialog/dialogs.h"
#include "gnutella/query_answer.h"
#include "pages/search_page.h"

namespace qv::pages {

class MonitorPage final : public gnutella::QueryObserver {
 public:
  MonitorPage(core::Servent& servent, dialog::Dialogs& dialogs, SearchPage& search)
      : servent_(servent), dialogs_(dialogs), search_(search) {}

  // The box and the count from the settings, the handler.
  void create();
  void destroy();
  void saveValues(node::PageValues& values) const;
  // The count field into the settings: it takes effect at the next search
  // seen, not at once.
  void applyValues();

  void querySeen(std::string_view text) override;

 private:
  void onCommand(dialog::Control& control, dialog::Notify what);
  void searchAgain();
  dialog::Dialog& page() const { return dialogs_.monitor; }

  core::Servent& servent_;
  dialog::Dialogs& dialogs_;
  SearchPage& search_;
};

}  // namespace qv::pages
