/*
 * Reads and writes the servent's section of the profile file. loadSettings takes each key with its
 * own default, cuts texts at a zero byte and at a per-field limit, and parses the ultrapeer mode,
 * the cache list and the window size. saveSettings writes the page's texts cut to
 * kControlTextLimit. For flags and numbers it also copies the parsed values into Settings, so
 * these match the file, and then saves the file.
 */
#include "node/settings.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include "platform/inet.h"

namespace qv::node {

namespace {

// Texts are zero-terminated: nothing after a zero byte counts.
std::string cut(std::string_view text, std::size_t limit) {
  // find gives npos when there is no zero byte, and substr(0, npos) keeps the whole text; for
  // example, "abc\0def" with limit 2 gives "ab".
  text = text.substr(0, text.find('\0'));
  return std::string(text.substr(0, limit));
}

std::string readText(const platform::ProfileFile& file, const char* key, std::string_view fallback,
                     std::size_t limit) {
  const std::optional<std::string> value = file.get(kSettingsSection, key);
  // A key that is present but empty yields "", not the fallback.
  return cut(value ? std::string_view(*value) : fallback, limit);
}

std::int32_t readInt(const platform::ProfileFile& file, const char* key, std::int32_t fallback) {
  return file.getInt(kSettingsSection, key, fallback);
}

bool readFlag(const platform::ProfileFile& file, const char* key) {
  // Only the value 1 turns a flag on; 0, 2 or a missing key all read as off.
  return readInt(file, key, 0) == 1;
}

}  // namespace

void loadSettings(const platform::ProfileFile& file, Settings& settings,
                  const std::string& defaultDownloadFolder) {
  settings.downloadpath = readText(file, "downloadpath", defaultDownloadFolder, kDownloadpathLimit);
  settings.databasepath = readText(file, "databasepath", "", kDatabasepathLimit);
  settings.extlist = readText(file, "extlist", kDefaultExtlist, kExtlistLimit);
  settings.port = readInt(file, "port", 6346);
  settings.conspeed = readInt(file, "conspeed", 28);
  settings.maxlsres = readInt(file, "maxlsres", 64);
  settings.maxttl2 = readInt(file, "maxttl2", 7);
  settings.myttl2 = readInt(file, "myttl2", 7);
  settings.searchmon = readFlag(file, "searchmon");
  settings.searchmon_num = static_cast<std::uint32_t>(readInt(file, "searchmon_num", 32));
  settings.throttle = readFlag(file, "throttle");
  settings.keepupnet = readInt(file, "keepupnet", 4);
  // The address is stored signed by forceipStoredForm, and this cast restores the same 32 bits, so
  // "-1" gives 0xFFFFFFFF.
  settings.forceip_addr = static_cast<std::uint32_t>(readInt(file, "forceip_addr", 0));
  settings.forceip = readFlag(file, "forceip");
  // Files written before the download queue lack the key: no limit.
  settings.maxdownloads = static_cast<std::uint32_t>(readInt(file, "maxdownloads", 0));
  // std::max raises 0 or a negative value to 1, so a download may always keep at least one
  // connection.
  settings.downloadsources =
      static_cast<std::uint32_t>(std::max(1, readInt(file, "downloadsources", 4)));
  settings.downloadconnections =
      static_cast<std::uint32_t>(std::max(1, readInt(file, "downloadconnections", 32)));
  const std::string mode = readText(file, "ultrapeer", "auto", 16);
  // The comparison is exact, so "Always" with a capital letter, or any other text, selects Auto.
  settings.ultrapeer = mode == "always"  ? UltrapeerMode::Always
                       : mode == "never" ? UltrapeerMode::Never
                                         : UltrapeerMode::Auto;
  // Files written before these keys existed: 0.6 on, the public caches.
  settings.gnutella06 = readInt(file, "gnutella06", 1) == 1;
  // Files written before port mapping existed: on.
  settings.portmapping = readInt(file, "portmapping", 1) == 1;
  const std::optional<std::string> caches = file.get(kSettingsSection, "gwebcaches");
  // The default list applies only when the key is absent; an empty value parses to no caches at
  // all.
  settings.gwebcaches = parseGwebcacheList(caches ? std::string_view(*caches) : kDefaultGwebcaches);
  // Files written before the window could be sized lack the key.
  settings.windowWidth = 0;
  settings.windowHeight = 0;
  const std::string size = readText(file, "windowsize", "", 32);
  int width = 0;
  int height = 0;
  char rest = 0;
  // A result of 2 means both numbers were read and nothing followed them, so "800x600px" (3) is
  // rejected. %9d bounds the digits so that int cannot overflow, and "800x0" fails the size test.
  if (std::sscanf(size.c_str(), "%9dx%9d%c", &width, &height, &rest) == 2 && width > 0 &&
      height > 0) {
    settings.windowWidth = width;
    settings.windowHeight = height;
  }
}

bool saveSettings(platform::ProfileFile& file, const platform::Guid& clientId,
                  const PageValues& values, Settings& settings) {
  const auto put = [&file](const char* key, std::string_view value) {
    file.set(kSettingsSection, key, cut(value, kControlTextLimit));
  };
  const auto flag = [](bool on) { return on ? "1" : "0"; };

  put("clientid", platform::guidText(clientId));
  put("downloadpath", values.downloadpath);
  put("databasepath", values.databasepath);
  put("extlist", values.extlist);
  put("port", values.port);
  put("conspeed", values.conspeed);
  put("maxlsres", values.maxlsres);
  put("maxttl2", values.maxttl2);
  put("myttl2", values.myttl2);
  // Only these fields are updated from the page; texts such as port are written as typed, and
  // Settings keeps its start-up values for them.
  settings.searchmon = values.searchmon;
  put("searchmon", flag(settings.searchmon));
  settings.searchmon_num =
      platform::leadingNumber(cut(values.searchmonNum, kControlTextLimit), false);
  put("searchmon_num", std::to_string(settings.searchmon_num));
  settings.throttle = values.throttle;
  put("throttle", flag(settings.throttle));
  put("keepupnet", values.keepupnet);
  settings.forceip_addr = platform::parseAddress(cut(values.forceipAddr, kControlTextLimit));
  put("forceip_addr", forceipStoredForm(settings.forceip_addr));
  settings.forceip = values.forceip;
  put("forceip", flag(settings.forceip));
  settings.maxdownloads =
      platform::leadingNumber(cut(values.maxdownloads, kControlTextLimit), false);
  put("maxdownloads", std::to_string(settings.maxdownloads));
  // These three keys come from Settings, not from the page, so they round-trip unchanged.
  put("gnutella06", flag(settings.gnutella06));
  // Written whole: the list's limits keep it below any cut.
  file.set(kSettingsSection, "gwebcaches", formatGwebcacheList(settings.gwebcaches));
  put("portmapping", flag(settings.portmapping));
  // Without a size, the key is not set, so whatever the file already holds for it stays.
  if (settings.windowWidth > 0 && settings.windowHeight > 0) {
    put("windowsize",
        std::to_string(settings.windowWidth) + "x" + std::to_string(settings.windowHeight));
  }
  return file.save();
}

std::string forceipStoredForm(std::uint32_t address) {
  // The cast reinterprets the bits, so 0xFFFFFFFE becomes "-2".
  return std::to_string(static_cast<std::int32_t>(address));
}

std::vector<std::string> parseGwebcacheList(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::vector<std::string> urls;
  // Once 32 URLs are kept, the rest of the text is never looked at.
  while (!text.empty() && urls.size() < kGwebcacheCountLimit) {
    // Without a ';', end covers the rest of the text; the prefix removal consumes the ';' as well,
    // or empties the text. For example, "a; ;a" keeps only "a": the blank piece and the repeat are
    // skipped.
    const std::size_t end = std::min(text.find(';'), text.size());
    std::string_view piece = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
      piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (piece.empty() || piece.size() > kGwebcacheUrlLimit) continue;
    if (std::find(urls.begin(), urls.end(), piece) != urls.end()) continue;
    urls.emplace_back(piece);
  }
  return urls;
}

std::string formatGwebcacheList(const std::vector<std::string>& urls) {
  std::string text;
  for (const std::string& url : urls) {
    if (!text.empty()) text += ';';
    text += url;
  }
  return text;
}

}  // namespace qv::node
