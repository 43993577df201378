// The gnutellaNet page: the connection list, the host list and the buttons
// that open and close links; its keep-up field sets how many links the
// servent keeps up.
#pragma once

#include <cstdint>

#include "core/servent.h"
#include "ui/model/dialog.h"

namespace qv::ui {

class NetPage final : net::HostCatcher::Observer {
 public:
  explicit NetPage(core::Servent& servent) : servent_(servent) {}
  ~NetPage();
  NetPage(const NetPage&) = delete;
  NetPage& operator=(const NetPage&) = delete;

  // Fills the page and starts mirroring the host catcher into its list box.
  void create();
  void destroy();
  // The keep-up field as a number (0 when it holds none).
  std::uint32_t keepUpTarget() const;
  void saveValues(common::PageValues& values) const;

 private:
  void onCommand(Control& control, Notify what);
  void hostsChanged(const net::HostEdit& edit) override;
  void connectCurrentEntry(bool resolveNames);
  void addHost();
  void removeSelectedLinks();
  void removeCurrentEntry();
  Dialog& page() const { return servent_.dialogs().gnutellaNet; }

  core::Servent& servent_;
  bool mirroring_ = false;
};

}  // namespace qv::ui
