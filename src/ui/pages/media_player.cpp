#include "ui/pages/media_player.h"

#include "platform/mpris.h"

namespace qv::ui {

void MprisPlayer::open(const std::string& uri) { platform::openUriInMediaPlayer(uri); }

}  // namespace qv::ui
