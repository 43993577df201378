/*
 * Checks how settings move between a profile file and the Settings struct: loadSettings reads
 * parsed text into fields with defaults, loose number reading and length limits, and saveSettings
 * writes page values back as text while applying some of them to the struct. Load tests parse text
 * in memory through loaded() with a fixed fallback download folder; save tests write into a
 * Sandbox folder and compare the raw file, its keys in order, or a second load of it. The rest
 * covers the stored forms these rely on: the forced address as a signed number, the gwebcache
 * list, the client id text and fresh ids, the settings file path and the default download folder.
 */
#include "node/settings.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/inet.h"
#include "platform/paths.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"

namespace qv::node {
namespace {

using test::ScopedEnv;

using test::folderEntries;

// A fixed client id; the save tests expect its text form exactly as written in their checks.
const platform::Guid kClientId = {0x01, 0x02, 0x03, 0x04, 0x0A, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0xEF, 0xBE, 0xAD, 0xDE};

// "/home/user/Downloads" is the fallback the empty-file test expects when the file names no
// download path.
Settings loaded(std::string_view text) {
  platform::ProfileFile file;
  file.parse(text);
  Settings settings;
  loadSettings(file, settings, "/home/user/Downloads");
  return settings;
}

// The key names of the file's lines, in order.
std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> keys;
  std::size_t at = 0;
  // Lines without '=', such as section headers and comment lines, are skipped; a last line with no
  // newline is still read because end is npos and substr takes the rest.
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (const std::size_t equals = line.find('='); equals != std::string::npos) {
      keys.push_back(line.substr(0, equals));
    }
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return keys;
}

PageValues typicalPages() {
  PageValues values;
  values.downloadpath = "/srv/in";
  values.databasepath = "/srv/a;/srv/b";
  values.extlist = "mp3;ogg";
  values.port = "6347";
  values.conspeed = "56";
  values.maxlsres = "64";
  values.maxttl2 = "8";
  values.myttl2 = "5";
  values.searchmon = true;
  values.searchmonNum = "12";
  values.throttle = false;
  values.keepupnet = "3";
  values.forceipAddr = "127.0.0.1";
  values.forceip = true;
  values.maxdownloads = "2";
  return values;
}

TEST(LoadSettings, EmptyFileGivesEveryDefault) {
  const Settings s = loaded("");
  EXPECT_EQ(s.downloadpath, "/home/user/Downloads");
  EXPECT_EQ(s.databasepath, "");
  EXPECT_EQ(s.extlist,
            "mp3;mp2;mp1;mpg;vqf;avi;mpeg;wav;mod;voc;it;xm;s3m;stm;wma;mov;asf;zip;rar");
  EXPECT_EQ(s.port, 6346);
  EXPECT_EQ(s.conspeed, 28);
  EXPECT_EQ(s.maxlsres, 64);
  EXPECT_EQ(s.maxttl2, 7);
  EXPECT_EQ(s.myttl2, 7);
  EXPECT_FALSE(s.searchmon);
  EXPECT_EQ(s.searchmon_num, 32u);
  EXPECT_FALSE(s.throttle);
  EXPECT_EQ(s.keepupnet, 4);
  EXPECT_EQ(s.forceip_addr, 0u);
  EXPECT_EQ(platform::formatAddress(s.forceip_addr), "0.0.0.0");
  EXPECT_FALSE(s.forceip);
  EXPECT_EQ(s.maxdownloads, 0u) << "files from before the download queue: no limit";
  // A present maxdownloads is read as written.
  EXPECT_EQ(loaded("[Gnutella]\nmaxdownloads=3\n").maxdownloads, 3u);
}

TEST(LoadSettings, FlagsAreOnOnlyForExactlyOne) {
  struct Case {
    const char* value;
    bool on;
  };
  // "01" and "1abc" count as 1, so the leading digits are read as a number; 4294967297 is 2^32 + 1
  // and counts as on, as if only its low 32 bits, 1, were kept, while "2", "-1" and "yes" are off.
  for (const Case c : {Case{"1", true}, Case{"01", true}, Case{"1abc", true}, Case{"0", false},
                       Case{"2", false}, Case{"32", false}, Case{"-1", false},
                       Case{"4294967297", true}, Case{"yes", false}, Case{"", false}}) {
    const Settings s = loaded(std::string("[Gnutella]\nthrottle=") + c.value +
                              "\nsearchmon=" + c.value + "\nforceip=" + c.value + "\n");
    EXPECT_EQ(s.throttle, c.on) << c.value;
    EXPECT_EQ(s.searchmon, c.on) << c.value;
    EXPECT_EQ(s.forceip, c.on) << c.value;
  }
}

TEST(LoadSettings, ValuesAreTakenAsStoredWithoutRangeChecks) {
  // Section and key names match in any case, and CRLF line ends are read.
  const Settings s = loaded(
      "[gNuTeLlA]\r\n"
      "PORT=70000\r\n"
      "ConSpeed=-3\r\n"
      "searchmon_num=-1\r\n"
      "forceip_addr=-1\r\n"
      "KEEPUPNET=12 links\r\n"
      "maxttl2=abc\r\n"
      "myttl2=\r\n"
      "clientid=00000000000000000000000000000000\r\n");
  EXPECT_EQ(s.port, 70000);
  EXPECT_EQ(s.conspeed, -3);
  // -1 read into an unsigned 32-bit field gives 0xFFFFFFFF; the same bits as an address are
  // kAddressNone, shown as 255.255.255.255.
  EXPECT_EQ(s.searchmon_num, 0xFFFFFFFFu);
  EXPECT_EQ(s.forceip_addr, platform::kAddressNone);
  EXPECT_EQ(platform::formatAddress(s.forceip_addr), "255.255.255.255");
  // "12 links" gives 12: reading stops at the first non-digit.
  EXPECT_EQ(s.keepupnet, 12);
  EXPECT_EQ(s.maxttl2, 0);  // not a number
  EXPECT_EQ(s.myttl2, 7);   // empty: the default
  EXPECT_EQ(s.maxlsres, 64);
}

TEST(LoadSettings, TextsAreCutToTheirLimits) {
  const std::string longText(1100, 'x');
  const Settings s = loaded("[Gnutella]\ndownloadpath=" + std::string(300, 'd') +
                            "\ndatabasepath=" + longText + "\nextlist=" + longText + "\n");
  // downloadpath keeps at most 259 characters and the two lists at most 1023; a text of exactly
  // 259 is kept whole.
  EXPECT_EQ(s.downloadpath, std::string(259, 'd'));
  EXPECT_EQ(s.databasepath, std::string(1023, 'x'));
  EXPECT_EQ(s.extlist, std::string(1023, 'x'));

  const Settings exact = loaded("[Gnutella]\ndownloadpath=" + std::string(259, 'e') + "\n");
  EXPECT_EQ(exact.downloadpath, std::string(259, 'e'));
  EXPECT_EQ(loaded("[Gnutella]\ndownloadpath=\n").downloadpath, "");  // present but empty
}

TEST(LoadSettings, Gnutella06AndPortMappingAreOnUnlessTheFileSaysOtherwise) {
  struct Case {
    const char* value;  // nullptr: no key
    bool on;
  };
  for (const char* key : {"gnutella06", "portmapping"}) {
    // An empty value counts as absent and gives on; "no" is off like "0".
    for (const Case& c : {Case{nullptr, true}, Case{"", true}, Case{"1", true}, Case{"0", false},
                          Case{"no", false}}) {
      const std::string text =
          "[Gnutella]\n" + (c.value ? std::string(key) + "=" + c.value + "\n" : std::string());
      const Settings s = loaded(text);
      EXPECT_EQ(std::string(key) == "gnutella06" ? s.gnutella06 : s.portmapping, c.on) << text;
    }
  }
}

// Keys only the file sets: the download connections (at least 1) and the
// ultrapeer mode (anything but "always" and "never" is "auto").
TEST(LoadSettings, HandSetKeysHaveTheirDefaultsAndBounds) {
  struct Case {
    const char* lines;
    std::uint32_t sources;
    std::uint32_t connections;
    UltrapeerMode mode;
  };
  // downloadsources=0 is raised to 1 as well, so both download keys have a floor of 1.
  const Case cases[] = {
      {"", 4, 32, UltrapeerMode::Auto},
      {"downloadsources=8\ndownloadconnections=2\nultrapeer=always\n", 8, 2, UltrapeerMode::Always},
      {"downloadsources=0\ndownloadconnections=-5\nultrapeer=never\n", 1, 1, UltrapeerMode::Never},
      {"ultrapeer=sometimes\n", 4, 32, UltrapeerMode::Auto},
  };
  for (const Case& c : cases) {
    const Settings s = loaded(std::string("[Gnutella]\n") + c.lines);
    EXPECT_EQ(s.downloadsources, c.sources) << c.lines;
    EXPECT_EQ(s.downloadconnections, c.connections) << c.lines;
    EXPECT_EQ(s.ultrapeer, c.mode) << c.lines;
  }
}

TEST(LoadSettings, GwebcachesAbsentGiveThePublicListEmptyGiveNone) {
  const std::vector<std::string> defaults = loaded("").gwebcaches;
  ASSERT_FALSE(defaults.empty());
  for (const std::string& url : defaults) EXPECT_EQ(url.rfind("http://", 0), 0u) << url;
  EXPECT_TRUE(loaded("[Gnutella]\ngwebcaches=\n").gwebcaches.empty());
  // Entries are trimmed of spaces, the empty entry between ;; is skipped, and a repeated URL is
  // kept once, in first-seen order.
  EXPECT_EQ(
      loaded("[Gnutella]\ngwebcaches= http://a/x.php ;;http://b:81/ ;http://a/x.php\n").gwebcaches,
      (std::vector<std::string>{"http://a/x.php", "http://b:81/"}));
}

TEST(LoadSettings, GwebcacheListIsBoundedInCountAndLength) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "http://c" + std::to_string(i) + "/;";
  // tooLong is 9 + limit characters, over the limit; longest is 9 + (limit - 9), exactly the
  // limit, and is kept.
  const std::string tooLong = "http://h/" + std::string(kGwebcacheUrlLimit, 'p');
  const std::string longest = "http://h/" + std::string(kGwebcacheUrlLimit - 9, 'q');
  const std::vector<std::string> many = parseGwebcacheList(tooLong + ";" + longest + ";" + text);
  // One slot goes to longest, so the numbered URLs fill the rest, c0 up to c(limit - 2).
  ASSERT_EQ(many.size(), kGwebcacheCountLimit);
  EXPECT_EQ(many[0], longest) << "a URL over the limit is left out, not cut";
  EXPECT_EQ(many[1], "http://c0/");
  EXPECT_EQ(many.back(), "http://c" + std::to_string(kGwebcacheCountLimit - 2) + "/");
  EXPECT_EQ(parseGwebcacheList(std::string("http://a/\0;http://b/", 20)),
            std::vector<std::string>{"http://a/"});
}

