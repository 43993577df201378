// The shared files' hashes: the cache file's format, and the scanner reading
// each file once, keeping hashes across rescans and restarts.
#include "library/hash_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "library/scanner.h"
#include "library/urn.h"
#include "platform/base32.h"
#include "support/sandbox.h"
#include "support/wait_for.h"

namespace qv::library {
namespace {

using test::Sandbox;

const platform::Sha1Digest kAbc = platform::sha1Of("abc");
const std::string kAbcBase32 = "VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5";

TEST(HashCacheTest, RoundTripsEveryEntryButPathsWithLineBreaks) {
  HashCache cache;
  cache.store("/music/a b.mp3", {123, 1700000000123456789, kAbc});
  cache.store("/music/neg.mp3", {0, -5, kAbc});
  cache.store("/music/two\nlines.mp3", {1, 1, kAbc});
  HashCache back;
  back.parse(cache.serialize());
  EXPECT_EQ(back.size(), 2u);
  EXPECT_EQ(back.find("/music/a b.mp3", 123, 1700000000123456789), kAbc);
  EXPECT_EQ(back.find("/music/neg.mp3", 0, -5), kAbc);
  // A different size or time is a different file.
  EXPECT_FALSE(back.find("/music/a b.mp3", 124, 1700000000123456789));
  EXPECT_FALSE(back.find("/music/a b.mp3", 123, 1700000000123456788));
}

TEST(HashCacheTest, DamagedTextsKeepOnlyTheLinesThatReadWhole) {
  const std::string good = "5 7 " + kAbcBase32 + " /a\n";
  const struct {
    std::string text;
    std::size_t entries;
  } cases[] = {
      {"QVHASH1\n" + good, 1},
      {good, 0},                                           // no first line: not a cache file
      {"QVHASH2\n" + good, 0},                             // another format
      {"QVHASH1\n" + good.substr(0, good.size() - 1), 0},  // cut short inside the line
      {"QVHASH1\n" + good + "5 7 " + kAbcBase32.substr(0, 20), 1},
      {"QVHASH1\nx 7 " + kAbcBase32 + " /b\n" + good, 1},             // bad size
      {"QVHASH1\n5 7x " + kAbcBase32 + " /b\n" + good, 1},            // bad time
      {"QVHASH1\n5 7 " + kAbcBase32.substr(1) + " /b\n" + good, 1},   // digest too short
      {"QVHASH1\n5 7 " + kAbcBase32.substr(1) + "1 /b\n" + good, 1},  // bad character
      {"QVHASH1\n5 7 " + kAbcBase32 + " \n" + good, 1},               // no path
      {"QVHASH1\n99999999999999999999999 7 " + kAbcBase32 + " /b\n" + good, 1},
      {"QVHASH1\n5 7 " + kAbcBase32 + " /b" + std::string(1, '\0') + "c\n" + good, 1},
      {std::string("QVHASH1\n\0\0\0\n", 12) + good, 1},
      {"", 0},
  };
  for (const auto& c : cases) {
    HashCache cache;
    cache.parse(c.text);
    EXPECT_EQ(cache.size(), c.entries) << c.text;
    if (c.entries == 1) {
      EXPECT_EQ(cache.find("/a", 5, 7), kAbc) << c.text;
    }
  }
}

// A scanner sharing the sandbox's ".dat" files with its cache in `cacheFile`.
struct ScannerRun {
  explicit ScannerRun(platform::EventLoop& loop, ScanFunction scan = scanAll)
      : scanner(
            loop, nullptr, [this](FileTablePtr t) { tables.push_back(std::move(t)); },
            std::move(scan)) {}

  FileTablePtr scan(platform::EventLoop& loop, const Sandbox& box, const std::string& cacheFile) {
    const std::size_t before = tables.size();
    scanner.requestScan({box.path(), "dat", cacheFile});
    if (!test::waitFor(loop, [&] { return tables.size() == before + 1; })) return nullptr;
    return tables.back();
  }

  std::vector<FileTablePtr> tables;
  Scanner scanner;
};

const SharedFile* fileNamed(const FileTable& table, const std::string& name) {
  for (std::uint32_t k = 1; k <= table.fileCount(); ++k) {
    if (table.entry(k)->fileName == name) return table.entry(k);
  }
  return nullptr;
}

TEST(ScannerHashTest, UnchangedFilesAreReadOnceAcrossRescansAndRestarts) {
  platform::EventLoop loop;
  Sandbox box;
  box.write("a.dat", "abc");
  box.write("b.dat", "hello world\n");
  box.write("c.dat", "abc");  // the same content as a.dat
  const std::string cacheFile = box.file("hashes.cache");

  FileTablePtr first;
  {
    ScannerRun run(loop);
    first = run.scan(loop, box, cacheFile);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->filesHashed(), 3u);
    const SharedFile* b = fileNamed(*first, "b.dat");
    ASSERT_TRUE(b && b->hasSha1);
    EXPECT_EQ(sha1Urn(b->sha1), "urn:sha1:EJMWGY5T3ZALA34YD64F3ARRF2GA5VIR");
    const std::vector<std::uint32_t> same = first->findBySha1(kAbc);
    ASSERT_EQ(same.size(), 2u);
    EXPECT_EQ(first->entry(same[0])->sha1, kAbc);
    EXPECT_LT(same[0], same[1]);
    EXPECT_TRUE(first->findBySha1(platform::sha1Of("nothing")).empty());

    const FileTablePtr again = run.scan(loop, box, cacheFile);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->filesHashed(), 0u);
    EXPECT_EQ(again->findBySha1(kAbc).size(), 2u);

