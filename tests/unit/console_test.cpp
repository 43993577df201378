#include "console/console.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialog/ids.h"
#include "node/counters.h"
#include "support/wait_for.h"

namespace qv::console {
namespace {

using dialog::Control;
using dialog::ControlKind;
using dialog::Notify;

const char* notifyName(Notify what) {
  switch (what) {
    case Notify::Clicked:
      return "clicked";
    case Notify::SelectionChanged:
      return "selchange";
    case Notify::DoubleClicked:
      return "dblclick";
    case Notify::ColumnClicked:
      return "column";
    case Notify::RowActivated:
      return "activated";
    case Notify::EnterReleased:
      return "enter";
  }
  return "?";
}

// "<dialog>/<id or list name>/<what>/<arg>" and the control's state as the
// handler sees it, which shows that the model changed before the notification.
std::string describe(const dialog::Dialog& d, const Control& c, Notify what, int arg, int column) {
  std::string s = d.name() + "/" + (c.id() == dialog::kNoId ? c.name() : std::to_string(c.id())) +
                  "/" + notifyName(what) + "/" + std::to_string(arg);
  if (what == Notify::RowActivated) s += " column=" + std::to_string(column);
  if (c.kind() == ControlKind::CheckBox) s += c.checked() ? " checked=1" : " checked=0";
  if (c.kind() == ControlKind::ListBox) {
    s += " sel=" + std::to_string(c.selectedItem()) + " caret=" + std::to_string(c.caret());
  }
  if (c.kind() == ControlKind::ListView) {
    s += " rows=";
    for (int r = c.nextSelectedRow(); r >= 0; r = c.nextSelectedRow(r)) s += std::to_string(r);
  }
  return s;
}

// A console over a real loop and the seven dialogs, with some content in
// the lists and a handler on every dialog that records what it is told.
struct Harness {
  platform::EventLoop loop;
  dialog::Dialogs dialogs;
  std::string output;
  std::vector<std::string> notes;
  std::string outputAtQuit;
  int quits = 0;
  std::unique_ptr<Console> console;

  Harness() {
    for (dialog::Dialog* d : dialogs.all()) {
      d->setHandler([this, d](Control& c, Notify what, int arg, int column) {
        notes.push_back(describe(*d, c, what, arg, column));
      });
    }
    dialogs.main.at(dialog::ids::main::kStatsText).setText("0 hosts\r\n0 files\r\n0 MB");
    Control& pageList = dialogs.main.at(dialog::ids::main::kPageList);
    for (const char* name :
         {"gnutellaNet", "Uploads", "Downloads", "Search", "   Monitor", "Config"}) {
      pageList.addItem(name);
    }
    Control& hosts = dialogs.gnutellaNet.at(dialog::ids::net::kHostCatcher);
    for (const char* h : {"10.0.0.7:6347", "10.0.0.8:6346", "host.example:6346"}) hosts.addItem(h);
    hosts.setSelectedItem(1);
    dialogs.gnutellaNet.at(dialog::ids::net::kHostEntry).setText("127.0.0.1:6346");
    Control* links = dialogs.gnutellaNet.findByName(dialog::ids::net::kConnectionList);
    links->insertRow(0, 12, {"5.6.7.8", "Incoming", "OK: 1,2,0"});
    links->insertRow(0, 11, {"1.2.3.4:6346", "Outgoing", "Connecting"});
    links->setRowSelected(0, true);
    Control* results = dialogs.search.findByName(dialog::ids::search::kResultList);
    results->insertRow(0, 0, {"a.mp3", "100", "56"});
    results->insertRow(1, 1, {"b.mp3", "200", "28"});
    results->insertRow(2, 2, {"c.mp3", "300", "1000"});
    // Row tooltips are read with `tip` alone: `get` and `show` print the rows as without them.
    results->setRowTooltip(1, "Sources: 2 in use of 5 known");
    results->setRowTooltip(2, "first\r\nsecond\x01\tthird");
    // Texts from the network may hold any byte.
    dialogs.monitor.at(dialog::ids::monitor::kList).addItem("a\nb\tc");

    console = std::make_unique<Console>(
        loop, dialogs, [this](std::string_view s) { output += s; },
        [this] {
          ++quits;
          outputAtQuit = output;
        });
  }