TEST(SaveSettings, GwebcachesGnutella06AndPortMappingRoundTrip) {
  test::Sandbox box;
  platform::ProfileFile file(box.file("q.ini"));
  Settings settings;
  settings.gnutella06 = false;
  settings.portmapping = false;
  settings.gwebcaches = {"http://127.0.0.1:1/a.php", "http://b/"};
  ASSERT_TRUE(saveSettings(file, kClientId, typicalPages(), settings));
  // The list is saved joined by ';' with no spaces.
  EXPECT_EQ(file.get(kSettingsSection, "gwebcaches"), "http://127.0.0.1:1/a.php;http://b/");
  Settings next;
  // A new ProfileFile on the same path reads what was written to disk.
  loadSettings(platform::ProfileFile(box.file("q.ini")), next, "/dl");
  EXPECT_FALSE(next.gnutella06);
  EXPECT_FALSE(next.portmapping);
  EXPECT_EQ(next.gwebcaches, settings.gwebcaches);
}

TEST(ForceipStoredForm, SignedDecimalOfTheAddressValue) {
  struct Case {
    const char* address;
    const char* stored;
  };
  for (const Case c :
       {Case{"127.0.0.1", "16777343"}, Case{"192.168.0.1", "16820416"},
        Case{"10.0.0.200", "-939524086"}, Case{"0.0.0.0", "0"}, Case{"not an address", "-1"}}) {
    const std::uint32_t value = platform::parseAddress(c.address);
    EXPECT_EQ(forceipStoredForm(value), c.stored) << c.address;
    // Reading the stored form gives the same 32 bits back.
    EXPECT_EQ(loaded(std::string("[Gnutella]\nforceip_addr=") + c.stored + "\n").forceip_addr,
              value)
        << c.address;
  }
}

