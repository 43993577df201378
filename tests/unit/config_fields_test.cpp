// What the Config page reads from its fields: the listen port typed, and
// the folder a request for a folder starts from.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dialog/ids.h"
#include "pages/config_page.h"
#include "support/servent_harness.h"

namespace qv {
namespace {

namespace ids = dialog::ids;

// parsePort trims surrounding blanks and takes plain decimal digits only; a sign, hex prefix,
// inner blank or value above 65535 is refused instead of wrapped into 16 bits.
TEST(ParsePort, TakesDigitsFrom0To65535Only) {
  const struct {
    std::string text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"6346", 6346},
      {"0", 0},
      {"1", 1},
      {"65535", 65535},
      {"00080", 80},
      {" 80", 80},
      {"80\t ", 80},
      {"65536", std::nullopt},  // one past the largest: would wrap to 0
      {"70000", std::nullopt},  // would wrap to 4464
      {"4294967297", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"+80", std::nullopt},
      {"abc", std::nullopt},
      {"80abc", std::nullopt},
      {"8 0", std::nullopt},
      {"0x50", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  // The text is quoted so blank and empty inputs are visible in a failure.
  for (const auto& c : cases) EXPECT_EQ(pages::parsePort(c.text), c.port) << '"' << c.text << '"';
}

// The list is split on ';' and the last non-empty entry wins; trailing empty entries are skipped
// and blanks inside a name are kept.
TEST(LastFolder, IsTheLastOneTheListNames) {
  const struct {
    std::string list, folder;
  } cases[] = {
      {"", ""},
      {"/music", "/music"},
      {"/music;/share", "/share"},
      {"/music;/share;", "/share"},
      {"/music;;", "/music"},
      {";", ""},
      {"/my music;/old files", "/old files"},
  };
  for (const auto& c : cases) EXPECT_EQ(pages::lastFolder(c.list), c.folder) << c.list;
}

// Remembers where each folder request started.
struct StartRecorder final : pages::FolderBrowser {
  // Never calls the Done callback, so no folder is ever chosen and the fields stay as set.
  void chooseFolder(const std::string&, const std::string& start, Done) override {
    starts.push_back(start);
  }
  std::vector<std::string> starts;
};

// The harness config sets the download folder that the download-folder button must start from.
TEST(FolderRequest, StartsFromTheFolderTheFieldHolds) {
  platform::EventLoop loop;
  test::ServentHarness s(loop, "port=0\nkeepupnet=0\ndownloadpath=/home/u/in\n");
  StartRecorder browser;
  s.pages->setFolderBrowser(&browser);
  s->start();
  dialog::Dialog& page = s.dialogs().config;
  const auto press = [&](int id) { page.notify(page.at(id), dialog::Notify::Clicked); };

  // The start is taken from the field's text at the moment of the click, not from the saved
  // config.
  page.at(ids::config::kPaths).setText("/music;/share");
  press(ids::config::kAddDirectory);
  // An empty paths field gives an empty start rather than some earlier value.
  page.at(ids::config::kPaths).setText("");
  press(ids::config::kAddDirectory);
  press(ids::config::kDownloadFolder);
  EXPECT_EQ(browser.starts, (std::vector<std::string>{"/share", "", "/home/u/in"}));
  // The browser is declared after the harness and so destroyed first; the pages must not keep a
  // pointer to it past this point.
  s.pages->setFolderBrowser(nullptr);
}

}  // namespace
}  // namespace qv
