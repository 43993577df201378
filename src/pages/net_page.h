// The gnutellaNet page: the connection list (rendered from the link layer's
// records by LinkRows), the host list and the buttons that open and close
// links; its keep-up field sets how many links the servent keeps up.
#pragma once

#include <cstdint>

#include "core/servent.h"
#include "dialog/dialogs.h"
#include "dialog/ids.h"
#include "pages/link_rows.h"

namespace qv::pages {

class NetPage final : net::HostCatcher::Observer {
 public:
  NetPage(core::Servent& servent, dialog::Dialogs& dialogs)
      : servent_(servent),
        dialogs_(dialogs),
        linkRows_(*dialogs.gnutellaNet.findByName(dialog::ids::net::kConnectionList)) {}
  ~NetPage();
  NetPage(const NetPage&) = delete;
  NetPage& operator=(const NetPage&) = delete;

  // Fills the page and starts mirroring the host catcher into its list box
  // and the links into the connection list.
  void create();
  void destroy();
  // The keep-up field as a number (0 when it holds none).
  std::uint32_t keepUpTarget() const;
  void saveValues(node::PageValues& values) const;

 private:
  void onCommand(dialog::Control& control, dialog::Notify what);
  void hostsChanged(const net::HostEdit& edit) override;
  void connectCurrentEntry(bool resolveNames);
  void addHost();
  void removeSelectedLinks();
  void removeCurrentEntry();
  dialog::Dialog& page() const { return dialogs_.gnutellaNet; }

  core::Servent& servent_;
  dialog::Dialogs& dialogs_;
  LinkRows linkRows_;
  bool mirroring_ = false;
};

}  // namespace qv::pages
