// The Monitor page: whether searches are monitored and how many are listed.
#pragma once

#include "core/servent.h"

namespace qv::ui {

class MonitorPage {
 public:
  explicit MonitorPage(core::Servent& servent) : servent_(servent) {}

  void create();  // the box and the count from the settings
  void saveValues(common::PageValues& values) const;

 private:
  core::Servent& servent_;
};

}  // namespace qv::ui
