#include "library/scanner.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "library/extension_rule.h"
#include "library/hash_cache.h"
#include "library/library.h"
#include "pages/config_page.h"
#include "support/sandbox.h"
#include "support/wait_for.h"

namespace qv::library {
namespace {

using test::Sandbox;

struct Found {
  std::string directory;
  std::string fileName;
  std::uint32_t size;
  bool operator==(const Found&) const = default;
};

std::vector<Found> contents(const FileTable& table) {
  std::vector<Found> out;
  for (std::uint32_t k = 1; k <= table.fileCount(); ++k) {
    const SharedFile* f = table.entry(k);
    out.push_back({f->folder(), f->fileName, f->fileSize});
  }
  return out;
}

void makeFolder(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }
void makeLink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// The expected walk, depth-first in the order the system lists each folder.
void expectedWalk(const std::string& dir, const std::string& extensions, std::vector<Found>& out) {
  for (const std::string& name : test::folderEntries(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      expectedWalk(path, extensions, out);
    } else if (S_ISREG(st.st_mode) && ExtensionRule(extensions).matches(name)) {
      out.push_back({dir, name, static_cast<std::uint32_t>(st.st_size)});
    }
  }
}

TEST(ScanDirectoryTest, WalksDepthFirstInListingOrder) {
  Sandbox box;
  for (const char* d : {"a", "a/deep", "a/deep/er", "b", "empty"}) makeFolder(box.file(d));
  const char* files[] = {"top.mp3",
                         "skip.txt",
                         "a/one.MP3",
                         "a/two.wav",
                         "a/deep/three.mp3",
                         "a/deep/er/four.zip",
                         "a/deep/er/mp3 mix.mp3",
                         "b/five.mp3",
                         "b/six.mp3.txt"};
  for (const char* f : files) box.write(f, std::string(std::string(f).size(), 'x'));

  FileTable table;
  std::vector<std::uint32_t> countsSeen;
  scanDirectory(
      box.path(), "mp3;wav;zip", table, [] { return false; },
      [&] { countsSeen.push_back(table.fileCount()); });

  std::vector<Found> expected;
  expectedWalk(box.path(), "mp3;wav;zip", expected);
  ASSERT_EQ(expected.size(), 6u);
  EXPECT_EQ(contents(table), expected);
  ASSERT_EQ(countsSeen.size(), 6u);
  for (std::size_t i = 0; i < countsSeen.size(); ++i) EXPECT_EQ(countsSeen[i], i + 1);
}

TEST(ScanDirectoryTest, DirectoryIsRecordedAsWritten) {
  Sandbox box;
  makeFolder(box.file("sub"));
  box.write("here.mp3", "12345");
  box.write("sub/there.mp3", "1");
  FileTable table;
  scanDirectory(box.path() + "/", "mp3", table, nullptr, nullptr);
  std::vector<Found> found = contents(table);
  std::sort(found.begin(), found.end(),
            [](const Found& x, const Found& y) { return x.fileName < y.fileName; });
  EXPECT_EQ(found, (std::vector<Found>{{box.path() + "/", "here.mp3", 5},
                                       {box.path() + "//sub", "there.mp3", 1}}));
}

TEST(ScanDirectoryTest, LinksAreFollowedButNoFolderIsWalkedTwice) {
  Sandbox box;
  makeFolder(box.file("music"));
  makeFolder(box.file("music/x"));
  makeFolder(box.file("music/y"));
  box.write("music/x/a.mp3", "aa");
  box.write("music/y/b.mp3", "bbb");
  box.write("elsewhere.mp3", "cccc");
  makeFolder(box.file("outside"));
  box.write("outside/c.mp3", "");
  makeLink("../outside", box.file("music/ext"));             // a folder elsewhere
  makeLink("..", box.file("music/x/up"));                    // back to the parent
  makeLink("../x", box.file("music/y/tox"));                 // y -> x ...
  makeLink("../y", box.file("music/x/toy"));                 // ... and x -> y: a cycle
  makeLink("../elsewhere.mp3", box.file("music/link.mp3"));  // a link to a file
  makeLink("missing.mp3", box.file("music/dangling.mp3"));
  makeLink("/dev/null", box.file("music/device.mp3"));

  FileTable table;
  scanDirectory(box.file("music"), "mp3", table, nullptr, nullptr);
  std::vector<std::string> names;
  for (const Found& f : contents(table)) names.push_back(f.fileName);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.mp3", "b.mp3", "c.mp3", "link.mp3"}));
  for (const Found& f : contents(table)) {
    if (f.fileName == "link.mp3") {
      EXPECT_EQ(f.size, 4u);  // the target's size
    }
    if (f.fileName == "c.mp3") {
      EXPECT_EQ(f.directory, box.file("music/ext"));
    }
  }
}

TEST(ScanDirectoryTest, OnlyRegularFilesAreShared) {
  Sandbox box;
  ASSERT_EQ(::mkfifo(box.file("pipe.mp3").c_str(), 0644), 0);
  makeFolder(box.file("folder.mp3"));
  box.write("folder.mp3/inner.mp3", "");
  FileTable table;
  scanDirectory(box.path(), "mp3", table, nullptr, nullptr);
  ASSERT_EQ(table.fileCount(), 1u);
  EXPECT_EQ(table.entry(1)->fileName, "inner.mp3");
  EXPECT_EQ(table.entry(1)->folder(), box.path() + "/folder.mp3");
}

// A file of 4 GiB or more cannot be described in the 32-bit sizes of hits
// and heads, so its download is refused: the scan leaves it out, and the
// status page and query hits, which list the table, never offer it.
TEST(ScanDirectoryTest, FilesOf4GiBOrMoreAreLeftOut) {
  Sandbox box;
  const struct {
    const char* name;
    std::uintmax_t size;
  } files[] = {{"largest.mp3", 0xFFFFFFFFu},
               {"four.mp3", 0x100000000u},
               {"five.mp3", 0x140000000u},
               {"small.mp3", 10}};
  for (const auto& f : files) {
    box.write(f.name, "");
    std::filesystem::resize_file(box.file(f.name), f.size);  // sparse: no disk space
  }
  FileTable table;
  scanDirectory(box.path(), "mp3", table, nullptr, nullptr);
  std::vector<std::pair<std::string, std::uint32_t>> listed;
  for (std::uint32_t k = 1; k <= table.fileCount(); ++k) {
    listed.emplace_back(table.entry(k)->fileName, table.entry(k)->fileSize);
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::uint32_t>>{
                        {"largest.mp3", 0xFFFFFFFFu}, {"small.mp3", 10}}));
  EXPECT_EQ(table.kilobytesShared(), 0xFFFFFFFFu / 1024);
}

TEST(ScanDirectoryTest, StopEndsTheWalkEarly) {
  Sandbox box;
  for (int i = 0; i < 50; ++i) box.write("f" + std::to_string(i) + ".mp3", "");
  FileTable table;
  int stored = 0;
  scanDirectory(
      box.path(), "mp3", table, [&] { return stored >= 3; }, [&] { ++stored; });
  EXPECT_EQ(table.fileCount(), 3u);
}

TEST(ScanAllTest, ItemsInOrderEmptyOnesSkippedMissingOnesAddNothing) {
  Sandbox box;
  makeFolder(box.file("a"));
  makeFolder(box.file("b"));
  box.write("a/1.mp3", "");
  box.write("b/2.mp3", "");
  FileTable table;
  const ScanRequest request{box.file("b") + ";;" + box.file("missing") + ";" + box.file("a") + ";",
                            "mp3"};
  scanAll(request, table, nullptr, nullptr);
  EXPECT_EQ(contents(table),
            (std::vector<Found>{{box.file("b"), "2.mp3", 0}, {box.file("a"), "1.mp3", 0}}));

  FileTable none;
  scanAll(ScanRequest{"", "mp3"}, none, nullptr, nullptr);
  scanAll(ScanRequest{box.path(), ""}, none, nullptr, nullptr);
  EXPECT_EQ(none.fileCount(), 0u);
}

// --- the scanner thread -----------------------------------------------------

// A scan that stores `files` names and then, when `hold` is set, waits until
// the test releases it (or stop is asked for). Records each request it ran.
struct ScriptedScan {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  bool inScan = false;
  bool sawStop = false;
  std::vector<ScanRequest> ran;
  std::uint32_t files = 3;

