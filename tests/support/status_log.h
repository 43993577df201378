// Every status each row of a Downloads page's download list has shown, in
// order, by row key: what a test reads to see a download's whole course.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dialog/dialog.h"
#include "dialog/ids.h"

namespace qv::test {

class StatusLog final : public dialog::DialogObserver {
 public:
  explicit StatusLog(dialog::Dialog& downloads) : dialog_(downloads) { dialog_.addObserver(this); }
  ~StatusLog() override { dialog_.removeObserver(this); }
  StatusLog(const StatusLog&) = delete;
  StatusLog& operator=(const StatusLog&) = delete;

  void controlChanged(dialog::Control& control, dialog::Change what) override {
    if (what != dialog::Change::Rows || control.name() != dialog::ids::downloads::kDownloadList)
      return;
    for (const dialog::ListRow& row : control.rows()) {
      if (row.texts.size() < 3 || row.texts[2].empty()) continue;
      std::vector<std::string>& seen = history[row.data];
      if (seen.empty() || seen.back() != row.texts[2]) seen.push_back(row.texts[2]);
    }
  }

  std::map<std::int64_t, std::vector<std::string>> history;

 private:
  dialog::Dialog& dialog_;
};

}  // namespace qv::test
