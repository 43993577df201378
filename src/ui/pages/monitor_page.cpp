#include "ui/pages/monitor_page.h"

#include <string>

#include "ui/model/ids.h"

namespace qv::ui {

void MonitorPage::create() {
  Dialog& page = servent_.dialogs().monitor;
  const common::Settings& s = servent_.settings();
  page.at(ids::monitor::kEnabled).setChecked(s.searchmon);
  page.at(ids::monitor::kCount).setText(std::to_string(s.searchmon_num));
}

void MonitorPage::saveValues(common::PageValues& values) const {
  const Dialog& page = servent_.dialogs().monitor;
  values.searchmon = page.at(ids::monitor::kEnabled).checked();
  values.searchmonNum = page.at(ids::monitor::kCount).text();
}

}  // namespace qv::ui
