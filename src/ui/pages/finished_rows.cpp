#include "ui/pages/finished_rows.h"

#include <algorithm>
#include <string>

namespace qv::ui {

namespace {
constexpr int kStatusColumn = 2;
constexpr std::size_t kStatusLimit = 99;
constexpr std::uint64_t kAutoClearPeriodMs = 250;
}  // namespace

void clearFinishedRows(Control& list, std::initializer_list<std::string_view> finished,
                       const std::function<void(std::int64_t)>& removed) {
  // Rows are deleted from the bottom up, so one pass sees every row once.
  for (int row = list.rowCount() - 1; row >= 0; --row) {
    const std::string status = list.cell(row, kStatusColumn).substr(0, kStatusLimit);
    if (std::find(finished.begin(), finished.end(), status) == finished.end()) continue;
    const std::int64_t data = list.rows()[static_cast<std::size_t>(row)].data;
    list.deleteRow(row);
    if (removed) removed(data);
  }
}

std::unique_ptr<platform::Timer> startAutoClear(platform::EventLoop& loop, Dialog& page, int boxId,
                                                int buttonId) {
  auto timer = std::make_unique<platform::Timer>(loop, [&page, boxId, buttonId] {
    if (page.at(boxId).checked()) page.notify(page.at(buttonId), Notify::Clicked);
  });
  timer->start(kAutoClearPeriodMs);
  return timer;
}

}  // namespace qv::ui
