/*
 * Exercises the dialog model. Setters on a Dialog's controls report only real changes to
 * registered DialogObservers. List boxes keep their selection and caret on the right items and
 * report each item edit. List view rows carry their data, selection and tooltips through inserts,
 * deletes and sorts. The tests also cover lookup by id and by name, and the notify handler. The
 * fixture registers a Recorder before any control is added, and changes() drains what it heard.
 * The Dialogs tests check the seven built dialogs against their expected ids, sizes, controls and
 * list-view columns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dialog/dialog.h"
#include "dialog/dialogs.h"
#include "dialog/ids.h"

namespace qv::dialog {
namespace {

// One controlChanged call. The defaulted == lets whole report vectors be compared in assertions.
struct Report {
  const Control* control;
  Change what;
  bool operator==(const Report&) const = default;
};

// Flattens controlChanged calls into reports in arrival order and only counts dialogChanged calls.
// It does not override itemsChanged.
struct Recorder : DialogObserver {
  std::vector<Report> reports;
  int dialogReports = 0;
  void controlChanged(Control& control, Change what) override {
    reports.push_back({&control, what});
  }
  void dialogChanged(Dialog&) override { ++dialogReports; }
};

class DialogModelTest : public ::testing::Test {
 protected:
  // Registered before any control exists, so even add() calls are heard; tests clear the reports
  // after setup.
  void SetUp() override { dialog.addObserver(&recorder); }

  // Returns the change kinds in order and clears them, so each assertion sees only what happened
  // since the previous call.
  std::vector<Change> changes() {
    std::vector<Change> out;
    for (const Report& r : recorder.reports) out.push_back(r.what);
    recorder.reports.clear();
    return out;
  }

  Dialog dialog{200, "test", "Test", 100, 100};
  Recorder recorder;
};

TEST_F(DialogModelTest, SettersReportOnlyRealChanges) {
  Control& edit = dialog.add(ControlKind::Edit, 10, "", {0, 0, 10, 10});
  Control& box = dialog.add(ControlKind::CheckBox, 11, "Box", {0, 0, 10, 10}, kAutoCheck);
  Control& list = dialog.add(ControlKind::ListBox, 12, "", {0, 0, 10, 10});
  Control& view = dialog.add(ControlKind::ListView, kNoId, "", {0, 0, 10, 10}, kPixels, "Rows");
  view.addColumn("A", 10);
  // Drops whatever add() and addColumn() reported, so the expected list below counts the setter
  // calls alone.
  recorder.reports.clear();

  edit.setText("abc");
  edit.setText("abc");
  box.setChecked(true);
  box.setChecked(true);
  edit.setVisible(false);
  edit.setVisible(false);
  list.addItem("x");
  list.setSelectedItem(0);
  list.setSelectedItem(0);
  view.insertRow(0, 7, {"r"});
  view.setCell(0, 0, "r");  // same text
  view.setCell(0, 0, "s");
  view.setRowSelected(0, true);
  view.setRowSelected(0, true);
  view.clearRowSelection();
  view.clearRowSelection();
  view.sortRows([](const ListRow& a, const ListRow& b) { return a.data < b.data; });  // one row
  view.setSortIndicator({0, false});
  view.setSortIndicator({0, false});

  // Traced: only the first of each repeated call reports. setCell with the same text and sortRows
  // over a single row report nothing, so this gives Text, Check, Visibility, Items, Selection,
  // then Rows for insertRow, Rows for the "s" cell, Selection twice (select, clear) and one Sort.
  EXPECT_EQ(changes(),
            (std::vector<Change>{Change::Text, Change::Check, Change::Visibility, Change::Items,
                                 Change::Selection, Change::Rows, Change::Rows, Change::Selection,
                                 Change::Selection, Change::Sort}));
  EXPECT_EQ(view.sortIndicator(), (SortIndicator{0, false}));
  // Hiding a control is stored as the kHidden style bit, which visible() reads back.
  EXPECT_TRUE(edit.has(kHidden));
  EXPECT_FALSE(edit.visible());

  // Every report names the control that changed.
  edit.setText("new");
  ASSERT_EQ(recorder.reports.size(), 1u);
  EXPECT_EQ(recorder.reports[0].control, &edit);

  // The dialog's own changes go to dialogChanged; a removed observer hears nothing.
  dialog.setVisible(true);
  dialog.moveTo(3, 4);
  dialog.moveTo(3, 4);
  dialog.setCaption("Other");
  // Three reports: setVisible, the first moveTo and setCaption. The second moveTo to the same
  // place is not a change.
  EXPECT_EQ(recorder.dialogReports, 3);
  EXPECT_EQ(dialog.x(), 3);
  EXPECT_EQ(dialog.y(), 4);
  // Once removed, the recorder must hear nothing more, even from a control change.
  dialog.removeObserver(&recorder);
  recorder.reports.clear();
  edit.setText("unheard");
  EXPECT_TRUE(recorder.reports.empty());
}

TEST_F(DialogModelTest, ListBoxSelectionFollowsItems) {
  Control& list = dialog.add(ControlKind::ListBox, 1, "", {0, 0, 10, 10}, kNotify);
  for (const char* s : {"a", "b", "c", "d"}) list.addItem(s);
  list.setSelectedItem(2);  // "c"
  // Selecting an item also moves the caret onto it.
  EXPECT_EQ(list.caret(), 2);

  list.insertItem(0, "z");  // before the selection: it moves along
  EXPECT_EQ(list.selectedItem(), 3);
  EXPECT_EQ(list.caret(), 3);
  list.insertItem(99, "end");  // past the end appends
  EXPECT_EQ(list.items().back(), "end");

  EXPECT_TRUE(list.deleteItem(1));  // "a", before the selection
  // Items were z,a,b,c,d,end with "c" at 3; removing index 1 shifts both selection and caret down
  // to 2.
  EXPECT_EQ(list.items()[static_cast<std::size_t>(list.selectedItem())], "c");
  EXPECT_EQ(list.caret(), 2);

  EXPECT_TRUE(list.deleteItem(2));  // the selected "c": selection cleared, caret on "d"
  EXPECT_EQ(list.selectedItem(), -1);
  EXPECT_EQ(list.items()[static_cast<std::size_t>(list.caret())], "d");

  recorder.reports.clear();
  // Indices -1 and itemCount() are both out of range: each delete returns false and reports
  // nothing.
  EXPECT_FALSE(list.deleteItem(-1));
  EXPECT_FALSE(list.deleteItem(list.itemCount()));
  list.setSelectedItem(list.itemCount());  // out of range: no change
  EXPECT_TRUE(recorder.reports.empty());
  EXPECT_EQ(list.selectedItem(), -1);

  // Deleting the last item with the caret on it keeps the caret on a real item.
  list.setSelectedItem(list.itemCount() - 1);
  // The caret was on the deleted last item, so it moves back to the new last item instead of
  // pointing past the end.
  EXPECT_TRUE(list.deleteItem(list.itemCount() - 1));
  EXPECT_EQ(list.caret(), list.itemCount() - 1);

  // Clearing resets both the selection and the caret to -1.
  list.clearItems();
  EXPECT_EQ(list.itemCount(), 0);
  EXPECT_EQ(list.selectedItem(), -1);
  EXPECT_EQ(list.caret(), -1);
}

// Each item change is reported as that one edit.
TEST_F(DialogModelTest, ListBoxReportsEachItemEdit) {
  // Records each itemsChanged as its kind and index; controlChanged is left empty because only the
  // item edits matter here.
  struct EditLog : DialogObserver {
    std::vector<std::pair<ItemsEdit::Kind, int>> edits;
    void controlChanged(Control&, Change) override {}
    void itemsChanged(Control&, const ItemsEdit& edit) override {
      edits.emplace_back(edit.kind, edit.index);
    }
  } log;
  dialog.addObserver(&log);
  Control& list = dialog.add(ControlKind::ListBox, 1, "", {0, 0, 10, 10});
  using K = ItemsEdit::Kind;
  // One table row per action: what it does, the single edit it must report and the items that must
  // result.
  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<std::pair<K, int>> edits;
    std::vector<std::string> items;
  };
  // Traced: a repeated "a" is stored twice. An insert at 9 reports the index it landed on, 3.
  // Deleting 5 of two items reports nothing. Clearing reports Reset with index -1.
  const Step steps[] = {
      {"append", [&] { list.addItem("a"); }, {{K::Inserted, 0}}, {"a"}},
      {"append a repeat", [&] { list.addItem("a"); }, {{K::Inserted, 1}}, {"a", "a"}},
      {"insert on top", [&] { list.insertItem(0, "b"); }, {{K::Inserted, 0}}, {"b", "a", "a"}},
      {"insert past the end", [&] { list.insertItem(9, ""); }, {{K::Inserted, 3}},
       {"b", "a", "a", ""}},
      {"delete one of two", [&] { list.deleteItem(1); }, {{K::Removed, 1}}, {"b", "a", ""}},
      {"delete the other", [&] { list.deleteItem(1); }, {{K::Removed, 1}}, {"b", ""}},
      {"delete out of range", [&] { list.deleteItem(5); }, {}, {"b", ""}},
      {"clear", [&] { list.clearItems(); }, {{K::Reset, -1}}, {}},
      {"append after clear", [&] { list.addItem("b"); }, {{K::Inserted, 0}}, {"b"}},
  };
  for (const Step& step : steps) {
    // Cleared before each step, so each one is judged on its own edits alone.
    log.edits.clear();
    step.act();
    EXPECT_EQ(log.edits, step.edits) << step.name;
    EXPECT_EQ(std::vector<std::string>(list.items().begin(), list.items().end()), step.items)
        << step.name;
  }
  // An observer that does not follow single items still hears Change::Items.
  recorder.reports.clear();
  // The same deletion still reaches the Recorder as one plain Change::Items, since it does not
  // follow single items.
  list.deleteItem(0);
  EXPECT_EQ(changes(), std::vector<Change>{Change::Items});
  // log lives only in this test body while the fixture's dialog outlives it, so it is unregistered
  // here.
  dialog.removeObserver(&log);
}

TEST_F(DialogModelTest, ListViewRowsAreFoundByDataAndBoundsAreChecked) {
  Control& view = dialog.add(ControlKind::ListView, kNoId, "", {0, 0, 10, 10}, kPixels, "Rows");
  view.addColumn("A", 10);
  view.addColumn("B", 10);
  view.addColumn("C", 10);

  // insertRow returns the index the row landed on.
  EXPECT_EQ(view.insertRow(0, 5, {"five"}), 0);
  EXPECT_EQ(view.insertRow(0, 6, {"six", "x", "y"}), 0);  // at the top
  EXPECT_EQ(view.insertRow(99, 5, {"five again"}), 2);    // past the end appends
  // Index -1 appends like an index past the end, landing on 3 with three rows present.
  EXPECT_EQ(view.insertRow(-1, 8, {}), 3);

  EXPECT_EQ(view.findRow(5), 1);  // the first from the top
  EXPECT_EQ(view.findRow(6), 0);
  EXPECT_EQ(view.findRow(42), -1);

  // Short rows read as empty cells and can be written up to the last column.
  EXPECT_EQ(view.cell(1, 2), "");
  // Row 1 was given one text but there are three columns; writing column 2 fills the short row
  // out.
  view.setCell(1, 2, "c");
  EXPECT_EQ(view.cell(1, 2), "c");
  recorder.reports.clear();
  // Column 3 is past the last of three columns, and rows 4, -1 and 9 do not exist. None of these
  // calls may change anything or report.
  view.setCell(1, 3, "beyond the columns");
  view.setCell(4, 0, "no such row");
  view.setCell(-1, 0, "no such row");
  view.setRowSelected(9, true);
  EXPECT_TRUE(recorder.reports.empty());
  EXPECT_EQ(view.cell(1, 3), "");
  EXPECT_EQ(view.cell(-1, 0), "");
  EXPECT_EQ(view.cell(0, -1), "");
  EXPECT_EQ(view.cell(4, 0), "");
  EXPECT_FALSE(view.deleteRow(4));

  // Selection walks from the top and stays with its rows across a deletion.
  view.setRowSelected(1, true);
  view.setRowSelected(3, true);
  EXPECT_EQ(view.nextSelectedRow(), 1);
  EXPECT_EQ(view.nextSelectedRow(1), 3);
  EXPECT_EQ(view.nextSelectedRow(3), -1);
  // Deleting row 0 moves the selected rows 1 and 3 down to 0 and 2. The data checks below prove
  // the flags moved with their rows.
  EXPECT_TRUE(view.deleteRow(0));
  EXPECT_EQ(view.nextSelectedRow(), 0);
  EXPECT_EQ(view.rows()[0].data, 5);
  EXPECT_EQ(view.nextSelectedRow(0), 2);
  EXPECT_EQ(view.rows()[2].data, 8);
}

TEST_F(DialogModelTest, SortRowsKeepsDataAndSelectionWithTheirRows) {
  Control& view = dialog.add(ControlKind::ListView, kNoId, "", {0, 0, 10, 10}, kPixels, "Rows");
  view.addColumn("Name", 10);
  const std::vector<std::pair<std::int64_t, std::string>> rows = {
      {1, "delta"}, {2, "alpha"}, {3, "charlie"}, {4, "bravo"}, {5, "echo"}};
  // Each row is appended at rowCount(), so the rows start in table order: delta, alpha, charlie,
  // bravo, echo.
  for (const auto& [data, name] : rows) view.insertRow(view.rowCount(), data, {name});
  view.setRowSelected(1, true);  // alpha
  view.setRowSelected(3, true);  // bravo
  recorder.reports.clear();

  // Sorting by the first text; the whole row, including data and selected flag, moves as one.
  view.sortRows([](const ListRow& a, const ListRow& b) { return a.texts[0] < b.texts[0]; });

  const std::vector<std::string> order = {"alpha", "bravo", "charlie", "delta", "echo"};
  // Traced from the input: alpha was 2, bravo 4, charlie 3, delta 1, echo 5.
  const std::vector<std::int64_t> data = {2, 4, 3, 1, 5};
  for (int i = 0; i < view.rowCount(); ++i) {
    const ListRow& r = view.rows()[static_cast<std::size_t>(i)];
    EXPECT_EQ(r.texts[0], order[static_cast<std::size_t>(i)]);
    EXPECT_EQ(r.data, data[static_cast<std::size_t>(i)]);
    // Only alpha and bravo were selected before the sort, and after it they must still be the only
    // selected rows.
    EXPECT_EQ(r.selected, r.texts[0] == "alpha" || r.texts[0] == "bravo") << r.texts[0];
  }
  // A sort that reorders rows reports exactly one Rows.
  EXPECT_EQ(changes(), std::vector<Change>{Change::Rows});
}

// A row's tooltip belongs to its row: it follows the row through sorting,
// insertions and deletions above it, and goes with it.
TEST_F(DialogModelTest, RowTooltipsStayWithTheirRowsAndReportOnlyRealChanges) {
  Control& view = dialog.add(ControlKind::ListView, kNoId, "", {0, 0, 10, 10}, kPixels, "Rows");
  view.addColumn("Name", 10);
  for (const auto& [data, name] : std::vector<std::pair<std::int64_t, std::string>>{
           {1, "charlie"}, {2, "alpha"}, {3, "bravo"}}) {
    view.insertRow(view.rowCount(), data, {name});
  }
  EXPECT_EQ(view.rowTooltip(0), "");  // a new row has none
  recorder.reports.clear();

  view.setRowTooltip(0, "tip of charlie");
  view.setRowTooltip(0, "tip of charlie");  // unchanged: not reported
  view.setRowTooltip(1, "tip of alpha");
  view.setRowTooltip(3, "no such row");
  view.setRowTooltip(-1, "no such row");
  // Two reports: charlie's tip and alpha's tip. The repeat and both out-of-range rows are ignored.
  EXPECT_EQ(changes(), (std::vector<Change>{Change::Rows, Change::Rows}));
  EXPECT_EQ(view.rowTooltip(3), "");
  EXPECT_EQ(view.rowTooltip(-1), "");

  // Finds a row by its data, so a lookup follows the row wherever sorting or inserting has moved
  // it.
  const auto tooltipOf = [&](std::int64_t data) { return view.rowTooltip(view.findRow(data)); };
  view.sortRows([](const ListRow& a, const ListRow& b) { return a.texts[0] < b.texts[0]; });
  // After sorting the order is alpha (2), bravo (3), charlie (1), and each tooltip moved with its
  // row.
  EXPECT_EQ(view.rows()[0].data, 2);
  EXPECT_EQ(view.rowTooltip(0), "tip of alpha");
  EXPECT_EQ(view.rowTooltip(1), "");  // bravo never had one
  EXPECT_EQ(view.rowTooltip(2), "tip of charlie");

  // The new top row starts without a tooltip and pushes alpha down to index 1, where its tip is
  // still found through its data.
  view.insertRow(0, 4, {"delta"});
  EXPECT_EQ(view.rowTooltip(0), "");
  EXPECT_EQ(tooltipOf(2), "tip of alpha");
  // Deleting alpha leaves charlie's tip in place; bravo, data 3, still has none.
  EXPECT_TRUE(view.deleteRow(view.findRow(2)));
  EXPECT_EQ(tooltipOf(1), "tip of charlie");
  EXPECT_EQ(tooltipOf(3), "");
  EXPECT_TRUE(view.deleteRow(view.findRow(1)));
  view.insertRow(view.rowCount(), 1, {"charlie"});  // the same key again: a new row
  // Tooltips belong to rows, not data keys, so a fresh row with a reused key starts empty.
  EXPECT_EQ(tooltipOf(1), "");

  recorder.reports.clear();
  view.setRowTooltip(0, "");  // already empty
  view.setRowTooltip(1, "tip of bravo");
  view.setRowTooltip(1, "");
  // Setting and then clearing bravo's tip is two real changes; writing empty over empty was not
  // one.
  EXPECT_EQ(changes(), (std::vector<Change>{Change::Rows, Change::Rows}));
  EXPECT_EQ(view.rowTooltip(1), "");
}

TEST_F(DialogModelTest, FindAndNotify) {
  // A control without an id, so that find(kNoId) below is proven not to match it.
  dialog.add(ControlKind::Static, kNoId, "label", {});
  Control& b = dialog.add(ControlKind::Button, 7, "Go", {});
  Control& v = dialog.add(ControlKind::ListView, kNoId, "", {}, kPixels, "Things");
  EXPECT_EQ(dialog.find(7), &b);
  EXPECT_EQ(&dialog.at(7), &b);
  EXPECT_EQ(dialog.find(kNoId), nullptr);  // controls without id are not found by id
  EXPECT_EQ(dialog.find(8), nullptr);
  // findByName matches the name given as the last add() argument; an empty or unknown name finds
  // nothing.
  EXPECT_EQ(dialog.findByName("Things"), &v);
  EXPECT_EQ(dialog.findByName(""), nullptr);
  EXPECT_EQ(dialog.findByName("Nothing"), nullptr);

  // No handler: nothing happens. A handler may replace itself while it runs.
  dialog.notify(b, Notify::Clicked);
  // This notify came before any handler was set, so it must do nothing.
  std::vector<std::string> calls;
  // The handler swaps in a new one while it is still running. The next notify must reach the new
  // handler, and the running call must finish without fault.
  dialog.setHandler([&](Control& c, Notify what, int arg, int) {
    calls.push_back("first " + std::to_string(c.id()) + " " +
                    std::to_string(static_cast<int>(what)) + " " + std::to_string(arg));
    dialog.setHandler([&](Control&, Notify, int, int) { calls.push_back("second"); });
  });
  dialog.notify(b, Notify::ColumnClicked, 2);
  dialog.notify(b, Notify::Clicked);
  // The first string holds id 7, Notify::ColumnClicked as its integer 100, and arg 2; the fourth
  // handler argument is not used.
  EXPECT_EQ(calls, (std::vector<std::string>{"first 7 100 2", "second"}));
}

// --- the seven dialogs --------------------------------------------------------

TEST(DialogsTest, DialogsHaveTheirIdsNamesSizesAndPageOrder) {
  // Every dialog must use MS Sans Serif at size 8 and start hidden. Only main has a caption.
  Dialogs d;
  struct Expect {
    Dialog* dialog;
    int id;
    const char* name;
    int width, height;
  };
  const Expect expected[] = {
      {&d.main, 101, "main", 354, 242},       {&d.gnutellaNet, 102, "gnutellaNet", 272, 224},
      {&d.uploads, 106, "Uploads", 272, 224}, {&d.downloads, 107, "Downloads", 272, 224},
      {&d.search, 105, "Search", 273, 227},   {&d.monitor, 103, "Monitor", 272, 224},
      {&d.config, 104, "Config", 272, 224},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.dialog->id(), e.id);
    EXPECT_EQ(e.dialog->name(), e.name);
    EXPECT_EQ(e.dialog->width(), e.width);
    EXPECT_EQ(e.dialog->height(), e.height);
    EXPECT_EQ(e.dialog->font(), "MS Sans Serif");
    EXPECT_EQ(e.dialog->fontSize(), 8);
    EXPECT_FALSE(e.dialog->visible());
    EXPECT_EQ(e.dialog->caption(), e.dialog == &d.main ? "Gnutella Quorvane" : "");
  }

  // pages() holds the six non-main dialogs in this order, and all() is main followed by the same
  // six.
  const std::array<Dialog*, 6> pages = {&d.gnutellaNet, &d.uploads, &d.downloads,
                                        &d.search,      &d.monitor, &d.config};
  EXPECT_EQ(d.pages(), pages);
  EXPECT_EQ(d.all()[0], &d.main);
  EXPECT_TRUE(std::equal(pages.begin(), pages.end(), d.all().begin() + 1));

  // byName ignores leading whitespace and letter case but needs the whole name: "Monitors" and the
  // empty name find nothing.
  EXPECT_EQ(d.byName("   monitor"), &d.monitor);
  EXPECT_EQ(d.byName("GNUTELLANET"), &d.gnutellaNet);
  EXPECT_EQ(d.byName("Main"), &d.main);
  EXPECT_EQ(d.byName("\tconfig"), &d.config);
  EXPECT_EQ(d.byName("Monitors"), nullptr);
  EXPECT_EQ(d.byName(""), nullptr);
}

TEST(DialogsTest, EveryDialogKeepsItsIdsUniqueAndStartsBlank) {
  Dialogs d;
  // For every dialog, ids other than kNoId must be unique and list-view names unique. kPixels may
  // appear only on list views. Each control kind must start in the blank state checked below.
  for (Dialog* dialog : d.all()) {
    SCOPED_TRACE(dialog->name());
    std::set<int> ids;
    std::set<std::string> names;
    for (const auto& c : dialog->controls()) {
      if (c->id() != kNoId) {
        EXPECT_TRUE(ids.insert(c->id()).second) << c->id();
      }
      if (c->kind() == ControlKind::ListView) {
        EXPECT_TRUE(names.insert(c->name()).second) << c->name();
        EXPECT_TRUE(c->has(kPixels) && c->has(kMultiSelect) && c->has(kShowSelAlways) &&
                    c->has(kClientEdge))
            << c->name();
        EXPECT_EQ(c->rowCount(), 0);
      } else {
        EXPECT_FALSE(c->has(kPixels));
      }
      if (c->kind() == ControlKind::Edit) {
        EXPECT_EQ(c->text(), "") << c->id();
      }
      if (c->kind() == ControlKind::CheckBox) {
        EXPECT_TRUE(c->has(kAutoCheck)) << c->id();
        EXPECT_FALSE(c->checked());
      }
      if (c->kind() == ControlKind::ListBox) {
        EXPECT_EQ(c->itemCount(), 0) << c->id();  // the page list is filled at start-up
        EXPECT_TRUE(c->has(kNotify) && c->has(kVScroll)) << c->id();
      }
    }
  }
}

TEST(DialogsTest, ControlsMatchTheLayoutTables) {
  Dialogs d;
  using K = ControlKind;
  // style lists the bits that must be set; other bits may be present too, since the check masks
  // with it.
  struct Expect {
    Dialog* dialog;
    int id;
    K kind;
    const char* text;
    Rect rect;
    std::uint32_t style;  // bits that must be set
  };
  const Expect expected[] = {
      {&d.main, ids::main::kPageList, K::ListBox, "", {7, 7, 60, 51}, kNotify | kVScroll},
      {&d.main, ids::main::kConnectionsText, K::Edit, "", {7, 73, 62, 30}, kMultiLine | kReadOnly},
      {&d.main, ids::main::kStatsText, K::Edit, "", {8, 186, 62, 33}, kMultiLine | kReadOnly},
      {&d.main, ids::main::kUpdate, K::Button, "Update", {7, 221, 61, 14}, 0},
      {&d.main, ids::main::kPageFrame, K::Static, "", {76, 7, 272, 224}, kHidden},
      {&d.main, ids::main::kCredit, K::Static, "", {72, 234, 272, 8}, kRightAlign},
      {&d.gnutellaNet, ids::net::kRemoveLinks, K::Button, "Remove", {0, 93, 50, 15}, 0},
      {&d.gnutellaNet, ids::net::kHostEntry, K::Edit, "", {110, 93, 160, 15}, kAutoScroll},
      {&d.gnutellaNet, ids::net::kKeepUp, K::Edit, "", {64, 112, 22, 12}, kAutoScroll},
      {&d.gnutellaNet, ids::net::kMessages, K::Edit, "", {79, 136, 44, 12}, kReadOnly},
      {&d.gnutellaNet, ids::net::kUploadCount, K::Edit, "", {79, 201, 44, 12}, kReadOnly},
      {&d.gnutellaNet, ids::net::kHostCatcher, K::ListBox, "", {140, 131, 132, 54}, kNotify},
      {&d.gnutellaNet, ids::net::kRemoveHost, K::Button, "Remove", {140, 205, 50, 15}, 0},
      {&d.gnutellaNet, ids::net::kClear, K::Button, "Clear", {194, 205, 50, 15}, 0},
      {&d.search, ids::search::kQuery, K::Edit, "", {0, 0, 212, 14}, kAutoScroll},
      {&d.search, ids::search::kSearch, K::Button, "Search", {220, 0, 50, 14}, kDefaultButton},
      {&d.search, ids::search::kStatus, K::Static, "", {0, 20, 124, 8}, 0},
      {&d.search,
       ids::search::kStream,
       K::Button,
       "Stream selected files",
       {84, 213, 70, 14},
       kDefaultButton},
      {&d.monitor,
       ids::monitor::kEnabled,
       K::CheckBox,
       "Search monitor enabled",
       {0, 0, 91, 10},
       kAutoCheck},
      {&d.monitor, ids::monitor::kList, K::ListBox, "", {0, 15, 268, 204}, kNotify | kVScroll},
      {&d.uploads,
       ids::uploads::kAutoClear,
       K::CheckBox,
       "Auto clear completed uploads",
       {0, 214, 109, 10},
       kAutoCheck},
      {&d.downloads, ids::downloads::kMaxDownloads, K::Edit, "", {112, 105, 20, 12}, 0},
      {&d.downloads,
       ids::downloads::kRemoveFromQueue,
       K::Button,
       "Remove selected from queue",
       {0, 210, 98, 14},
       0},
      {&d.config, ids::config::kDownloadFolder, K::Button, "", {7, 9, 244, 15}, kLeftText},
      {&d.config, ids::config::kFilesScanned, K::Static, "Files scanned: ?", {57, 56, 135, 8}, 0},
      {&d.config,
       ids::config::kForceIp,
       K::CheckBox,
       "Force local IP to:",
       {104, 111, 69, 10},
       kAutoCheck},
      {&d.config, ids::config::kMyTtl, K::Edit, "", {104, 190, 24, 12}, kAutoScroll},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.dialog->name() + " " + std::to_string(e.id));
    Control* c = e.dialog->find(e.id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind(), e.kind);
    EXPECT_EQ(c->text(), e.text);
    EXPECT_EQ(c->rect(), e.rect);
    EXPECT_EQ(c->style() & e.style, e.style);
  }

  // The six counter labels sit at x = 3, each beside its field.
  int labels = 0;
  for (const auto& c : d.gnutellaNet.controls()) {
    if (c->kind() == K::Static && c->rect().x == 3) {
      ++labels;
      // A field sits two units above its label's y: a label at y 114 pairs with an Edit at x 79, y
      // 112. The label must also end at or before x 79.
      const int fieldY = c->rect().y - 2;
      bool besideField = false;
      for (const auto& f : d.gnutellaNet.controls()) {
        besideField = besideField || (f->kind() == K::Edit && f->rect().x == 79 &&
                                      f->rect().y == fieldY && c->rect().x + c->rect().w <= 79);
      }
      EXPECT_TRUE(besideField) << c->text();
    }
  }
  EXPECT_EQ(labels, 6);
  // Config must hold exactly 30 controls, seven of them group boxes.
  EXPECT_EQ(d.config.controls().size(), 30u);
  int groups = 0;
  for (const auto& c : d.config.controls()) groups += c->kind() == K::GroupBox ? 1 : 0;
  EXPECT_EQ(groups, 7);
}

TEST(DialogsTest, ListViewsHaveTheirColumnsAndPlaces) {
  Dialogs d;
  // List views have no id, so each is looked up by name. Only the search results list has a
  // clickable header.
  struct Expect {
    Dialog* dialog;
    const char* name;
    Rect rect;
    bool headerClickable;
    std::vector<ListColumn> columns;
  };
  const std::vector<Expect> expected = {
      {&d.gnutellaNet,
       ids::net::kConnectionList,
       {0, 15, 406, 130},
       false,
       {{"Host", 220}, {"Type", 70}, {"Info (S,R,D)", 110}}},
      {&d.search,
       ids::search::kResultList,
       {0, 55, 406, 285},
       true,
       {{"File", 200}, {"Size", 100}, {"Speed", 100}}},
      {&d.uploads,
       ids::uploads::kUploadList,
       {0, 25, 406, 280},
       false,
       {{"File", 200}, {"Host", 100}, {"Status", 100}}},
      {&d.downloads,
       ids::downloads::kDownloadList,
       {0, 15, 390, 130},
       false,
       {{"File", 200}, {"Size", 70}, {"Status", 110}}},
      {&d.downloads,
       ids::downloads::kQueueList,
       {0, 225, 406, 115},
       false,
       {{"File", 300}, {"Size", 100}}},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.name);
    Control* c = e.dialog->findByName(e.name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind(), ControlKind::ListView);
    EXPECT_EQ(c->id(), kNoId);
    EXPECT_EQ(c->rect(), e.rect);
    EXPECT_EQ(c->has(kHeaderClickable), e.headerClickable);
    ASSERT_EQ(c->columns().size(), e.columns.size());
    for (std::size_t i = 0; i < e.columns.size(); ++i) {
      EXPECT_EQ(c->columns()[i].title, e.columns[i].title);
      EXPECT_EQ(c->columns()[i].width, e.columns[i].width);
    }
  }
}

}  // namespace
}  // namespace qv::dialog