    // A changed size is a changed file; a new file is read too.
    box.write("b.dat", "hello world, longer\n");
    box.write("d.dat", "new");
    const FileTablePtr changed = run.scan(loop, box, cacheFile);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->filesHashed(), 2u);
    EXPECT_EQ(fileNamed(*changed, "b.dat")->sha1, platform::sha1Of("hello world, longer\n"));
  }
  // A new scanner (the next start of the program) finds them in the file.
  ScannerRun restarted(loop);
  const FileTablePtr later = restarted.scan(loop, box, cacheFile);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->filesHashed(), 0u);
  EXPECT_EQ(fileNamed(*later, "d.dat")->sha1, platform::sha1Of("new"));
}

// Files the cache does not know are shared from the end of the walk on,
// without hashes, while they are read; a scan that reads nothing publishes
// only its finished table.
TEST(ScannerHashTest, FilesMissingFromTheCacheAreSharedBeforeTheyAreRead) {
  platform::EventLoop loop;
  Sandbox box;
  box.write("a.dat", "abc");
  box.write("b.dat", "xyz");
  ScannerRun run(loop);
  std::vector<FileTablePtr> unhashed;
  std::vector<std::size_t> finishedBefore;  // finished tables when each unhashed one came
  run.scanner.setOnUnhashed([&](FileTablePtr t) {
    unhashed.push_back(std::move(t));
    finishedBefore.push_back(run.tables.size());
  });

  const FileTablePtr first = run.scan(loop, box, "");
  ASSERT_TRUE(first);
  ASSERT_EQ(unhashed.size(), 1u);
  EXPECT_EQ(finishedBefore[0], 0u);
  EXPECT_EQ(unhashed[0]->fileCount(), 2u);
  EXPECT_FALSE(fileNamed(*unhashed[0], "a.dat")->hasSha1);
  EXPECT_EQ(unhashed[0]->findMatches("a.dat").size(), 1u) << "indexed";
  EXPECT_TRUE(fileNamed(*first, "a.dat")->hasSha1);

  box.write("c.dat", "new");
  const FileTablePtr second = run.scan(loop, box, "");
  ASSERT_TRUE(second);
  ASSERT_EQ(unhashed.size(), 2u);
  EXPECT_EQ(finishedBefore[1], 1u);
  EXPECT_TRUE(fileNamed(*unhashed[1], "a.dat")->hasSha1) << "known hashes come at once";
  EXPECT_FALSE(fileNamed(*unhashed[1], "c.dat")->hasSha1);
  EXPECT_EQ(second->filesHashed(), 1u);

  ASSERT_TRUE(run.scan(loop, box, ""));
  EXPECT_EQ(unhashed.size(), 2u);
}

TEST(ScannerHashTest, AGarbledCacheFileIsIgnoredAndRewritten) {
  platform::EventLoop loop;
  Sandbox box;
  box.write("a.dat", "abc");
  box.write("hashes.cache", std::string("QVHASH1\n\xff\x00garbage 1 2", 20));
  ScannerRun run(loop);
  const FileTablePtr table = run.scan(loop, box, box.file("hashes.cache"));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->filesHashed(), 1u);
  EXPECT_EQ(fileNamed(*table, "a.dat")->sha1, kAbc);
  HashCache written;
  written.load(box.file("hashes.cache"));
  EXPECT_EQ(written.size(), 1u);
}

TEST(ScannerHashTest, AFileThatCannotBeReadIsListedWithoutAHash) {
  platform::EventLoop loop;
  Sandbox box;
  box.write("a.dat", "abc");
  box.write("gone.dat", "xyz");
  // The file goes between the walk and its hashing.
  ScannerRun run(
      loop, [&](const ScanRequest& request, FileTable& table, const std::function<bool()>& stop,
                const std::function<void()>& progress) {
        scanAll(request, table, stop, progress);
        ::unlink(box.file("gone.dat").c_str());
      });
  const FileTablePtr table = run.scan(loop, box, "");
  ASSERT_TRUE(table);
  ASSERT_EQ(table->fileCount(), 2u);
  const SharedFile* gone = fileNamed(*table, "gone.dat");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->hasSha1);
  EXPECT_TRUE(fileNamed(*table, "a.dat")->hasSha1);
  EXPECT_FALSE(box.exists("hashes.cache"));  // no cache file asked for
}

}  // namespace
}  // namespace qv::library