  ScanFunction function() {
    return [this](const ScanRequest& request, FileTable& table, const std::function<bool()>& stop,
                  const std::function<void()>& progress) {
      std::unique_lock<std::mutex> lock(mutex);
      ran.push_back(request);
      for (std::uint32_t i = 0; i < files; ++i) {
        table.add(request.directories, request.extensions + std::to_string(i), 1);
        progress();
      }
      inScan = true;
      changed.notify_all();
      while (hold && !stop()) changed.wait_for(lock, std::chrono::milliseconds(1));
      sawStop = stop();
      inScan = false;
    };
  }
  void waitInScan() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return inScan; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
  }
};

TEST(ScannerTest, RequestsDuringAScanGiveExactlyOneMoreWithTheLatestValues) {
  platform::EventLoop loop;
  ScriptedScan script;
  script.hold = true;
  std::vector<FileTablePtr> finished;
  std::vector<std::uint32_t> progress;
  Scanner scanner(
      loop, [&](std::uint32_t count) { progress.push_back(count); },
      [&](FileTablePtr table) { finished.push_back(std::move(table)); }, script.function());
  EXPECT_FALSE(scanner.scanning());

  scanner.requestScan({"first", "e"});
  EXPECT_TRUE(scanner.scanning());
  script.waitInScan();
  scanner.requestScan({"second", "e"});
  scanner.requestScan({"third", "e"});
  script.release();

  ASSERT_TRUE(test::waitFor(loop, [&] { return !scanner.scanning(); }));
  test::runFor(loop, 50);  // no further scan follows
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0]->entry(1)->folder(), "first");
  EXPECT_EQ(finished[1]->entry(1)->folder(), "third");
  EXPECT_EQ(finished[1]->fileCount(), 3u);
  EXPECT_EQ(finished[1]->findMatches("e2"), std::vector<std::uint32_t>{3});  // indexed
  std::lock_guard<std::mutex> lock(script.mutex);
  ASSERT_EQ(script.ran.size(), 2u);
  ASSERT_FALSE(progress.empty());
  for (std::uint32_t count : progress) {
    EXPECT_GE(count, 1u);
    EXPECT_LE(count, 3u);
  }
}

