// Downloads by content urn between two servents on one loop, over loopback:
// a result carrying a hash is asked for by urn, falls back to index and name
// once when the server does not know the urn, and is hashed when whole, so
// that bytes other than the hash promised end "Error: hash mismatch".
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dialog/ids.h"
#include "library/urn.h"
#include "platform/inet.h"
#include "support/sandbox.h"
#include "support/servent_harness.h"
#include "support/status_log.h"
#include "support/wait_for.h"

namespace qv {
namespace {

namespace ids = dialog::ids;
using test::readFile;
using test::StatusLog;
using test::waitFor;

constexpr std::uint32_t kLoopback = platform::addressFromOctets(127, 0, 0, 1);

std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 29 + seed * 13) & 0xFF);
  return out;
}

class ContentUrnTest : public ::testing::Test {
 protected:
  // The sharer shares `song.mp3` (20,000 bytes) and `other.mp3`.
  void SetUp() override {
    share.write("song.mp3", song);
    share.write("other.mp3", pattern(3000, 9));
    sharer->start();
    downloader->start();
    ASSERT_TRUE(waitFor(
        loop, [&] { return sharer->library().fileCount() == 2 && !sharer->library().scanning(); },
        20000));
    const library::FileTablePtr table = sharer->library().fileTable();
    for (std::uint32_t k = 1; k <= table->fileCount(); ++k) {
      if (table->entry(k)->fileName == "song.mp3") songIndex = k;
    }
    ASSERT_NE(songIndex, 0u);
    ASSERT_TRUE(table->entry(songIndex)->hasSha1);
  }

  // The song as a hit from the sharer would describe it, with `sha1` as its hash.
  gnutella::SearchResult result(const platform::Sha1Digest& sha1, std::uint32_t index) {
    gnutella::SearchResult r;
    r.hostAddress = kLoopback;
    r.hostPort = sharer->listener().port();
    r.fileName = "song.mp3";
    r.fileIndex = index;
    r.fileSize = static_cast<std::uint32_t>(song.size());
    r.sha1 = sha1;
    r.hasSha1 = true;
    return r;
  }

  dialog::Control& downloads() {
    return *downloader.dialogs().downloads.findByName(ids::downloads::kDownloadList);
  }
  dialog::Control& uploads() {
    return *sharer.dialogs().uploads.findByName(ids::uploads::kUploadList);
  }
  std::string status() { return downloads().rowCount() ? downloads().cell(0, 2) : "(no row)"; }
  std::int64_t key() { return downloads().rows().at(0).data; }
  // Downloads the result and waits for its row's last status.
  std::string download(const gnutella::SearchResult& r) {
    downloader->downloads().startDownload(r);
    const bool ended = waitFor(loop, [&] {
      const std::string s = status();
      return s == "Complete" || s.starts_with("Error") || s == "Not Found";
    });
    EXPECT_TRUE(ended) << status();
    return status();
  }
  std::string local() const { return downloadFolder.file("song.mp3"); }

  platform::EventLoop loop;
  const std::string song = pattern(20000, 1);
  test::Sandbox share;
  test::Sandbox downloadFolder;
  test::ServentHarness sharer{
      loop, "port=0\nkeepupnet=0\nextlist=mp3\ndatabasepath=" + share.path() + "\n"};
  test::ServentHarness downloader{
      loop, "port=0\nkeepupnet=0\ndownloadpath=" + downloadFolder.path() + "\n"};
  StatusLog log{downloader.dialogs().downloads};
  std::uint32_t songIndex = 0;
};

// The index 999 names no file: only the request by urn finds the song.
TEST_F(ContentUrnTest, ADownloadByUrnCompletesVerifiedAndResumesVerified) {
  const gnutella::SearchResult r = result(platform::sha1Of(song), 999);
  EXPECT_EQ(download(r), "Complete");
  EXPECT_EQ(readFile(local()), song);
  const std::vector<std::string>& seen = log.history[key()];
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[seen.size() - 2], "Verifying");
  ASSERT_EQ(uploads().rowCount(), 1);
  EXPECT_EQ(uploads().cell(0, 0), "song.mp3");

  // Resumed from a third: the whole file is hashed, not only what came.
  downloadFolder.write("song.mp3", song.substr(0, song.size() / 3));
  EXPECT_EQ(download(r), "Complete");
  EXPECT_EQ(readFile(local()), song);
  EXPECT_EQ(uploads().rowCount(), 2);
}

// The sharer knows no file of this hash: it answers the urn with 404, the
// download asks again by index and name, gets the song, and finds that the
// song is not what the hash promised. The file stays for inspection.
TEST_F(ContentUrnTest, AnUnknownUrnFallsBackToIndexAndNameOnceThenTheHashMustMatch) {
  EXPECT_EQ(download(result(platform::sha1Of("another song"), songIndex)), "Error: hash mismatch");
  EXPECT_EQ(readFile(local()), song);
  EXPECT_EQ(uploads().rowCount(), 1) << "only the request by name was served";

  // Neither form finds anything: the fallback is taken once, then "Not Found".
  downloader->downloads().forget(key());
  downloads().clearRows();
  ::unlink(local().c_str());
  EXPECT_EQ(download(result(platform::sha1Of("another song"), 999)), "Not Found");
  EXPECT_FALSE(readFile(local()));
}

// The song changes on the sharer's disk after its scan: the urn still names
// it there, but the bytes that come are not the ones hashed.
TEST_F(ContentUrnTest, BytesOtherThanTheHashPromisedEndInAHashMismatch) {
  const std::string changed = pattern(song.size(), 2);
  share.write("song.mp3", changed);
  EXPECT_EQ(download(result(platform::sha1Of(song), 999)), "Error: hash mismatch");
  EXPECT_EQ(readFile(local()), changed);
}

}  // namespace
}  // namespace qv