  // Feeds the lines and returns what they answered at once.
  std::string run(const std::string& lines) {
    output.clear();
    notes.clear();
    console->feed(lines + "\n");
    return output;
  }
};

TEST(ConsoleTest, CommandsAnswerAndNotifyAsAUserWould) {
  struct Case {
    const char* input;
    const char* output;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      // get: text line by line, check state, items and rows with * for selected
      {"get main 1004", "0 hosts\n0 files\n0 MB\nok\n", {}},
      {"GET MAIN 1002", "Update\nok\n", {}},
      {"get main \"Connections:\"", "Connections:\nok\n", {}},
      {"get main connections:", "Connections:\nok\n", {}},
      {"get   Config   Files scanned: ?  ", "Files scanned: ?\nok\n", {}},
      {"get Config 1020", "0\nok\n", {}},
      {"get gnutellaNet 1019", "10.0.0.7:6347\n*10.0.0.8:6346\nhost.example:6346\nok\n", {}},
      {"get gnutellaNet connectionlist",
       "*1.2.3.4:6346\tOutgoing\tConnecting\n5.6.7.8\tIncoming\tOK: 1,2,0\nok\n",
       {}},
      {"get Monitor 1019", "a\\x0ab\tc\nok\n", {}},
      {"get Search 1036", "\nok\n", {}},
      {"pages", "main\ngnutellaNet\nUploads\nDownloads\nSearch\nMonitor\nConfig\nok\n", {}},
      // set: the rest of the line after one blank, blanks kept, may be empty
      {"set Search 1026 hello  world \nget Search 1026", "ok\nhello  world \nok\n", {}},
      {"set gnutellaNet 1018\nget gnutellaNet 1018", "ok\n\nok\n", {}},
      {"set Search ResultList x", "error: a list has no text to set\n", {}},
      // press and check notify Clicked after the change
      {"press Search Search", "ok\n", {"Search/1027/clicked/0"}},
      {"press gnutellaNet Remove", "ok\n", {"gnutellaNet/1027/clicked/0"}},
      {"press gnutellaNet 1028", "ok\n", {"gnutellaNet/1028/clicked/0"}},
      {"press Config 1021", "ok\n", {"Config/1021/clicked/0 checked=1"}},
      {"press Search 1026", "error: not a button\n", {}},
      {"check Config \"Force local IP to:\" on", "ok\n", {"Config/1020/clicked/0 checked=1"}},
      {"check Config 1020 off", "ok\n", {"Config/1020/clicked/0 checked=0"}},
      {"check Config 1020 maybe", "error: on or off expected, not 'maybe'\n", {}},
      {"check Search 1027 on", "error: not a check box\n", {}},
      // select: list boxes notify, list views take several rows
      {"select main 1006 4", "ok\n", {"main/1006/selchange/0 sel=4 caret=4"}},
      {"select main 1006 none", "ok\n", {"main/1006/selchange/0 sel=-1 caret=-1"}},
      {"select main 1006 1 2", "error: a list box selects one item\n", {}},
      {"select main 1006 6", "error: index '6' out of range\n", {}},
      {"select Search ResultList 0 2\nget Search ResultList",
       "ok\n*a.mp3\t100\t56\nb.mp3\t200\t28\n*c.mp3\t300\t1000\nok\n",
       {}},
      {"select gnutellaNet ConnectionList none\nget gnutellaNet ConnectionList",
       "ok\n1.2.3.4:6346\tOutgoing\tConnecting\n5.6.7.8\tIncoming\tOK: 1,2,0\nok\n",
       {}},
      {"select Search ResultList x", "error: bad number 'x'\n", {}},
      {"select Search ResultList 3", "error: index '3' out of range\n", {}},
      {"select Search ResultList", "error: missing index (or none)\n", {}},
      {"select Search ResultList 1 none", "error: none takes no index\n", {}},
      {"select Search 1026 1", "error: not a list\n", {}},
      // dblclick selects, then notifies
      {"dblclick gnutellaNet 1019 2", "ok\n", {"gnutellaNet/1019/dblclick/0 sel=2 caret=2"}},
      {"dblclick Search ResultList 1", "ok\n", {"Search/ResultList/activated/1 column=0 rows=1"}},
      {"dblclick Search ResultList 1 2", "ok\n", {"Search/ResultList/activated/1 column=2 rows=1"}},
      {"dblclick Search ResultList 1 3", "error: column '3' out of range\n", {}},
      {"dblclick Search ResultList 1 x", "error: bad number 'x'\n", {}},
      {"dblclick gnutellaNet ConnectionList 1",
       "ok\n",
       {"gnutellaNet/ConnectionList/activated/1 column=0 rows=1"}},
      {"dblclick Search ResultList 9", "error: index '9' out of range\n", {}},
      {"dblclick Search ResultList", "error: missing index\n", {}},
      // header: sent whether or not the header is clickable; the column must exist
      {"header Search ResultList 0", "ok\n", {"Search/ResultList/column/0 rows="}},
      {"header gnutellaNet ConnectionList 2",
       "ok\n",
       {"gnutellaNet/ConnectionList/column/2 rows=0"}},
      {"header Search ResultList 3", "error: column '3' out of range\n", {}},
      {"header Search 1027 0", "error: not a list view\n", {}},
      // tip: a row's tooltip line by line, nothing for a row without one
      {"tip Search ResultList 1", "Sources: 2 in use of 5 known\nok\n", {}},
      {"TIP search resultlist 2", "first\nsecond\\x01\tthird\nok\n", {}},
      {"tip Search ResultList 0", "ok\n", {}},
      {"tip Search ResultList 3", "error: index '3' out of range\n", {}},
      {"tip Search ResultList x", "error: bad number 'x'\n", {}},
      {"tip Search ResultList", "error: missing index\n", {}},
      {"tip Search ResultList 1 2", "error: unexpected text after the index\n", {}},
      {"tip gnutellaNet 1019 0", "error: not a list view\n", {}},
      // errors never stop the console
      {"frobnicate now", "error: unknown command 'frobnicate'\n", {}},
      {"get Nowhere 1", "error: unknown page 'Nowhere'\n", {}},
      {"get Search 9999", "error: unknown control '9999'\n", {}},
      {"get Search nothing like this", "error: unknown control 'nothing like this'\n", {}},
      {"get Search \"Search", "error: missing closing quote\n", {}},
      {"get", "error: missing page\n", {}},
      {"get Search", "error: missing control\n", {}},
      {"wait 1x", "error: bad number '1x'\n", {}},
      {"wait 99999999999999999999", "error: bad number '99999999999999999999'\n", {}},
      {"wait", "error: missing milliseconds\n", {}},
      {"   \n# a comment\n\t", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Harness h;
    EXPECT_EQ(h.run(c.input), c.output);
    EXPECT_EQ(h.notes, c.notes);
    EXPECT_FALSE(h.console->waiting());
    EXPECT_EQ(h.quits, 0);
  }
}

TEST(ConsoleTest, ShowListsEveryControlWithItemsAndRows) {
  Harness h;
  const std::string net = h.run("show   gnutellanet");
  EXPECT_EQ(net.rfind("gnutellaNet (dialog 102) \"\" 272x224 hidden\n", 0), 0u) << net;
  for (const char* line : {
           "\n  - static \"gnutellaNet connections:\"\n",
           "\n  1018 edit \"127.0.0.1:6346\"\n",
           "\n  1035 edit \"\" read-only\n",
           "\n  1019 listbox \"\"\n      0: 10.0.0.7:6347\n    * 1: 10.0.0.8:6346\n",
           "\n  - listview ConnectionList\n      columns: \"Host\" \"Type\" \"Info (S,R,D)\"\n"
           "    * 0: 1.2.3.4:6346\tOutgoing\tConnecting\n      1: 5.6.7.8\tIncoming\tOK: 1,2,0\n",
       }) {
    EXPECT_NE(net.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(net.ends_with("\nok\n"));

  const std::string main = h.run("show main");
  EXPECT_NE(main.find("\n  1004 edit \"0 hosts\\r\\n0 files\\r\\n0 MB\" read-only\n"),
            std::string::npos);
  EXPECT_NE(main.find("\n  1007 static \"\" hidden\n"), std::string::npos);
  EXPECT_NE(main.find("\n      4:    Monitor\n"), std::string::npos);

  // Rows with a tooltip show as any other.
  const std::string search = h.run("show Search");
  EXPECT_NE(search.find("\n      columns: \"File\" \"Size\" \"Speed\"\n      0: a.mp3\t100\t56\n"
                        "      1: b.mp3\t200\t28\n      2: c.mp3\t300\t1000\n"),
            std::string::npos)
      << search;

  const std::string config = h.run("show Config");
  EXPECT_NE(config.find("\n  1020 checkbox \"Force local IP to:\" [ ]\n"), std::string::npos);

  // Untrusted text never breaks the one-line-per-entry layout.
  const std::string monitor = h.run("show monitor");
  EXPECT_NE(monitor.find("\n      0: a\\x0ab\\x09c\n"), std::string::npos) << monitor;

  EXPECT_EQ(h.run("show"), "error: missing page\n");
  const std::string help = h.run("help");
  for (const char* word : {"show", "get", "set", "check", "press", "select", "dblclick", "header",
                           "tip", "wait", "quit"}) {
    EXPECT_NE(help.find("\n  " + std::string(word) + " "), std::string::npos) << word;
  }
  EXPECT_TRUE(help.ends_with("\nok\n"));
}

TEST(ConsoleTest, WaitHoldsLaterLinesUntilItsTimerFires) {
  Harness h;
  Control& query = h.dialogs.search.at(dialog::ids::search::kQuery);
  int waitEnds = 0;
  h.console->setWaitEndedCallback([&] { ++waitEnds; });

  EXPECT_EQ(h.run("set Search 1026 before\nwait 20\nset Search 1026 after\npress Search 1027"),
            "ok\n");
  EXPECT_TRUE(h.console->waiting());
  EXPECT_EQ(query.text(), "before");
  // Lines fed during the wait queue behind it.
  h.console->feed("get Search 1026\n");
  EXPECT_TRUE(h.notes.empty());
  EXPECT_EQ(h.output, "ok\n");

  const std::string expected = "ok\nok\nok\nok\nafter\nok\n";
  EXPECT_TRUE(test::waitFor(h.loop, [&] { return h.output == expected; })) << h.output;
  EXPECT_FALSE(h.console->waiting());
  EXPECT_EQ(waitEnds, 1);
  EXPECT_EQ(h.notes, std::vector<std::string>{"Search/1027/clicked/0"});

  // Waits in a row, and a last line without line break run after them.
  h.output.clear();
  h.console->feed("wait 0\nwait 1\nget main 1002");
  h.console->endOfInput();
  EXPECT_TRUE(test::waitFor(h.loop, [&] { return h.output == "ok\nok\nUpdate\nok\n"; }))
      << h.output;
  EXPECT_EQ(waitEnds, 3);
}

TEST(ConsoleTest, LinesAreCutAtLineFeedsWhateverTheChunks) {
  Harness h;
  const std::string input = "get main 1002\r\nget Config 1020\n\r\nget main 1035\n";
  for (char c : input) {
    const std::string before = h.output;
    h.console->feed(std::string_view(&c, 1));
    // Only a line feed can make an answer appear.
    if (c != '\n') {
      EXPECT_EQ(h.output, before);
    }
  }
  EXPECT_EQ(h.output, "Update\nok\n0\nok\n\nok\n");

  // The last line runs at the end of input even without a line break; nothing runs after.
  h.output.clear();
  h.console->feed("get main 1002");
  EXPECT_EQ(h.output, "");
  h.console->endOfInput();
  EXPECT_EQ(h.output, "Update\nok\n");
  h.console->feed("get main 1002\n");
  h.console->endOfInput();
  EXPECT_EQ(h.output, "Update\nok\n");
}

TEST(ConsoleTest, OverlongLineIsRefusedAndTheNextLineRuns) {
  Harness h;
  const std::string longLine(Console::kMaxLineLength + 10, 'a');
  // Fed in pieces so that the limit is crossed inside a line.
  h.console->feed(longLine.substr(0, 1000));
  h.console->feed(longLine.substr(1000));
  h.console->feed("\nget main 1002\n");
  EXPECT_EQ(h.output, "error: line too long\nUpdate\nok\n");
  // A line of exactly the limit is still a line.
  h.output.clear();
  h.console->feed("set Search 1026 " + std::string(Console::kMaxLineLength - 16, 'b') + "\n");
  EXPECT_EQ(h.output, "ok\n");
  EXPECT_EQ(h.dialogs.search.at(dialog::ids::search::kQuery).text().size(),
            Console::kMaxLineLength - 16);
}

TEST(ConsoleTest, ChooseAnswersTheFolderRequestThatWaits) {
  Harness h;
  std::vector<std::optional<std::string>> chosen;
  const auto record = [&](const std::optional<std::string>& folder) { chosen.push_back(folder); };
  EXPECT_EQ(h.run("choose /srv/a"), "error: no folder asked for\n");

  h.console->chooseFolder("Select a directory:", "", record);
  EXPECT_TRUE(chosen.empty()) << "nothing is answered inside the request";
  EXPECT_EQ(h.run("choose"), "error: missing folder (or cancel)\n");
  EXPECT_EQ(h.run("choose /srv/my music"), "ok\n");
  h.console->chooseFolder("Select a directory:", "", record);
  EXPECT_EQ(h.run("choose CANCEL"), "ok\n");
  EXPECT_EQ(h.run("choose /again"), "error: no folder asked for\n") << "each request once";
  EXPECT_EQ(chosen, (std::vector<std::optional<std::string>>{"/srv/my music", std::nullopt}));
}

TEST(ConsoleTest, QuitAnswersFirstAndNothingRunsAfterIt) {
  Harness h;
  EXPECT_EQ(h.run("quit\npress Search 1027\nget main 1002"), "ok\n");
  EXPECT_EQ(h.quits, 1);
  EXPECT_EQ(h.outputAtQuit, "ok\n");  // the answer was out before the shutdown ran
  EXPECT_TRUE(h.notes.empty());
  h.console->feed("press Search 1027\n");
  EXPECT_TRUE(h.notes.empty());

  // A shutdown that destroys the console while it is running lines.
  Harness g;
  std::unique_ptr<Console> console = std::make_unique<Console>(
      g.loop, g.dialogs, [&](std::string_view s) { g.output += s; }, [&] { console.reset(); });
  console->feed("get main 1002\nquit\npress Search 1027\n");
  EXPECT_EQ(console, nullptr);
  EXPECT_EQ(g.output, "Update\nok\nok\n");
  EXPECT_TRUE(g.notes.empty());
}

// `counters` prints what the program counted, by kind, as the kinds are
// counted: a query and a hit apart from the rest.
TEST(ConsoleTest, CountersPrintTheReceivedDescriptorsByKind) {
  Harness h;
  EXPECT_EQ(h.run("counters"), "error: no counters here\n");
  node::ReceivedByKind received;
  received.add(0x80, 40);   // a query
  received.add(0x80, 30);   // another
  received.add(0x81, 100);  // a hit
  received.add(0x31, 31);   // a vendor message
  received.add(0x02, 25);   // a Bye
  h.console->setCounters([&] { return node::formatReceivedByKind(received); });
  EXPECT_EQ(h.run("COUNTERS"),
            "ping 0 0\npong 0 0\nquery 2 70\nhit 1 100\npush 0 0\nother 2 56\n"
            "total 5 226\nok\n");
}

}  // namespace
}  // namespace qv::console
