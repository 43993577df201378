// The servent's configuration: one section of the profile file beside the
// program, read once at start-up and written once at shutdown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guid.h"
#include "platform/profile_file.h"

namespace qv::node {

// Fields are named after their keys in the file.
enum class UltrapeerMode { Auto, Always, Never };

struct Settings {
  std::string downloadpath, databasepath, extlist;
  std::int32_t port = 6346, conspeed = 28, maxlsres = 64, maxttl2 = 7, myttl2 = 7;
  bool searchmon = false;
  std::uint32_t searchmon_num = 32;
  bool throttle = false;
  std::int32_t keepupnet = 4;
  std::uint32_t forceip_addr = 0;  // platform/inet.h convention
  bool forceip = false;
  std::uint32_t maxdownloads = 0;  // downloads running at once; 0: no limit
  // Connections one download keeps open to its sources at once
  // ("downloadsources=", at least 1), and the connections beyond each
  // download's first, all downloads together ("downloadconnections=", at
  // least 1; a download's first counts under maxdownloads). Read only: set
  // by hand.
  std::uint32_t downloadsources = 4;
  std::uint32_t downloadconnections = 32;
  // Whether this servent is an ultrapeer for 0.6 leaves ("ultrapeer=always"),
  // never one ("never"), or decides ("auto", the default and anything
  // else: see node/ultrapeer_election.h). Read only: set by hand.
  UltrapeerMode ultrapeer = UltrapeerMode::Auto;
  // The window's size in pixels, stored as "windowsize=WIDTHxHEIGHT"; 0 x 0
  // (the key absent or unreadable): the window's default size.
  std::int32_t windowWidth = 0, windowHeight = 0;
  // The 0.6 handshake may be offered ("gnutella06=1"); on unless the file
  // says otherwise.
  bool gnutella06 = true;
  // The listen port is mapped on the home router (NAT-PMP, else UPnP IGD)
  // so that peers outside can connect ("portmapping=1"); on unless the file
  // says otherwise.
  bool portmapping = true;
  // The GWebCache servers asked for hosts when the host catcher has none,
  // tried in this order: "gwebcaches=URL;URL;..." in the file, each an
  // "http://host[:port]/path" URL. Absent from the file: kDefaultGwebcaches;
  // present but empty: no cache is ever asked.
  std::vector<std::string> gwebcaches;
};

inline constexpr const char* kSettingsSection = "Gnutella";

inline constexpr const char* kDefaultExtlist =
    "mp3;mp2;mp1;mpg;vqf;avi;mpeg;wav;mod;voc;it;xm;s3m;stm;wma;mov;asf;zip;rar";

// Public GWebCache servers of the Gnutella network, ';'-separated as stored.
inline constexpr const char* kDefaultGwebcaches =
    "http://gwc.dyslexicfish.net:3558/;http://skulls.gwc.dyslexicfish.net/skulls.php;"
    "http://cache.jayl.de/g2/gwc.php";
// At most this many caches are read from the file, each at most this long;
// a longer URL is left out, not cut (a cut URL names another resource).
inline constexpr std::size_t kGwebcacheCountLimit = 32;
inline constexpr std::size_t kGwebcacheUrlLimit = 255;

// Longest texts kept when read (longer values are cut).
inline constexpr std::size_t kDownloadpathLimit = 259;
inline constexpr std::size_t kDatabasepathLimit = 1023;
inline constexpr std::size_t kExtlistLimit = 1023;
// Longest text taken from a page's control on saving.
inline constexpr std::size_t kControlTextLimit = 999;

// Reads every key (missing keys give their defaults, the download folder
// `defaultDownloadFolder`). The stored "clientid" is never read: every start
// makes a new one.
void loadSettings(const platform::ProfileFile& file, Settings& settings,
                  const std::string& defaultDownloadFolder);

// What a save takes from the pages' controls, as the texts and boxes stand.
struct PageValues {
  std::string downloadpath, databasepath, extlist, port, conspeed, maxlsres, maxttl2, myttl2;
  bool searchmon = false;
  std::string searchmonNum;
  bool throttle = false;
  std::string keepupnet, forceipAddr;
  bool forceip = false;
  std::string maxdownloads;
};

// Writes the sixteen keys in order (clientid first, maxdownloads last), then
// gnutella06, gwebcaches and portmapping from `settings`, then windowsize from `settings`
// when it holds a size,
// texts unchanged but cut to kControlTextLimit; sets searchmon,
// searchmon_num, throttle, forceip_addr, forceip and maxdownloads of
// `settings` to what was written; then saves the file atomically. Returns
// whether the file was written.
bool saveSettings(platform::ProfileFile& file, const platform::Guid& clientId,
                  const PageValues& values, Settings& settings);

// The stored form of an address: its 32-bit value as a signed decimal number
// (127.0.0.1 -> "16777343", 255.255.255.255 -> "-1").
std::string forceipStoredForm(std::uint32_t address);

// The cache list as stored: ';'-separated pieces, blanks around each trimmed,
// empty pieces and exact repeats skipped, pieces longer than
// kGwebcacheUrlLimit left out, at most kGwebcacheCountLimit kept; nothing
// after a zero byte counts.
std::vector<std::string> parseGwebcacheList(std::string_view text);
std::string formatGwebcacheList(const std::vector<std::string>& urls);

}  // namespace qv::node
