// The file that keeps unfinished downloads for the next start: what is
// written is read back as it was, and a damaged or foreign file gives only
// the downloads it wholly names.
#include "http/download_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/inet.h"
#include "platform/sha1.h"

namespace qv::http {
namespace {

gnutella::SearchResult sample(const std::string& name, std::uint32_t index) {
  gnutella::SearchResult r;
  r.hostAddress = platform::addressFromOctets(10, 0, 0, static_cast<std::uint8_t>(index));
  r.hostPort = 6346;
  r.fileName = name;
  r.fileIndex = index;
  r.fileSize = 300000 + index;
  for (std::size_t i = 0; i < r.servent.size(); ++i) {
    r.servent[i] = static_cast<std::uint8_t>(i * 17 + index);
  }
  return r;
}

// The fields a download is started again from.
void expectSame(const gnutella::SearchResult& a, const gnutella::SearchResult& b) {
  EXPECT_EQ(a.fileName, b.fileName);
  EXPECT_EQ(a.fileSize, b.fileSize);
  EXPECT_EQ(a.fileIndex, b.fileIndex);
  EXPECT_EQ(a.hostAddress, b.hostAddress);
  EXPECT_EQ(a.hostPort, b.hostPort);
  EXPECT_EQ(a.hasSha1, b.hasSha1);
  if (a.hasSha1) {
    EXPECT_EQ(a.sha1, b.sha1);
  }
  EXPECT_EQ(a.servent, b.servent);
  // Only the push flag is compared, and a missing trailer counts the same as push false.
  EXPECT_EQ(a.trailer && a.trailer->push.value_or(false),
            b.trailer && b.trailer->push.value_or(false));
  EXPECT_EQ(a.pushProxies, b.pushProxies);
  // Whatever socket was written, a read-back download must carry no open link, so the socket is
  // never restored.
  EXPECT_EQ(b.link, platform::kInvalidSocket);
}

TEST(DownloadList, WhatIsWrittenIsReadBackInOrder) {
  std::vector<gnutella::SearchResult> downloads;
  downloads.push_back(sample("plain.mp3", 1));
  // Names from the network may hold anything but a zero byte.
  downloads.push_back(sample("line\nbreak=and %25 \r\xC3\xA9t\xC3\xA9.ogg", 2));
  gnutella::SearchResult hashed = sample("hashed.flac", 3);
  hashed.sha1 = platform::sha1Of("content");
  hashed.hasSha1 = true;
  downloads.push_back(hashed);
  gnutella::SearchResult pushed = sample("behind a router.mkv", 4);
  pushed.trailer.emplace();
  pushed.trailer->push = true;
  pushed.pushProxies = {{platform::addressFromOctets(1, 2, 3, 4), 6348},
                        {platform::addressFromOctets(5, 6, 7, 8), 1}};
  // A live socket number that the reader must not hand back.
  pushed.link = 77;
  downloads.push_back(pushed);

  std::vector<SavedDownload> saved;
  for (const gnutella::SearchResult& r : downloads) saved.push_back({r, {}});
  // Spare sources are kept for a content only.
  const std::vector<platform::Endpoint> spares = {{platform::addressFromOctets(9, 8, 7, 6), 6348},
                                                  {platform::addressFromOctets(9, 8, 7, 5), 1}};
  saved[2].spares = spares;
  // This download has no SHA-1, so its spares are expected to be dropped on reading, while those
  // of the hashed download at index 2 come back.
  saved[0].spares = spares;

  // Each download is written and then parsed again; the read list must keep the written order.
  const std::vector<SavedDownload> read = parseDownloadList(formatDownloadList(saved));
  ASSERT_EQ(read.size(), downloads.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(i);
    expectSame(downloads[i], read[i].result);
    EXPECT_EQ(read[i].spares, i == 2 ? spares : std::vector<platform::Endpoint>{});
  }
  // An empty list must also survive the round trip as empty.
  EXPECT_TRUE(parseDownloadList(formatDownloadList({})).empty());
}

TEST(DownloadList, OnlyWholeBlocksOfThisFormatAreTaken) {
  // The smallest block the reader takes: name, size, source and index between download and end. It
  // has no format line, so cases that expect it read must put one first.
  const std::string good = "download\nname=a.mp3\nsize=10\nsource=1.2.3.4:6346\nindex=3\nend\n";
  // Each case gives its text and how many downloads the reader must take from it.
  const struct {
    const char* label;
    std::string text;
    std::size_t downloads;
  } cases[] = {
      {"the format line first", std::string("QUORVANE DOWNLOADS 1\n") + good, 1},
      {"CR LF line ends",
       "QUORVANE DOWNLOADS 1\r\ndownload\r\nname=a.mp3\r\nsize=10\r\n"
       "source=1.2.3.4:6346\r\nindex=3\r\nend\r\n",
       1},
      {"another format", std::string("QUORVANE DOWNLOADS 2\n") + good, 0},
      {"no format line", good, 0},
      {"empty", "", 0},
      {"unknown keys and lines skipped",
       "QUORVANE DOWNLOADS 1\nnoise\ndownload\nname=a.mp3\ncolour=blue\nsize=10\n"
       "source=1.2.3.4:6346\nindex=3\n\nend\n",
       1},
      {"no source", "QUORVANE DOWNLOADS 1\ndownload\nname=a.mp3\nsize=10\nindex=3\nend\n", 0},
      {"a bad source",
       "QUORVANE DOWNLOADS 1\ndownload\nname=a.mp3\nsize=10\nsource=1.2.3:6346\n"
       "index=3\nend\n",
       0},
      {"a size past 32 bits",
       "QUORVANE DOWNLOADS 1\ndownload\nname=a.mp3\nsize=4294967296\n"
       "source=1.2.3.4:6346\nindex=3\nend\n",
       0},
      {"an empty name",
       "QUORVANE DOWNLOADS 1\ndownload\nname=\nsize=10\nsource=1.2.3.4:6346\n"
       "index=3\nend\n",
       0},
      {"cut before its end",
       "QUORVANE DOWNLOADS 1\ndownload\nname=a.mp3\nsize=10\n"
       "source=1.2.3.4:6346\nindex=3\n",
       0},
      {"a new block drops the unended one",
       std::string("QUORVANE DOWNLOADS 1\ndownload\nname=b.mp3\n") + good, 1},
      {"fields outside a block",
       "QUORVANE DOWNLOADS 1\nname=a.mp3\nsize=10\n"
       "source=1.2.3.4:6346\nindex=3\nend\n",
       0},
  };
  // Any download read must be the a.mp3 block; in the unended-block case this shows that the b.mp3
  // fields do not leak into the next block.
  for (const auto& c : cases) {
    const auto read = parseDownloadList(c.text);
    EXPECT_EQ(read.size(), c.downloads) << c.label;
    if (!read.empty()) {
      EXPECT_EQ(read[0].result.fileName, "a.mp3") << c.label;
    }
  }
}

// The proxy line is repeated within each block, and blocks are added one past the download limit;
// both counts must come back capped.
TEST(DownloadList, ReadingIsBounded) {
  std::string text = "QUORVANE DOWNLOADS 1\n";
  const std::string block =
      "download\nname=a.mp3\nsize=10\nsource=1.2.3.4:6346\nindex=3\n" +
      std::string("proxy=5.6.7.8:6346\n") +
      "proxy=5.6.7.8:6346\nproxy=5.6.7.8:6346\n"
      "proxy=5.6.7.8:6346\nproxy=5.6.7.8:6346\nproxy=5.6.7.8:6346\nproxy=5.6.7.8:6346\n"
      "proxy=5.6.7.8:6346\nproxy=5.6.7.8:6346\nproxy=5.6.7.8:6346\nend\n";
  // The <= makes kSavedDownloadLimit + 1 blocks, one more than may be read.
  for (std::size_t i = 0; i <= kSavedDownloadLimit; ++i) text += block;
  const auto read = parseDownloadList(text);
  ASSERT_EQ(read.size(), kSavedDownloadLimit);
  // Reading must cap the repeated proxy lines at kSavedProxyLimit.
  EXPECT_EQ(read.front().result.pushProxies.size(), kSavedProxyLimit);
  // A name one byte longer than kResultNameLimit makes the only block invalid, so nothing is read.
  EXPECT_TRUE(parseDownloadList("QUORVANE DOWNLOADS 1\ndownload\nname=" +
                                std::string(gnutella::kResultNameLimit + 1, 'x') +
                                "\nsize=1\nsource=1.2.3.4:1\nindex=1\nend\n")
                  .empty())
      << "a name longer than any result's";
}

}  // namespace
}  // namespace qv::http
