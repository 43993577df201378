/*
 * Builds the main window and its six pages as dialog models with fixed layouts. The Dialogs
 * constructor creates the seven dialogs, then fills each with controls in order, placed in dialog
 * units except the list views, which carry kPixels. pages() and all() hand them out in a fixed
 * order, and byName finds one by name, ignoring case and leading blanks. Messages shown before any
 * sink is installed wait in a queue and are delivered in order once one is set.
 */
#include "dialog/dialogs.h"

#include <cctype>
#include <cstddef>

#include "dialog/ids.h"

namespace qv::dialog {

namespace {

using K = ControlKind;

// Report-style list views made by the pages: sunken edge, selection shown
// without focus, several rows selectable, placed in pixels.
constexpr std::uint32_t kListViewStyle = kPixels | kClientEdge | kShowSelAlways | kMultiSelect;
// List boxes that report selection changes and double-clicks.
constexpr std::uint32_t kNotifyListStyle = kNotify | kVScroll;

// Columns are added in the order listed, so the first becomes column 0.
void addColumns(Control& list, std::initializer_list<ListColumn> columns) {
  for (const ListColumn& c : columns) list.addColumn(c.title, c.width);
}

void buildMain(Dialog& d) {
  namespace id = ids::main;
  // The page list box on the left of the main window reports selection changes and double-clicks.
  d.add(K::ListBox, id::kPageList, "", {7, 7, 60, 51}, kNotifyListStyle);
  d.add(K::Static, kNoId, "Connections:", {7, 62, 42, 8});
  d.add(K::Edit, id::kConnectionsText, "", {7, 73, 62, 30}, kMultiLine | kReadOnly);
  d.add(K::Static, kNoId, "gnutellaNet stats:", {8, 174, 56, 8});
  d.add(K::Edit, id::kStatsText, "", {8, 186, 62, 33}, kMultiLine | kReadOnly);
  d.add(K::Button, id::kUpdate, "Update", {7, 221, 61, 14});
  // A hidden static marking the page area; its 272 by 224 size matches the size given to most page
  // dialogs.
  d.add(K::Static, id::kPageFrame, "", {76, 7, 272, 224}, kHidden);
  // Right-aligned and created with empty text.
  d.add(K::Static, id::kCredit, "", {72, 234, 272, 8}, kRightAlign);
}

void buildGnutellaNet(Dialog& d) {
  namespace id = ids::net;
  d.add(K::Static, kNoId, "gnutellaNet connections:", {0, 0, 80, 8});
  d.add(K::Button, id::kRemoveLinks, "Remove", {0, 93, 50, 15});
  d.add(K::Button, id::kAdd, "Add", {56, 93, 50, 15});
  d.add(K::Edit, id::kHostEntry, "", {110, 93, 160, 15}, kAutoScroll);
  d.add(K::Static, kNoId, "Try to keep at least", {0, 114, 62, 8});
  d.add(K::Edit, id::kKeepUp, "", {64, 112, 22, 12}, kAutoScroll);
  d.add(K::Static, kNoId, "connections up.", {88, 114, 52, 8});
  // Whether the router forwards our port, by which method, or why not.
  d.add(K::Static, ids::net::kPortMapping, "", {140, 111, 132, 8});
  d.add(K::GroupBox, kNoId, "Network information", {0, 127, 128, 93});
  // The six counters, each a label at x = 3 beside its field, the label's
  // baseline lined up with the field's text.
  struct Counter {
    const char* label;
    int id;
    int y;
  };
  // Rows are 13 units apart from y = 136 to 201, inside the group box that spans y 127 to 220.
  constexpr Counter kCounters[] = {
      {"gnutellaNet messages:", id::kMessages, 136},
      {"Searches to local DB:", id::kLocalSearches, 149},
      {"Routing errors:", id::kRoutingErrors, 162},
      {"Dropped messages:", id::kDropped, 175},
      {"Download count (files):", id::kDownloadCount, 188},
      {"Upload count (files):", id::kUploadCount, 201},
  };
  for (const Counter& c : kCounters) {
    // The label sits 2 units below its field, e.g. the messages field at y 136 has its label at y
    // 138.
    d.add(K::Static, kNoId, c.label, {3, c.y + 2, 74, 8});
    d.add(K::Edit, c.id, "", {79, c.y, 44, 12}, kReadOnly);
  }
  d.add(K::Static, kNoId, "gnutellaNet host catcher:", {140, 121, 80, 8});
  d.add(K::ListBox, id::kHostCatcher, "", {140, 131, 132, 54}, kNotifyListStyle);
  d.add(K::Button, id::kConnect, "Connect", {140, 188, 50, 15});
  d.add(K::Button, id::kGetMore, "Get More", {194, 188, 50, 15});
  d.add(K::Button, id::kRemoveHost, "Remove", {140, 205, 50, 15});
  d.add(K::Button, id::kClear, "Clear", {194, 205, 50, 15});
  // List views get kNoId and are found through findByName with the name passed last.
  Control& links =
      d.add(K::ListView, kNoId, "", {0, 15, 406, 130}, kListViewStyle, id::kConnectionList);
  addColumns(links, {{"Host", 220}, {"Type", 70}, {"Info (S,R,D)", 110}});
}

void buildMonitor(Dialog& d) {
  namespace id = ids::monitor;
  // kAutoCheck makes the check box toggle itself when clicked, before the handler is notified.
  d.add(K::CheckBox, id::kEnabled, "Search monitor enabled", {0, 0, 91, 10}, kAutoCheck);
  d.add(K::Static, kNoId, "Show last", {162, 2, 32, 8});
  d.add(K::Edit, id::kCount, "", {200, 0, 32, 12}, kAutoScroll);
  d.add(K::Static, kNoId, "searches", {235, 1, 30, 8});
  d.add(K::ListBox, id::kList, "", {0, 15, 268, 204}, kNotifyListStyle);
}

void buildConfig(Dialog& d) {
  namespace id = ids::config;
  d.add(K::GroupBox, kNoId, "Save new files to:", {0, 0, 260, 27});
  // A button with a left-aligned caption, created with empty text.
  d.add(K::Button, id::kDownloadFolder, "", {7, 9, 244, 15}, kLeftText);
  d.add(K::GroupBox, kNoId, "Path(s) to files", {0, 27, 260, 68});
  d.add(K::Edit, id::kPaths, "", {4, 37, 248, 14}, kAutoScroll);
  d.add(K::Button, id::kAddDirectory, "Add directory", {4, 55, 50, 12});
  // The question mark is the initial text until something sets the real count.
  d.add(K::Static, id::kFilesScanned, "Files scanned: ?", {57, 56, 135, 8});
  d.add(K::Button, id::kRescan, "Rescan", {200, 55, 50, 12});
  d.add(K::Static, kNoId, "Search extensions:", {4, 67, 61, 8});
  d.add(K::Edit, id::kExtensions, "", {4, 76, 248, 14}, kAutoScroll);
  d.add(K::GroupBox, kNoId, "Listen port", {0, 96, 92, 40});
  d.add(K::Static, kNoId, "Default: 6346, Disable: 0", {6, 106, 79, 8});
  d.add(K::Edit, id::kPort, "", {4, 115, 28, 12}, kAutoScroll);
  d.add(K::Button, id::kUpdatePort, "Update", {36, 115, 39, 12});
  d.add(K::GroupBox, kNoId, "Local IP", {96, 96, 167, 30});
  d.add(K::CheckBox, id::kForceIp, "Force local IP to:", {104, 111, 69, 10}, kAutoCheck);
  d.add(K::Edit, id::kForcedAddress, "", {173, 108, 84, 14}, kAutoScroll);
  d.add(K::GroupBox, kNoId, "Connection speed", {0, 136, 92, 36});
  d.add(K::Edit, id::kSpeed, "", {6, 145, 24, 12}, kAutoScroll);
  d.add(K::Static, kNoId, "Kbps", {33, 148, 17, 8});
  d.add(K::CheckBox, id::kThrottle, "Throttle uploads", {7, 160, 67, 10}, kAutoCheck);
  d.add(K::GroupBox, kNoId, "Searches", {96, 129, 168, 45});
  d.add(K::Static, kNoId, "Limit search results to", {104, 141, 68, 8});
  d.add(K::Edit, id::kResultLimit, "", {180, 137, 28, 14}, kAutoScroll);
  d.add(K::Static, kNoId, "items.", {212, 141, 19, 8});
  d.add(K::Static, kNoId,
        "(This limits how many results gnutella returns to other people searching your files)",
        {104, 154, 137, 17});
  // An untitled group box framing the two TTL fields.
  d.add(K::GroupBox, kNoId, "", {0, 177, 164, 31});
  d.add(K::Static, kNoId, "Max TTL:", {4, 190, 32, 8});
  d.add(K::Edit, id::kMaxTtl, "", {38, 188, 24, 12}, kAutoScroll);
  d.add(K::Static, kNoId, "My TTL:", {74, 191, 28, 8});
  d.add(K::Edit, id::kMyTtl, "", {104, 190, 24, 12}, kAutoScroll);
}

void buildSearch(Dialog& d) {
  namespace id = ids::search;
  d.add(K::Edit, id::kQuery, "", {0, 0, 212, 14}, kAutoScroll);
  d.add(K::Button, id::kSearch, "Search", {220, 0, 50, 14}, kDefaultButton);
  d.add(K::Static, id::kStatus, "", {0, 20, 124, 8});
  d.add(K::Static, kNoId, "Minimum connection speed (kbps)", {132, 21, 108, 8});
  d.add(K::Edit, id::kMinSpeed, "", {244, 18, 24, 12}, kAutoScroll);
  d.add(K::Button, id::kDownload, "Download selected files", {0, 213, 80, 14}, kDefaultButton);
  d.add(K::Button, id::kStream, "Stream selected files", {84, 213, 70, 14}, kDefaultButton);
  // The only list view built here with a clickable header, so the only one that can raise
  // ColumnClicked.
  Control& results = d.add(K::ListView, kNoId, "", {0, 55, 406, 285},
                           kListViewStyle | kHeaderClickable, id::kResultList);
  addColumns(results, {{"File", 200}, {"Size", 100}, {"Speed", 100}});
}

void buildUploads(Dialog& d) {
  namespace id = ids::uploads;
  d.add(K::Static, kNoId, "Uploads:", {0, 0, 29, 8});
  d.add(K::Button, id::kKill, "Kill Selected", {0, 195, 68, 15});
  d.add(K::Button, id::kClearCompleted, "Clear Completed", {72, 195, 68, 15});
  d.add(K::CheckBox, id::kAutoClear, "Auto clear completed uploads", {0, 214, 109, 10}, kAutoCheck);
  Control& list = d.add(K::ListView, kNoId, "", {0, 25, 406, 280}, kListViewStyle, id::kUploadList);
  addColumns(list, {{"File", 200}, {"Host", 100}, {"Status", 100}});
}

void buildDownloads(Dialog& d) {
  namespace id = ids::downloads;
  d.add(K::Static, kNoId, "Downloads:", {0, 0, 38, 8});
  d.add(K::Button, id::kAbort, "Abort Selected", {0, 90, 68, 15});
  d.add(K::Button, id::kResume, "Resume Selected", {72, 90, 68, 15});
  d.add(K::Button, id::kClearCompleted, "Clear Completed", {144, 90, 68, 15});
  d.add(K::Static, kNoId, "Maximum simultaneous downloads:", {0, 108, 111, 8});
  d.add(K::Edit, id::kMaxDownloads, "", {112, 105, 20, 12});
  d.add(K::CheckBox, id::kAutoClear, "Auto clear completed downloads", {0, 119, 119, 10},
        kAutoCheck);
  d.add(K::Static, kNoId, "Download queue:", {0, 129, 57, 8});
  d.add(K::Button, id::kRemoveFromQueue, "Remove selected from queue", {0, 210, 98, 14});
  // The downloads page holds two list views: the active downloads and, lower down, the queue.
  Control& downloads =
      d.add(K::ListView, kNoId, "", {0, 15, 390, 130}, kListViewStyle, id::kDownloadList);
  addColumns(downloads, {{"File", 200}, {"Size", 70}, {"Status", 110}});
  Control& queue =
      d.add(K::ListView, kNoId, "", {0, 225, 406, 115}, kListViewStyle, id::kQueueList);
  addColumns(queue, {{"File", 300}, {"Size", 100}});
}

// Only spaces and tabs are skipped, and only at the front; trailing blanks remain and would keep a
// name from matching.
std::string_view trimLeadingBlanks(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Lengths are compared first; each byte goes through unsigned char because std::tolower is
// undefined for negative values other than EOF.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Main is 354 by 242; the pages are 272 by 224 except Search at 273 by 227. All seven exist before
// any build function runs.
Dialogs::Dialogs()
    : main(ids::main::kDialog, "main", "Gnutella Quorvane", 354, 242),
      gnutellaNet(ids::net::kDialog, "gnutellaNet", "", 272, 224),
      uploads(ids::uploads::kDialog, "Uploads", "", 272, 224),
      downloads(ids::downloads::kDialog, "Downloads", "", 272, 224),
      search(ids::search::kDialog, "Search", "", 273, 227),
      monitor(ids::monitor::kDialog, "Monitor", "", 272, 224),
      config(ids::config::kDialog, "Config", "", 272, 224) {
  buildMain(main);
  buildGnutellaNet(gnutellaNet);
  buildUploads(uploads);
  buildDownloads(downloads);
  buildSearch(search);
  buildMonitor(monitor);
  buildConfig(config);
}

// Main is left out, so index 0 is gnutellaNet.
std::array<Dialog*, 6> Dialogs::pages() {
  return {&gnutellaNet, &uploads, &downloads, &search, &monitor, &config};
}

// Main comes first, followed by the pages in the same order as pages().
std::array<Dialog*, 7> Dialogs::all() {
  return {&main, &gnutellaNet, &uploads, &downloads, &search, &monitor, &config};
}

Dialog* Dialogs::byName(std::string_view name) {
  // Example: "  MONITOR" trims to "MONITOR", which matches "Monitor" regardless of case; no match
  // gives nullptr.
  const std::string_view wanted = trimLeadingBlanks(name);
  for (Dialog* d : all()) {
    if (equalsNoCase(d->name(), wanted)) return d;
  }
  return nullptr;
}

void Dialogs::showMessage(std::string text) {
  // With a sink installed the message is delivered at once and never queued.
  if (messageSink_) {
    messageSink_(text);
  } else {
    waitingMessages_.push_back(std::move(text));
  }
}

void Dialogs::setMessageSink(std::function<void(const std::string&)> sink) {
  messageSink_ = std::move(sink);
  // Queued messages are delivered oldest first. An empty function leaves the queue in place, and
  // the loop stops if a sink clears messageSink_ mid-drain.
  while (messageSink_ && !waitingMessages_.empty()) {
    // Taken out and popped before the call, so the queue is already consistent if the sink calls
    // back into this object.
    const std::string text = std::move(waitingMessages_.front());
    waitingMessages_.pop_front();
    messageSink_(text);
  }
}

}  // namespace qv::dialog
