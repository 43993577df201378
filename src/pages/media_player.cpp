/*
 * Passes each address unchanged to the platform's MPRIS helper.
 */
#include "pages/media_player.h"

#include "platform/mpris.h"

namespace qv::pages {

void MprisPlayer::open(const std::string& uri) { platform::openUriInMediaPlayer(uri); }

}  // namespace qv::pages