TEST(ScannerTest, ProgressCoalescesToTheLatestCountBeforeTheTable) {
  platform::EventLoop loop;
  ScriptedScan script;
  script.files = 2000;
  std::vector<std::uint32_t> progress;
  std::vector<std::uint32_t> finishedAfter;  // progress calls seen when each table came
  Scanner scanner(
      loop, [&](std::uint32_t count) { progress.push_back(count); },
      [&](FileTablePtr table) {
        EXPECT_EQ(table->fileCount(), 2000u);
        finishedAfter.push_back(static_cast<std::uint32_t>(progress.size()));
      },
      script.function());
  scanner.requestScan({"d", "e"});
  ASSERT_TRUE(test::waitFor(loop, [&] { return finishedAfter.size() == 1; }));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 2000u);
  EXPECT_EQ(finishedAfter[0], progress.size());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST(ScannerTest, StopEndsAScanInProgressAndNothingIsDeliveredAfter) {
  platform::EventLoop loop;
  ScriptedScan script;
  script.hold = true;
  int calls = 0;
  Scanner scanner(
      loop, [&](std::uint32_t) { ++calls; }, [&](FileTablePtr) { ++calls; }, script.function());
  scanner.requestScan({"d", "e"});
  script.waitInScan();
  scanner.stop();  // returns only once the held scan has seen the stop
  {
    std::lock_guard<std::mutex> lock(script.mutex);
    EXPECT_TRUE(script.sawStop);
  }
  scanner.requestScan({"again", "e"});
  test::runFor(loop, 30);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(scanner.scanning());
}