TEST(SaveSettings, FirstSaveListsItsKeysInOrder) {
  test::Sandbox box;
  platform::ProfileFile file(box.file("quorvane.ini"));
  Settings settings;
  // A default Settings has no gwebcaches, so the line is written empty; only loadSettings supplies
  // the public list, and with no window size there is no windowsize key.
  ASSERT_TRUE(saveSettings(file, kClientId, typicalPages(), settings));
  EXPECT_EQ(box.read("quorvane.ini"),
            "[Gnutella]\n"
            "clientid=4030201A0DEADBEEF\n"
            "downloadpath=/srv/in\n"
            "databasepath=/srv/a;/srv/b\n"
            "extlist=mp3;ogg\n"
            "port=6347\n"
            "conspeed=56\n"
            "maxlsres=64\n"
            "maxttl2=8\n"
            "myttl2=5\n"
            "searchmon=1\n"
            "searchmon_num=12\n"
            "throttle=0\n"
            "keepupnet=3\n"
            "forceip_addr=16777343\n"
            "forceip=1\n"
            "maxdownloads=2\n"
            "gnutella06=1\n"
            "gwebcaches=\n"
            "portmapping=1\n");
}

TEST(SaveSettings, SetsTheFlagsNumberAndAddressItWrites) {
  test::Sandbox box;
  platform::ProfileFile file(box.file("q.ini"));
  Settings settings;
  settings.port = 1;
  settings.keepupnet = 99;
  PageValues values = typicalPages();
  values.searchmon = false;
  // "  40 searches" reads as 40: leading spaces are skipped and the text after the digits is
  // ignored, and the number, not the text, is what gets written.
  values.searchmonNum = "  40 searches";
  values.throttle = true;
  // "abc" is not an address, so it becomes kAddressNone and is stored as -1.
  values.forceipAddr = "abc";
  values.forceip = false;
  // The search monitor, its number, throttle and the forced address and flag are applied to
  // settings as well as written; port and keepupnet keep their old values.
  ASSERT_TRUE(saveSettings(file, kClientId, values, settings));

  EXPECT_FALSE(settings.searchmon);
  EXPECT_EQ(settings.searchmon_num, 40u);
  EXPECT_TRUE(settings.throttle);
  EXPECT_EQ(settings.forceip_addr, platform::kAddressNone);
  EXPECT_FALSE(settings.forceip);
  EXPECT_EQ(settings.port, 1);  // texts are written, not applied
  EXPECT_EQ(settings.keepupnet, 99);
  EXPECT_EQ(file.get(kSettingsSection, "searchmon_num"), "40");
  EXPECT_EQ(file.get(kSettingsSection, "forceip_addr"), "-1");
  EXPECT_EQ(file.get(kSettingsSection, "throttle"), "1");
}

