// Every status each row of a Downloads page's download list has shown, in
// order, by row key: what a test reads to see a download's whole course.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ui/model/dialog.h"
#include "ui/model/ids.h"

namespace qv::test {

class StatusLog final : public ui::DialogObserver {
 public:
  explicit StatusLog(ui::Dialog& downloads) : dialog_(downloads) { dialog_.addObserver(this); }
  ~StatusLog() override { dialog_.removeObserver(this); }
  StatusLog(const StatusLog&) = delete;
  StatusLog& operator=(const StatusLog&) = delete;

  void controlChanged(ui::Control& control, ui::Change what) override {
    if (what != ui::Change::Rows || control.name() != ui::ids::downloads::kDownloadList) return;
    for (const ui::ListRow& row : control.rows()) {
      if (row.texts.size() < 3 || row.texts[2].empty()) continue;
      std::vector<std::string>& seen = history[row.data];
      if (seen.empty() || seen.back() != row.texts[2]) seen.push_back(row.texts[2]);
    }
  }

  std::map<std::int64_t, std::vector<std::string>> history;

 private:
  ui::Dialog& dialog_;
};

}  // namespace qv::test