TEST(ScannerTest, ScansTheRealFoldersAndAStartedRescanReplacesTheTable) {
  platform::EventLoop loop;
  Sandbox box;
  for (int i = 0; i < 5; ++i) box.write("s" + std::to_string(i) + ".mp3", "");
  std::vector<FileTablePtr> finished;
  {
    Scanner scanner(loop, nullptr, [&](FileTablePtr t) { finished.push_back(std::move(t)); });
    scanner.requestScan({box.path(), "mp3"});
    ASSERT_TRUE(test::waitFor(loop, [&] { return finished.size() == 1; }));
    std::filesystem::remove(box.file("s0.mp3"));
    std::filesystem::remove(box.file("s1.mp3"));
    scanner.requestScan({box.path(), "mp3"});
    ASSERT_TRUE(test::waitFor(loop, [&] { return finished.size() == 2; }));
  }
  EXPECT_EQ(finished[0]->fileCount(), 5u);
  EXPECT_EQ(finished[1]->fileCount(), 3u);
  EXPECT_EQ(finished[1]->entry(4), nullptr);
  EXPECT_NE(finished[0]->entry(5), nullptr);  // the old table is untouched for its readers
}

// While it lives, this process can open no new descriptor (EMFILE), as a
// servent with every descriptor taken by connections.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit none = saved_;
    none.rlim_cur = 0;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  }
  ~NoDescriptorsLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
  NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

 private:
  rlimit saved_{};
};

// A folder that cannot be walked for lack of descriptors makes a failed scan;
// one that is missing, or not a folder, is only absent from the library.
TEST(ScanDirectoryTest, AFolderThatCannotBeOpenedForAPassingReasonFailsTheScan) {
  Sandbox box;
  makeFolder(box.file("sub"));
  box.write("top.mp3", "");
  box.write("sub/inner.mp3", "");
  {
    FileTable table;
    scanDirectory(box.path(), "mp3", table, nullptr, nullptr);
    scanDirectory(box.file("missing"), "mp3", table, nullptr, nullptr);
    scanDirectory(box.file("top.mp3"), "mp3", table, nullptr, nullptr);
    EXPECT_EQ(table.fileCount(), 2u);
    EXPECT_EQ(table.failure(), "");
  }
  FileTable table;
  {
    NoDescriptorsLeft exhausted;
    scanDirectory(box.path(), "mp3", table, nullptr, nullptr);
  }
  EXPECT_EQ(table.fileCount(), 0u);
  EXPECT_EQ(table.failure(), std::strerror(EMFILE));
}

// A rescan that fails keeps the library it would have replaced, and says so
// in the status text; the next rescan that succeeds publishes as usual.
TEST(LibraryTest, AFailedRescanKeepsTheLibraryAndShowsTheFailure) {
  platform::EventLoop loop;
  Sandbox box;
  box.write("a.mp3", "");
  box.write("b.mp3", "");
  Library library(loop);
  // The count as the Config page shows it.
  std::string status;
  library.setOnScanCount([&](const ScanCount& count) { status = pages::filesScannedText(count); });
  library.start({box.path(), "mp3"});
  ASSERT_TRUE(test::waitFor(loop, [&] { return library.fileCount() == 2 && !library.scanning(); }));
  const FileTablePtr before = library.fileTable();

  {
    NoDescriptorsLeft exhausted;
    library.requestScan({box.path(), "mp3"});
    ASSERT_TRUE(test::waitFor(loop, [&] { return status.find("failed") != std::string::npos; }));
  }
  EXPECT_EQ(status, "Files Scanned: 2 (scan failed: " + std::string(std::strerror(EMFILE)) + ")");
  EXPECT_EQ(library.fileTable(), before);

  box.write("c.mp3", "");
  library.requestScan({box.path(), "mp3"});
  ASSERT_TRUE(test::waitFor(loop, [&] { return library.fileCount() == 3; }));
  EXPECT_EQ(status, "Files Scanned: 3");
}

TEST(ScannerTest, DestroyedWhileAScanRuns) {
  platform::EventLoop loop;
  ScriptedScan script;
  script.hold = true;
  bool delivered = false;
  {
    Scanner scanner(
        loop, nullptr, [&](FileTablePtr) { delivered = true; }, script.function());
    scanner.requestScan({"d", "e"});
    script.waitInScan();
  }
  test::runFor(loop, 20);
  EXPECT_FALSE(delivered);
}

