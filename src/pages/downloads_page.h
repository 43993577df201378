// The Downloads page: a row per download, rendered from the download
// client's records; aborting, resuming and clearing downloads (by hand or
// every 250 ms when "Auto clear completed downloads" is ticked), and the
// download queue with its limit "Maximum simultaneous downloads:", which the
// page hands to the client whenever the field changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/servent.h"
#include "dialog/dialogs.h"
#include "http/download_client.h"
#include "pages/finished_rows.h"
#include "platform/event_loop.h"

namespace qv::pages {

// The Status column's text for a download's state.
std::string downloadStatusText(const http::DownloadState& state);

// The tooltip of a download's row, on its sources: "Sources: N in use of M
// known" while it runs, "Sources: M known" once it has ended; empty (no
// tooltip) while it knows of none.
std::string downloadSourcesText(const http::DownloadState& state);

// The download list's rows (File, Size, Status; the download's key as item
// data; a download started again keeps its row; its sources as the row's
// tooltip) and the queue list's rows (File, Size), in the order the downloads
// first ran and were queued.
class DownloadRows final : public http::DownloadObserver {
 public:
  DownloadRows(dialog::Control& list, dialog::Control& queue);

  void downloadLaunched(std::int64_t key, const gnutella::SearchResult& result,
                        const http::DownloadState& state) override;
  void downloadChanged(std::int64_t key, const http::DownloadState& state) override;
  void downloadQueued(std::int64_t key, const gnutella::SearchResult& result) override;
  void downloadDequeued(std::int64_t key) override;
  // Deletes the rows of ended downloads; `removed` hears each deleted row's key.
  void clearCompleted(const std::function<void(std::int64_t)>& removed) {
    rows_.clearEnded(removed);
  }

 private:
  TransferRows rows_;
  dialog::Control& queue_;
};

class DownloadsPage final : dialog::DialogObserver {
 public:
  DownloadsPage(core::Servent& servent, dialog::Dialogs& dialogs)
      : servent_(servent), dialogs_(dialogs) {}
  ~DownloadsPage() override;
  DownloadsPage(const DownloadsPage&) = delete;
  DownloadsPage& operator=(const DownloadsPage&) = delete;

  // The limit from the settings (handed to the client), the handler, the
  // rows, the auto clear timer.
  void create();
  void destroy();  // stops rendering and the timer
  void saveValues(node::PageValues& values) const;

 private:
  void controlChanged(dialog::Control& control, dialog::Change what) override;
  // Hands the limit field, as a number (0, no limit, when it holds none), to
  // the download client.
  void pushLimit();
  void onCommand(dialog::Control& control, dialog::Notify what);
  void abortSelected();
  void resumeSelected();
  void clearCompleted();
  void removeSelectedFromQueue();
  dialog::Dialog& page() const { return dialogs_.downloads; }

  core::Servent& servent_;
  dialog::Dialogs& dialogs_;
  std::optional<DownloadRows> rows_;
  std::optional<AutoClear> autoClear_;
};

}  // namespace qv::pages