TEST(SaveSettings, TextsAreWrittenUncheckedAndReadBackByTheRules) {
  test::Sandbox box;
  platform::ProfileFile file(box.file("q.ini"));
  Settings settings;
  PageValues values = typicalPages();
  // port "abc" is written as it stands and reads back as 0; the empty conspeed reads back as the
  // default 28.
  values.port = "abc";
  values.conspeed = "";
  // databasepath is cut to 999 characters when written, below the 1023 load limit, so it reads
  // back unchanged.
  values.databasepath = std::string(1500, 'p');
  ASSERT_TRUE(saveSettings(file, kClientId, values, settings));
  EXPECT_EQ(file.get(kSettingsSection, "port"), "abc");
  EXPECT_EQ(file.get(kSettingsSection, "databasepath"), std::string(999, 'p'));

  const platform::ProfileFile reread(box.file("q.ini"));
  Settings next;
  loadSettings(reread, next, "/dl");
  EXPECT_EQ(next.port, 0);
  EXPECT_EQ(next.conspeed, 28);
  EXPECT_EQ(next.databasepath, std::string(999, 'p'));
  // Values not changed here come back as typicalPages set them.
  EXPECT_EQ(next.searchmon_num, 12u);
  EXPECT_EQ(next.forceip_addr, platform::addressFromOctets(127, 0, 0, 1));
  EXPECT_TRUE(next.searchmon);
  EXPECT_TRUE(next.forceip);
}

