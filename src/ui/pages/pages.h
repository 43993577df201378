// What the main window's pages do, written on the dialog model. For now:
// each page's start-up fills its controls from the settings, so that a save
// at shutdown writes back what was loaded.
#pragma once

#include "core/servent.h"

namespace qv::ui {

class Pages final : public core::PageHooks {
 public:
  explicit Pages(core::Servent& servent) : servent_(servent) {}

  void createPages() override;
  void destroyPages() override;

 private:
  void createNetPage();
  void createMonitorPage();
  void createConfigPage();

  core::Servent& servent_;
};

}  // namespace qv::ui
