// Where "Stream selected files" sends an address: the desktop's media
// player. Tests put a fake in its place.
#pragma once

#include <string>

namespace qv::pages {

class MediaPlayer {
 public:
  // Hands the address over; a missing player is no error and shows nothing.
  virtual void open(const std::string& uri) = 0;

 protected:
  ~MediaPlayer() = default;
};

// The first player on the D-Bus session bus that takes http addresses
// (MPRIS), looked up anew for each address; never blocks for long.
class MprisPlayer final : public MediaPlayer {
 public:
  void open(const std::string& uri) override;
};

}  // namespace qv::pages