// Whoever needs to know of a new library is told once per table that
// becomes it, on the loop thread, when fileTable() already returns it: the
// table of the walk (files not yet hashed), then the hashed one; nothing for
// a failed scan or for stop().
TEST(LibraryTest, EachPublishedTableIsAnnouncedOnceOnTheLoopThread) {
  platform::EventLoop loop;
  Sandbox box;
  box.write("a.mp3", "a");
  box.write("b.mp3", "b");
  Library library(loop);
  struct Call {
    FileTablePtr table;
    bool current;  // fileTable() returned it during the call
    bool onLoopThread;
  };
  std::vector<Call> calls;
  const std::thread::id loopThread = std::this_thread::get_id();
  library.setOnPublished([&](const FileTablePtr& table) {
    const bool onLoopThread = std::this_thread::get_id() == loopThread;
    calls.push_back({table, library.fileTable() == table, onLoopThread});
  });
  const auto hashed = [](const FileTablePtr& table) {
    for (std::uint32_t k = 1; k <= table->fileCount(); ++k) {
      if (!table->entry(k)->hasSha1) return false;
    }
    return true;
  };

  library.start({box.path(), "mp3"});
  ASSERT_TRUE(test::waitFor(loop, [&] { return !library.scanning(); }));
  test::runFor(loop, 20);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].table, calls[1].table);
  EXPECT_EQ(calls[0].table->fileCount(), 2u);
  EXPECT_FALSE(calls[0].table->entry(1)->hasSha1) << "shared before its files were read";
  EXPECT_TRUE(hashed(calls[1].table));
  EXPECT_EQ(calls[1].table, library.fileTable());
  for (const Call& call : calls) {
    EXPECT_TRUE(call.current);
    EXPECT_TRUE(call.onLoopThread);
  }

  // Nothing left to read: one table.
  library.requestScan({box.path(), "mp3"});
  ASSERT_TRUE(test::waitFor(loop, [&] { return !library.scanning(); }));
  test::runFor(loop, 20);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(hashed(calls[2].table));
  EXPECT_TRUE(calls[2].current);

  {
    NoDescriptorsLeft exhausted;
    library.requestScan({box.path(), "mp3"});
    ASSERT_TRUE(test::waitFor(loop, [&] { return !library.scanning(); }));
  }
  test::runFor(loop, 20);
  EXPECT_EQ(calls.size(), 3u) << "a failed scan publishes nothing";
  library.stop();
  EXPECT_EQ(calls.size(), 3u);
}

// A table the loop thread lets go of is freed on the scanner thread, never
// on the loop thread; after stop() where it is let go.
TEST(ScannerTest, TablesLeftToTheScannerAreFreedOnItsThread) {
  platform::EventLoop loop;
  Scanner scanner(loop, nullptr, nullptr);
  std::atomic<bool> freed{false};
  std::thread::id freedOn;
  const auto tracked = [&] {
    return FileTablePtr(new FileTable, [&](const FileTable* table) {
      freedOn = std::this_thread::get_id();
      delete table;
      freed = true;
    });
  };
  scanner.release(tracked());
  ASSERT_TRUE(test::waitFor(loop, [&] { return freed.load(); }));
  EXPECT_NE(freedOn, std::this_thread::get_id());

  scanner.stop();
  freed = false;
  scanner.release(tracked());
  EXPECT_TRUE(freed.load());
  EXPECT_EQ(freedOn, std::this_thread::get_id());
}