TEST(WindowSize, SavedWhenSetAndReadBackAbsentOrMalformedAsDefault) {
  test::Sandbox box;
  platform::ProfileFile file(box.file("q.ini"));
  Settings settings;
  ASSERT_TRUE(saveSettings(file, kClientId, typicalPages(), settings));
  // With width and height left at 0 no windowsize key is written.
  EXPECT_EQ(file.get(kSettingsSection, "windowsize"), std::nullopt);  // no size, no key
  settings.windowWidth = 640;
  settings.windowHeight = 480;
  ASSERT_TRUE(saveSettings(file, kClientId, typicalPages(), settings));
  // Once a size is set the key is written last in the file.
  EXPECT_EQ(keysOf(box.read("q.ini")).back(), "windowsize");
  Settings next;
  loadSettings(platform::ProfileFile(box.file("q.ini")), next, "/dl");
  EXPECT_EQ(next.windowWidth, 640);
  EXPECT_EQ(next.windowHeight, 480);

  struct Case {
    const char* text;
    int width, height;
  };
  // Only WIDTHxHEIGHT of two plain numbers is read; a lone number, trailing text, a negative width
  // or no numbers at all give 0 by 0.
  for (const Case& c :
       {Case{"[Gnutella]\n", 0, 0}, Case{"[Gnutella]\nwindowsize=800x600\n", 800, 600},
        Case{"[Gnutella]\nwindowsize=800\n", 0, 0},
        Case{"[Gnutella]\nwindowsize=800x600px\n", 0, 0},
        Case{"[Gnutella]\nwindowsize=-5x600\n", 0, 0}, Case{"[Gnutella]\nwindowsize=x\n", 0, 0}}) {
    const Settings s = loaded(c.text);
    EXPECT_EQ(s.windowWidth, c.width) << c.text;
    EXPECT_EQ(s.windowHeight, c.height) << c.text;
  }
}

TEST(SaveSettings, KeepsUnknownLinesAndReplacesTheStoredClientId) {
  test::Sandbox box;
  // A file with a comment, other sections and names in other cases, all with CRLF ends.
  box.write("q.ini",
            "; my notes\r\n"
            "[Window]\r\n"
            "x=10\r\n"
            "[GNUTELLA]\r\n"
            "CLIENTID=0123456789ABCDEF0123456789ABCDEF\r\n"
            "Port=1\r\n"
            "favourite=yes\r\n"
            "[Tail]\r\n"
            "t=1\r\n");
  platform::ProfileFile file(box.file("q.ini"));
  Settings settings;
  ASSERT_TRUE(saveSettings(file, kClientId, typicalPages(), settings));

  const std::string saved = box.read("q.ini");
  // Lines come back with \n ends; the comment, the other section and the unknown key are kept,
  // while CLIENTID and Port are replaced in place, keeping their stored case.
  EXPECT_EQ(saved.substr(0, saved.find("downloadpath")),
            "; my notes\n"
            "[Window]\n"
            "x=10\n"
            "[GNUTELLA]\n"
            "CLIENTID=4030201A0DEADBEEF\n"
            "Port=6347\n"
            "favourite=yes\n");
  // Keys the file lacked are appended after the section's last line, before [Tail].
  EXPECT_NE(
      saved.find(
          "forceip=1\nmaxdownloads=2\ngnutella06=1\ngwebcaches=\nportmapping=1\n[Tail]\nt=1\n"),
      std::string::npos)
      << saved;
  // No key appears twice: port is not added again in lower case beside Port.
  EXPECT_EQ(keysOf(saved), (std::vector<std::string>{"x",
                                                     "CLIENTID",
                                                     "Port",
                                                     "favourite",
                                                     "downloadpath",
                                                     "databasepath",
                                                     "extlist",
                                                     "conspeed",
                                                     "maxlsres",
                                                     "maxttl2",
                                                     "myttl2",
                                                     "searchmon",
                                                     "searchmon_num",
                                                     "throttle",
                                                     "keepupnet",
                                                     "forceip_addr",
                                                     "forceip",
                                                     "maxdownloads",
                                                     "gnutella06",
                                                     "gwebcaches",
                                                     "portmapping",
                                                     "t"}));
}

