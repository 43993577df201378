// The Uploads and Downloads pages' rows as rendered from the engine's
// records: the Status texts of every state, the sources a download row's
// tooltip tells of, and which rows Clear Completed removes, decided by the
// transfer's last state.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "dialog/dialogs.h"
#include "dialog/ids.h"
#include "pages/downloads_page.h"
#include "pages/uploads_page.h"
#include "platform/event_loop.h"
#include "platform/inet.h"
#include "support/wait_for.h"

namespace qv::pages {
namespace {

using http::DownloadState;
using http::DownloadStatus;
using http::UploadState;
using http::UploadStatus;

// Each row's data value in display order, which holds the key the row was launched or started
// under.
std::vector<std::int64_t> keys(const dialog::Control& list) {
  std::vector<std::int64_t> out;
  for (const dialog::ListRow& row : list.rows()) out.push_back(row.data);
  return out;
}

TEST(TransferRowsTest, EachStateShowsItsStatusText) {
  const struct {
    DownloadState state;
    const char* text;
  } downloads[] = {
      {{DownloadStatus::Connecting}, "Connecting"},
      {{DownloadStatus::Requesting}, "GETting file..."},
      {{DownloadStatus::Receiving, 12.5, 0.0}, "12.5% (0.0k/s)"},
      {{DownloadStatus::Receiving, 100.0, 4.0}, "100.0% (4.0k/s)"},
      {{DownloadStatus::Verifying}, "Verifying"},
      {{DownloadStatus::Complete}, "Complete"},
      {{DownloadStatus::Error}, "Error"},
      {{DownloadStatus::NotFound}, "Not Found"},
      {{DownloadStatus::HashMismatch}, "Error: hash mismatch"},
  };
  // Receiving shows the percent to one decimal and the speed in k/s.
  for (const auto& c : downloads) EXPECT_EQ(downloadStatusText(c.state), c.text);

  const struct {
    UploadState state;
    const char* text;
  } uploads[] = {
      {{"a", 0, UploadStatus::Connecting}, "Connecting"},
      {{"a", 0, UploadStatus::Sending, 20.0, 0.0}, "20.00% (0.0k/s)"},
      {{"a", 0, UploadStatus::Sending, 33.333, 3.5}, "33.33% (3.5k/s)"},
      {{"a", 0, UploadStatus::Complete}, "Complete"},
      {{"a", 0, UploadStatus::Error}, "Error"},
  };
  // Sending shows the percent to two decimals, for example 33.333 becomes "33.33%".
  for (const auto& c : uploads) EXPECT_EQ(uploadStatusText(c.state), c.text);
}

// A download row's tooltip follows the sources of the download's latest
// state, beside a second download whose row keeps its own; the cells show
// the same texts as without it.
TEST(TransferRowsTest, ADownloadRowsTooltipTellsOfItsSources) {
  dialog::Dialogs dialogs;
  dialog::Control& list = *dialogs.downloads.findByName(dialog::ids::downloads::kDownloadList);
  dialog::Control& queue = *dialogs.downloads.findByName(dialog::ids::downloads::kQueueList);
  // DownloadRows writes to two controls: the downloads list and the queue list.
  DownloadRows rows(list, queue);
  gnutella::SearchResult result;
  result.fileName = "song.mp3";
  result.fileSize = 4321;
  constexpr std::int64_t kOther = 8;
  // Its state fields in order are status, percent, speed, sources in use and sources known, which
  // gives the "3 in use of 9 known" tooltip checked below.
  rows.downloadLaunched(kOther, result, {DownloadStatus::Receiving, 50.0, 1.0, 3, 9});

  constexpr std::int64_t kKey = 7;
  // Builds a state in which only the status and the two source counts are set.
  const auto state = [](DownloadStatus status, std::uint32_t inUse, std::uint32_t known) {
    DownloadState s{status};
    s.sourcesInUse = inUse;
    s.sourcesKnown = known;
    return s;
  };
  // Running states show "in use of known", ended ones (Error, Complete, NotFound) show only the
  // known count, and a state with no source known shows nothing. "forgotten" drops the 12 known
  // earlier, because the tooltip follows only the latest state.
  const struct {
    const char* name;
    bool launched;
    DownloadState state;
    const char* tooltip;
  } steps[] = {
      {"launched, no source known", true, state(DownloadStatus::Connecting, 0, 0), ""},
      {"connecting", false, state(DownloadStatus::Connecting, 1, 1),
       "Sources: 1 in use of 1 known"},
      {"more found", false, state(DownloadStatus::Requesting, 2, 5),
       "Sources: 2 in use of 5 known"},
      {"receiving", false, state(DownloadStatus::Receiving, 2, 5), "Sources: 2 in use of 5 known"},
      {"none in use", false, state(DownloadStatus::Verifying, 0, 5),
       "Sources: 0 in use of 5 known"},
      {"ended", false, state(DownloadStatus::Error, 1, 5), "Sources: 5 known"},
      {"complete", false, state(DownloadStatus::Complete, 0, 12), "Sources: 12 known"},
      {"launched again", true, state(DownloadStatus::Connecting, 1, 12),
       "Sources: 1 in use of 12 known"},
      {"forgotten", false, state(DownloadStatus::Connecting, 0, 0), ""},
      {"not found", false, state(DownloadStatus::NotFound, 0, 3), "Sources: 3 known"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.launched) {
      rows.downloadLaunched(kKey, result, step.state);
    } else {
      rows.downloadChanged(kKey, step.state);
    }
    EXPECT_EQ(downloadSourcesText(step.state), step.tooltip);
    const int row = list.findRow(kKey);
    ASSERT_GE(row, 0);
    EXPECT_EQ(list.rowTooltip(row), step.tooltip);
    // The cells are the name, the size as a decimal string and the status text; the tooltip adds
    // no cell.
    EXPECT_EQ(list.rows()[static_cast<std::size_t>(row)].texts,
              (std::vector<std::string>{"song.mp3", "4321", downloadStatusText(step.state)}));
  }
  // Launching kKey again reused its row and did not add one.
  EXPECT_EQ(list.rowCount(), 2);
  EXPECT_EQ(list.rowTooltip(list.findRow(kOther)), "Sources: 3 in use of 9 known");

  // A download without a row gets no tooltip anywhere.
  rows.clearCompleted({});
  ASSERT_EQ(keys(list), std::vector<std::int64_t>{kOther});
  // A change for a key without a row makes no row and leaves the other row's tooltip as it was.
  rows.downloadChanged(kKey, state(DownloadStatus::Receiving, 4, 4));
  EXPECT_EQ(keys(list), std::vector<std::int64_t>{kOther});
  EXPECT_EQ(list.rowTooltip(0), "Sources: 3 in use of 9 known");
}

// Every download goes through the states of its course (Connecting: it was
// launched), one row each; then Clear Completed. Every ended download goes,
// each with its key heard once; running ones, and one started again after
// it ended, stay, in their order.
TEST(TransferRowsTest, ClearCompletedRemovesEveryEndedDownloadAndKeepsRunningOnes) {
  // Whether a row is cleared depends only on the last status in its course. Verifying counts as
  // running, and a Connecting after an end counts as a relaunch.
  const struct {
    const char* name;
    std::vector<DownloadStatus> course;
    bool cleared;
  } cases[] = {
      {"connecting", {DownloadStatus::Connecting}, false},
      {"requesting", {DownloadStatus::Connecting, DownloadStatus::Requesting}, false},
      {"receiving",
       {DownloadStatus::Connecting, DownloadStatus::Requesting, DownloadStatus::Receiving},
       false},
      {"verifying", {DownloadStatus::Connecting, DownloadStatus::Verifying}, false},
      {"complete", {DownloadStatus::Connecting, DownloadStatus::Complete}, true},
      {"verified", {DownloadStatus::Verifying, DownloadStatus::Complete}, true},
      {"error", {DownloadStatus::Connecting, DownloadStatus::Error}, true},
      {"not found", {DownloadStatus::Requesting, DownloadStatus::NotFound}, true},
      {"hash mismatch",
       {DownloadStatus::Connecting, DownloadStatus::Verifying, DownloadStatus::HashMismatch},
       true},
      {"error, started again",
       {DownloadStatus::Connecting, DownloadStatus::Error, DownloadStatus::Connecting},
       false},
      {"mismatch, started again, not found",
       {DownloadStatus::HashMismatch, DownloadStatus::Connecting, DownloadStatus::NotFound},
       true},
  };
  dialog::Dialogs dialogs;
  dialog::Control& list = *dialogs.downloads.findByName(dialog::ids::downloads::kDownloadList);
  dialog::Control& queue = *dialogs.downloads.findByName(dialog::ids::downloads::kQueueList);
  DownloadRows rows(list, queue);
  std::vector<std::int64_t> kept;
  std::vector<std::int64_t> cleared;
  // The first case gets key 101, so cleared.front() below is 105, the "complete" case.
  std::int64_t key = 100;
  for (const auto& c : cases) {
    ++key;
    gnutella::SearchResult result;
    result.fileName = c.name;
    result.fileSize = 1000;
    // Every download is launched first; Connecting steps in a course go through downloadLaunched
    // again, just as a restart would.
    rows.downloadLaunched(key, result, {DownloadStatus::Connecting});
    for (const DownloadStatus status : c.course) {
      if (status == DownloadStatus::Connecting) {
        rows.downloadLaunched(key, result, {status});
      } else {
        rows.downloadChanged(key, {status});
      }
    }
    (c.cleared ? cleared : kept).push_back(key);
  }
  // Relaunches reused their rows, so there is exactly one row per case.
  ASSERT_EQ(list.rowCount(), static_cast<int>(std::size(cases))) << "one row per download";
  // The last key, which is also cleared, is put in the queue list as well.
  rows.downloadQueued(key, {});

  std::vector<std::int64_t> removed;
  rows.clearCompleted([&](std::int64_t k) { removed.push_back(k); });
  EXPECT_EQ(keys(list), kept);
  // Rows are removed from the bottom up, so the callback hears keys in reverse list order.
  EXPECT_EQ(std::vector<std::int64_t>(removed.rbegin(), removed.rend()), cleared)
      << "each cleared row's key, heard bottom up";
  // The queue entry survives even though that download's list row was cleared.
  EXPECT_EQ(keys(queue), std::vector<std::int64_t>{key}) << "the queue is not cleared";

  // A cleared download's later changes make no row; its next run does.
  rows.downloadChanged(cleared.front(), {DownloadStatus::Error});
  EXPECT_EQ(keys(list), kept);
  // A relaunch with an empty result appends a fresh row at the end, which is why kept gets the key
  // last.
  rows.downloadLaunched(cleared.front(), {}, {DownloadStatus::Connecting});
  kept.push_back(cleared.front());
  EXPECT_EQ(keys(list), kept);
  // The relaunched download is Connecting, so no row here is ended.
  rows.clearCompleted({});
  EXPECT_EQ(keys(list), kept) << "nothing ended: nothing cleared";
}

TEST(TransferRowsTest, ClearCompletedRemovesEveryEndedUploadAndKeepsRunningOnes) {
  const struct {
    std::vector<UploadStatus> course;
    bool cleared;
  } cases[] = {
      {{}, false},
      {{UploadStatus::Sending}, false},
      {{UploadStatus::Sending, UploadStatus::Sending}, false},
      {{UploadStatus::Complete}, true},
      {{UploadStatus::Sending, UploadStatus::Complete}, true},
      {{UploadStatus::Error}, true},
      {{UploadStatus::Sending, UploadStatus::Error}, true},
  };
  dialog::Dialogs dialogs;
  dialog::Control& list = *dialogs.uploads.findByName(dialog::ids::uploads::kUploadList);
  UploadRows rows(list);
  std::vector<std::int64_t> kept;
  // Socket values from 41 upward serve as the row keys.
  platform::Socket socket = 40;
  for (const auto& c : cases) {
    ++socket;
    UploadState upload{"song.mp3", platform::addressFromOctets(127, 0, 0, 2)};
    rows.uploadStarted(socket, upload);
    for (const UploadStatus status : c.course) {
      upload.status = status;
      rows.uploadChanged(socket, upload);
    }
    if (!c.cleared) kept.push_back(socket);
  }
  ASSERT_EQ(list.rowCount(), static_cast<int>(std::size(cases)));
  // Column 1 shows the peer address in dotted form.
  EXPECT_EQ(list.cell(0, 1), "127.0.0.2");
  rows.clearCompleted();
  EXPECT_EQ(keys(list), kept);
}

// The auto clear's timer runs only while there is something it could clear:
// an idle servent with the box ticked and an empty list is not woken for it.
TEST(TransferRowsTest, TheAutoClearTimerRunsOnlyWhileTickedWithRows) {
  platform::EventLoop loop;
  dialog::Dialogs dialogs;
  dialog::Dialog& page = dialogs.uploads;
  dialog::Control& box = page.at(dialog::ids::uploads::kAutoClear);
  dialog::Control& list = *page.findByName(dialog::ids::uploads::kUploadList);
  int presses = 0;
  // AutoClear clears by notifying the page as if Clear Completed were pressed, so counting those
  // notifications counts its clears.
  page.setHandler([&](dialog::Control& control, dialog::Notify, int, int) {
    if (control.id() == dialog::ids::uploads::kClearCompleted) ++presses;
  });
  AutoClear autoClear(loop, page, dialog::ids::uploads::kAutoClear,
                      dialog::ids::uploads::kClearCompleted, list);

  const struct {
    bool ticked;
    int rows;
    bool running;
  } steps[] = {{false, 0, false}, {true, 0, false}, {true, 1, true},
               {false, 1, false}, {true, 2, true},  {true, 0, false}};
  for (const auto& step : steps) {
    box.setChecked(step.ticked);
    while (list.rowCount() < step.rows) list.insertRow(list.rowCount(), 1, {"a", "b", "Complete"});
    while (list.rowCount() > step.rows) list.deleteRow(0);
    EXPECT_EQ(autoClear.running(), step.running) << step.ticked << " " << step.rows;
  }

  box.setChecked(true);
  // The handler clears nothing, so the row stays and the ticked box keeps the timer firing until
  // waitFor sees two presses.
  list.insertRow(0, 1, {"a", "b", "Complete"});
  test::waitFor(loop, [&] { return presses == 2; });
  EXPECT_EQ(presses, 2) << "pressed every period while ticked with rows";
}

}  // namespace
}  // namespace qv::pages