// A rescan finds what changed even where a table's index is taken over from
// the last one: a renamed file is found by its new name only, a file of the
// same name and another size is read again.
TEST(ScannerTest, ARescanAnswersFromTheFilesItFound) {
  platform::EventLoop loop;
  Sandbox box;
  for (const char* name : {"one old name.mp3", "two.mp3", "three.mp3"}) box.write(name, name);
  std::vector<FileTablePtr> finished;
  Scanner scanner(loop, nullptr, [&](FileTablePtr t) { finished.push_back(std::move(t)); });
  const auto scan = [&] {
    const std::size_t before = finished.size();
    scanner.requestScan({box.path(), "mp3"});
    return test::waitFor(loop, [&] { return finished.size() == before + 1; }) ? finished.back()
                                                                            : nullptr;
  };
  const FileTablePtr first = scan();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->findMatches("old").size(), 1u);

  const FileTablePtr same = scan();
  ASSERT_TRUE(same);
  EXPECT_EQ(same->filesHashed(), 0u);
  EXPECT_EQ(same->keywordSlots(), first->keywordSlots());

  std::filesystem::rename(box.file("one old name.mp3"), box.file("one new name.mp3"));
  box.write("two.mp3", "two, longer");
  const FileTablePtr renamed = scan();
  ASSERT_TRUE(renamed);
  ASSERT_EQ(renamed->fileCount(), 3u);
  EXPECT_TRUE(renamed->findMatches("old").empty());
  const std::vector<std::uint32_t> found = renamed->findMatches("new");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(renamed->entry(found[0])->fileName, "one new name.mp3");
  EXPECT_NE(renamed->keywordSlots(), first->keywordSlots());
  EXPECT_EQ(renamed->filesHashed(), 2u);  // the renamed file and the longer one
  const std::vector<std::uint32_t> two = renamed->findMatches("two");
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(renamed->entry(two[0])->sha1, platform::sha1Of("two, longer"));
}

// The hash cache file is written after a scan that changed what it holds,
// and left alone after one that did not. (A line it cannot read, added by
// hand, shows whether it was written again.)
TEST(ScannerTest, TheHashCacheFileIsWrittenOnlyWhenItChanges) {
  platform::EventLoop loop;
  Sandbox box;
  for (const char* name : {"a.mp3", "b.mp3", "c.mp3"}) box.write(name, name);
  const std::string cacheFile = box.file("hashes.cache");
  std::vector<FileTablePtr> finished;
  Scanner scanner(loop, nullptr, [&](FileTablePtr t) { finished.push_back(std::move(t)); });
  const auto scan = [&] {
    const std::size_t before = finished.size();
    scanner.requestScan({box.path(), "mp3", cacheFile});
    return test::waitFor(loop, [&] { return finished.size() == before + 1; });
  };
  const auto mark = [&] { box.write("hashes.cache", box.read("hashes.cache") + "unreadable\n"); };
  const auto marked = [&] {
    return box.read("hashes.cache").find("unreadable") != std::string::npos;
  };
  const auto entries = [&] {
    HashCache cache;
    cache.load(cacheFile);
    return cache.size();
  };

  ASSERT_TRUE(scan());
  EXPECT_EQ(entries(), 3u);
  mark();
  ASSERT_TRUE(scan());
  EXPECT_EQ(finished.back()->filesHashed(), 0u);
  EXPECT_TRUE(marked()) << "nothing changed: not written";

  box.write("b.mp3", "b, changed");
  ASSERT_TRUE(scan());
  EXPECT_EQ(finished.back()->filesHashed(), 1u);
  EXPECT_FALSE(marked()) << "a file read again: written";
  EXPECT_EQ(entries(), 3u);

  mark();
  std::filesystem::remove(box.file("c.mp3"));
  ASSERT_TRUE(scan());
  EXPECT_EQ(finished.back()->filesHashed(), 0u);
  EXPECT_FALSE(marked()) << "a file gone: written";
  EXPECT_EQ(entries(), 2u);

  // The next start writes the file once whatever it finds.
  mark();
  Scanner restarted(loop, nullptr, [&](FileTablePtr t) { finished.push_back(std::move(t)); });
  const std::size_t before = finished.size();
  restarted.requestScan({box.path(), "mp3", cacheFile});
  ASSERT_TRUE(test::waitFor(loop, [&] { return finished.size() == before + 1; }));
  EXPECT_EQ(finished.back()->filesHashed(), 0u);
  EXPECT_FALSE(marked());
}

}  // namespace
}  // namespace qv::library