// A write that fails part way (here: the file-size limit) must leave the old
// file whole and no partial file behind. chmod cannot be used: tests may run
// as root, which writes to read-only folders.
TEST(SaveSettings, FailedSaveLeavesTheOldFileUntouched) {
  test::Sandbox box;
  const std::string old = "[Gnutella]\r\nport=1\r\n";
  box.write("q.ini", old);
  platform::ProfileFile file(box.file("q.ini"));
  Settings settings;
  PageValues values = typicalPages();
  // A 900-character databasepath makes the new file larger than the 256-byte limit set below.
  values.databasepath = std::string(900, 'p');

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, a write past the limit fails with an error the save must report, instead
  // of the signal ending the process.
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool written = saveSettings(file, kClientId, values, settings);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previousHandler);

  EXPECT_FALSE(written);
  EXPECT_EQ(box.read("q.ini"), old);
  EXPECT_EQ(folderEntries(box.path()), std::vector<std::string>{"q.ini"});  // no partial file
  // The same file object saves once the limit is gone.
  EXPECT_TRUE(saveSettings(file, kClientId, values, settings));  // works again without the limit
  EXPECT_EQ(platform::ProfileFile(box.file("q.ini")).get("Gnutella", "databasepath"),
            std::string(900, 'p'));
}

TEST(ClientId, TextIsFourLittleEndianWordsWithoutLeadingZeros) {
  EXPECT_EQ(platform::guidText(kClientId), "4030201A0DEADBEEF");
  EXPECT_EQ(platform::guidText(platform::Guid{}), "0000");
  platform::Guid full;
  full.fill(0xAB);
  // Nothing is dropped from a text with no zero digits: 16 bytes give 32 digits.
  EXPECT_EQ(platform::guidText(full), "ABABABABABABABABABABABABABABABAB");
}

TEST(ClientId, FreshGuidsCarryVersionFourAndDiffer) {
  const platform::Guid a = platform::makeGuid();
  const platform::Guid b = platform::makeGuid();
  for (const platform::Guid& g : {a, b}) {
    // The high nibble of byte 7 must be 4 and the top two bits of byte 8 must be 10, the version-4
    // and variant marks of a random id.
    EXPECT_EQ(g[7] & 0xF0, 0x40);
    EXPECT_EQ(g[8] & 0xC0, 0x80);
  }
  EXPECT_NE(a, b);
}

TEST(SettingsPath, ExtensionOfTheFileNameOnly) {
  struct Case {
    const char* program;
    const char* settings;
  };
  // Only the last path component's extension is replaced: the dot in /a.b/ is left alone,
  // prog.tar.gz loses only .gz, a trailing dot is replaced, and a name starting with a dot gets
  // .ini added.
  for (const Case c : {Case{"/x/prog.exe", "/x/prog.ini"}, Case{"/a.b/prog", "/a.b/prog.ini"},
                       Case{"/opt/quorvane", "/opt/quorvane.ini"},
                       Case{"/x/prog.tar.gz", "/x/prog.tar.ini"}, Case{"/x/prog.", "/x/prog.ini"},
                       Case{"/x/.hidden", "/x/.hidden.ini"}, Case{"prog.bin", "prog.ini"}}) {
    EXPECT_EQ(platform::settingsPathFor(c.program), c.settings) << c.program;
  }
  // programPath must give the running test binary as an absolute path to an executable regular
  // file.
  const std::string self = platform::programPath();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self.front(), '/');
  struct stat info {};
  ASSERT_EQ(::stat(self.c_str(), &info), 0) << self;
  EXPECT_TRUE(S_ISREG(info.st_mode)) << self;
  EXPECT_EQ(::access(self.c_str(), X_OK), 0) << self;
}

TEST(DefaultDownloadFolder, XdgThenHome) {
  {
    ScopedEnv xdg("XDG_DOWNLOAD_DIR", "/data/dl");
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(platform::defaultDownloadFolder(), "/data/dl");
  }
  {
    // An empty XDG_DOWNLOAD_DIR falls back to HOME plus /Downloads.
    ScopedEnv xdg("XDG_DOWNLOAD_DIR", "");
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(platform::defaultDownloadFolder(), "/home/ann/Downloads");
  }
  {
    ScopedEnv xdg("XDG_DOWNLOAD_DIR", nullptr);
    ScopedEnv home("HOME", nullptr);
    // With both variables unset, the home folder comes from the password database entry for the
    // current user.
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(platform::defaultDownloadFolder(), std::string(user->pw_dir) + "/Downloads");
  }
}

}  // namespace
}  // namespace qv::node
