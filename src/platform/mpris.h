// Handing an address to the desktop's media player over the D-Bus session bus.
#pragma once

#include <string>

namespace qv::platform {

// Hands `uri` to the first media player on the D-Bus session bus that
// takes http addresses: the first bus name (in the order ListNames gives)
// that starts with "org.mpris.MediaPlayer2." and whose property
// org.mpris.MediaPlayer2.SupportedUriSchemes (object /org/mpris/MediaPlayer2)
// contains "http"; then calls org.mpris.MediaPlayer2.Player.OpenUri(uri) on it.
// True when a player took the call. No session bus, no such player, an error
// or a player that does not answer within `timeoutMs` (per D-Bus call): false,
// and nothing else happens. Never blocks longer than a few times timeoutMs.
//
// Opens a connection of its own for each call and closes it before returning,
// so it keeps no state and may be called from any thread.
bool openUriInMediaPlayer(const std::string& uri, int timeoutMs = 250);

}  // namespace qv::platform
