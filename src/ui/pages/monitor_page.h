// The Monitor page: the searches passing through, newest first, the last N
// kept while "Search monitor enabled" is ticked; a double-click runs one as
// our own search and shows it on the Search page.
#pragma once

#include <memory>
#include <string_view>

#include "core/servent.h"
#include "gnutella/query_answer.h"
#include "platform/event_loop.h"
#include "ui/model/dialog.h"
#include "ui/pages/search_page.h"

namespace qv::ui {

class MonitorPage final : public gnutella::QueryObserver {
 public:
  MonitorPage(core::Servent& servent, SearchPage& search) : servent_(servent), search_(search) {}

  // The box and the count from the settings, the handler, the 100 ms timer.
  void create();
  void destroy();
  void saveValues(common::PageValues& values) const;

  void querySeen(std::string_view text) override;

 private:
  void onCommand(Control& control, Notify what);
  void searchAgain();
  Dialog& page() const { return servent_.dialogs().monitor; }

  core::Servent& servent_;
  SearchPage& search_;
  std::unique_ptr<platform::Timer> timer_;
};

}  // namespace qv::ui
