#include "console/console.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace qv::console {

namespace {

using dialog::Control;
using dialog::ControlKind;
using dialog::Dialog;

constexpr const char* kHelp =
    "commands:\n"
    "  help                          this list\n"
    "  pages                         the dialog names\n"
    "  show PAGE                     every control of a dialog, with lists and rows\n"
    "  get PAGE CONTROL              text, check state (1/0), list items or rows (* = selected)\n"
    "  set PAGE CONTROL TEXT         replace the text (the rest of the line, may be empty)\n"
    "  check PAGE CONTROL on|off     set a check box, then click it\n"
    "  press PAGE CONTROL            click a button\n"
    "  select PAGE CONTROL N...|none select rows of a list view, or an item of a list box\n"
    "  dblclick PAGE CONTROL N [COL] double-click an item, or a row (in column COL, 0 if none)\n"
    "  header PAGE CONTROL COLUMN    click a column header of a list view\n"
    "  tip PAGE CONTROL N            the tooltip of a list view's row (nothing when none)\n"
    "  choose FOLDER|cancel          answer a page's request for a folder (Add directory, ...)\n"
    "  wait MS                       let the program run MS milliseconds\n"
    "  counters                      descriptors and bytes received, by kind\n"
    "  quit                          shut down in order\n"
    "PAGE: main, gnutellaNet, Uploads, Downloads, Search, Monitor, Config.\n"
    "CONTROL: an id, a caption or text, or a list view name (ConnectionList, ResultList,\n"
    "  UploadList, DownloadList, QueueList); several words in double quotes.\n";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view skipBlanks(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  return s.substr(i);
}

std::string_view trimTrailingBlanks(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && isBlank(s[n - 1])) --n;
  return s.substr(0, n);
}

// The next blank-separated word; `rest` moves past it.
std::string_view nextWord(std::string_view& rest) {
  rest = skipBlanks(rest);
  std::size_t n = 0;
  while (n < rest.size() && !isBlank(rest[n])) ++n;
  std::string_view word = rest.substr(0, n);
  rest.remove_prefix(n);
  return word;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decimal digits only, at most `max`.
std::optional<std::uint64_t> parseNumber(std::string_view s, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value > max) return std::nullopt;
  return value;
}

// Text made safe for one output line: control bytes (line breaks included,
// and tabs unless kept) are shown as \xNN.
std::string printable(std::string_view s, bool keepTab) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && !(keepTab && c == '\t')) || u == 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// A user's text quoted in an error message, cut to a sensible length.
std::string quoteInput(std::string_view s) {
  constexpr std::size_t kMax = 80;
  // Appended piece by piece: GCC 12's -Wrestrict misfires on "'" + string.
  std::string out = "'";
  out += printable(s.substr(0, kMax), false);
  if (s.size() > kMax) out += "...";
  out += "'";
  return out;
}

// Text in double quotes for `show`, line breaks and tabs written as escapes.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        out += printable(std::string_view(&c, 1), false);
    }
  }
  return out + "\"";
}

// The lines of a window text; "\r\n", "\n" and "\r" all end a line.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') {
      lines.push_back(s.substr(start, i - start));
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  lines.push_back(s.substr(start));
  return lines;
}

const char* kindName(ControlKind kind) {
  switch (kind) {
    case ControlKind::Static:
      return "static";
    case ControlKind::GroupBox:
      return "group";
    case ControlKind::Button:
      return "button";
    case ControlKind::CheckBox:
      return "checkbox";
    case ControlKind::Edit:
      return "edit";
    case ControlKind::ListBox:
      return "listbox";
    case ControlKind::ListView:
      return "listview";
  }
  return "?";
}

std::string rowLine(const dialog::ListRow& row, std::size_t columns) {
  std::string line = row.selected ? "*" : "";
  const std::size_t n = std::max(columns, row.texts.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) line += '\t';
    if (i < row.texts.size()) line += printable(row.texts[i], false);
  }
  return line;
}

// Reads a CONTROL argument: a word or a text in double quotes. When
// `toEnd`, an unquoted argument is the rest of the line.
bool nextControlToken(std::string_view& rest, bool toEnd, std::string_view& token,
                      std::string& error) {
  rest = skipBlanks(rest);
  if (rest.empty()) {
    error = "missing control";
    return false;
  }
  if (rest.front() == '"') {
    const std::size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) {
      error = "missing closing quote";
      return false;
    }
    token = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty() && !isBlank(rest.front())) {
      error = "blank expected after closing quote";
      return false;
    }
    return true;
  }
  if (toEnd) {
    token = trimTrailingBlanks(rest);
    rest = {};
  } else {
    token = nextWord(rest);
  }
  return true;
}

// By id, by list-view name or by caption/text (first in dialog order).
Control* findControl(const Dialog& dialog, std::string_view token) {
  if (auto id = parseNumber(token, static_cast<std::uint64_t>(std::numeric_limits<int>::max()))) {
    return dialog.find(static_cast<int>(*id));
  }
  if (token.empty()) return nullptr;
  for (const auto& c : dialog.controls()) {
    if ((c->kind() == ControlKind::ListView && equalsNoCase(c->name(), token)) ||
        equalsNoCase(c->text(), token)) {
      return c.get();
    }
  }
  return nullptr;
}

void showDialog(const Dialog& d, std::string& out) {
  out += d.name() + " (dialog " + std::to_string(d.id()) + ") " + quoted(d.caption()) + " " +
         std::to_string(d.width()) + "x" + std::to_string(d.height()) +
         (d.visible() ? " shown" : " hidden") + "\n";
  for (const auto& cp : d.controls()) {
    const Control& c = *cp;
    std::string line = "  ";
    line += c.id() == dialog::kNoId ? std::string("-") : std::to_string(c.id());
    line += ' ';
    line += kindName(c.kind());
    if (c.kind() == ControlKind::ListView) {
      line += ' ' + printable(c.name(), false);
    } else {
      line += ' ' + quoted(c.text());
    }
    if (c.kind() == ControlKind::CheckBox) line += c.checked() ? " [x]" : " [ ]";
    if (c.has(dialog::kReadOnly)) line += " read-only";
    if (c.has(dialog::kDefaultButton)) line += " default";
    if (!c.visible()) line += " hidden";
    out += line + "\n";
    if (c.kind() == ControlKind::ListBox) {
      for (int i = 0; i < c.itemCount(); ++i) {
        out += std::string(i == c.selectedItem() ? "    * " : "      ") + std::to_string(i) + ": " +
               printable(c.items()[static_cast<std::size_t>(i)], false) + "\n";
      }
    } else if (c.kind() == ControlKind::ListView) {
      std::string header = "      columns:";
      for (const dialog::ListColumn& col : c.columns()) {
        header += ' ';
        header += quoted(col.title);
      }
      out += header + "\n";
      for (int i = 0; i < c.rowCount(); ++i) {
        const dialog::ListRow& row = c.rows()[static_cast<std::size_t>(i)];
        std::string cells = rowLine(row, c.columns().size());
        if (row.selected) cells.erase(0, 1);
        out += std::string(row.selected ? "    * " : "      ") + std::to_string(i) + ": " + cells +
               "\n";
      }
    }
  }
}

void getControl(const Control& c, std::string& out) {
  switch (c.kind()) {
    case ControlKind::CheckBox:
      out += c.checked() ? "1\n" : "0\n";
      return;
    case ControlKind::ListBox:
      for (int i = 0; i < c.itemCount(); ++i) {
        if (i == c.selectedItem()) out += '*';
        out += printable(c.items()[static_cast<std::size_t>(i)], true) + "\n";
      }
      return;
    case ControlKind::ListView:
      for (const dialog::ListRow& row : c.rows()) out += rowLine(row, c.columns().size()) + "\n";
      return;
    case ControlKind::Static:
    case ControlKind::GroupBox:
    case ControlKind::Button:
    case ControlKind::Edit:
      for (std::string_view line : splitLines(c.text())) out += printable(line, true) + "\n";
      return;
  }
}

// The commands that act on a page or one of its controls.
enum class ControlCommand { Show, Get, Set, Check, Press, Select, DblClick, Header, Tip };

std::optional<ControlCommand> controlCommand(std::string_view word) {
  using C = ControlCommand;
  static constexpr std::pair<const char*, C> kCommands[] = {
      {"show", C::Show},         {"get", C::Get},       {"set", C::Set},
      {"check", C::Check},       {"press", C::Press},   {"select", C::Select},
      {"dblclick", C::DblClick}, {"header", C::Header}, {"tip", C::Tip},
  };
  for (const auto& [name, value] : kCommands) {
    if (equalsNoCase(word, name)) return value;
  }
  return std::nullopt;
}

bool isList(const Control& c) {
  return c.kind() == ControlKind::ListBox || c.kind() == ControlKind::ListView;
}

int listCount(const Control& c) {
  return c.kind() == ControlKind::ListBox ? c.itemCount() : c.rowCount();
}

// Each command on a control reads its arguments from `rest` and returns the
// error it met, empty when it ran.

std::string setText(Control& c, std::string_view rest) {
  if (isList(c)) return "a list has no text to set";
  // One blank separates the control from the text, which keeps any further
  // blanks.
  if (!rest.empty()) rest.remove_prefix(1);
  c.setText(std::string(rest));
  return {};
}

std::string check(Dialog& dialog, Control& c, std::string_view rest) {
  if (c.kind() != ControlKind::CheckBox) return "not a check box";
  const std::string_view state = nextWord(rest);
  bool on = false;
  if (equalsNoCase(state, "on") || state == "1") {
    on = true;
  } else if (!equalsNoCase(state, "off") && state != "0") {
    return state.empty() ? "missing on|off" : "on or off expected, not " + quoteInput(state);
  }
  if (!nextWord(rest).empty()) return "unexpected text after on|off";
  c.setChecked(on);
  dialog.notify(c, dialog::Notify::Clicked);
  return {};
}

std::string press(Dialog& dialog, Control& c) {
  if (c.kind() == ControlKind::CheckBox) {
    if (c.has(dialog::kAutoCheck)) c.setChecked(!c.checked());
  } else if (c.kind() != ControlKind::Button) {
    return "not a button";
  }
  dialog.notify(c, dialog::Notify::Clicked);
  return {};
}

std::string select(Dialog& dialog, Control& c, std::string_view rest) {
  if (!isList(c)) return "not a list";
  const int count = listCount(c);
  std::vector<int> indices;
  bool none = false;
  for (std::string_view word = nextWord(rest); !word.empty(); word = nextWord(rest)) {
    if (equalsNoCase(word, "none")) {
      none = true;
      continue;
    }
    const auto n = parseNumber(word, static_cast<std::uint64_t>(count > 0 ? count - 1 : 0));
    if (!n || count == 0) {
      return parseNumber(word, std::numeric_limits<std::uint32_t>::max())
                 ? "index " + quoteInput(word) + " out of range"
                 : "bad number " + quoteInput(word);
    }
    indices.push_back(static_cast<int>(*n));
  }
  if (none == !indices.empty()) return none ? "none takes no index" : "missing index (or none)";
  if (c.kind() == ControlKind::ListBox) {
    if (indices.size() > 1) return "a list box selects one item";
    c.setSelectedItem(none ? -1 : indices.front());
    if (c.has(dialog::kNotify)) dialog.notify(c, dialog::Notify::SelectionChanged);
    return {};
  }
  if (indices.size() > 1 && !c.has(dialog::kMultiSelect)) return "this list selects one row";
  c.clearRowSelection();
  for (int i : indices) c.setRowSelected(i, true);
  return {};
}

// A column number of a list view, from `word`; `what` names it in errors.
std::string columnOf(const Control& c, std::string_view word, const char* what, int* column) {
  const auto n = parseNumber(word, std::numeric_limits<std::uint32_t>::max());
  if (!n) return word.empty() ? std::string("missing ") + what : "bad number " + quoteInput(word);
  if (*n >= c.columns().size()) return std::string(what) + " " + quoteInput(word) + " out of range";
  *column = static_cast<int>(*n);
  return {};
}

std::string doubleClick(Dialog& dialog, Control& c, std::string_view rest) {
  if (!isList(c)) return "not a list";
  const std::string_view word = nextWord(rest);
  const auto n = parseNumber(word, std::numeric_limits<std::uint32_t>::max());
  if (!n) return word.empty() ? "missing index" : "bad number " + quoteInput(word);
  if (*n >= static_cast<std::uint64_t>(listCount(c))) {
    return "index " + quoteInput(word) + " out of range";
  }
  const int index = static_cast<int>(*n);
  if (c.kind() == ControlKind::ListBox) {
    c.setSelectedItem(index);
    if (c.has(dialog::kNotify)) dialog.notify(c, dialog::Notify::DoubleClicked);
    return {};
  }
  const std::string_view columnWord = nextWord(rest);
  int column = 0;
  if (!columnWord.empty()) {
    if (std::string error = columnOf(c, columnWord, "column", &column); !error.empty()) {
      return error;
    }
  }
  c.clearRowSelection();
  c.setRowSelected(index, true);
  dialog.notify(c, dialog::Notify::RowActivated, index, column);
  return {};
}

std::string clickHeader(Dialog& dialog, Control& c, std::string_view rest) {
  if (c.kind() != ControlKind::ListView) return "not a list view";
  int column = 0;
  if (std::string error = columnOf(c, nextWord(rest), "column", &column); !error.empty()) {
    return error;
  }
  dialog.notify(c, dialog::Notify::ColumnClicked, column);
  return {};
}

// The tooltip of row N, a line for each of its lines; nothing when it has none.
std::string rowTooltip(const Control& c, std::string_view rest, std::string& out) {
  if (c.kind() != ControlKind::ListView) return "not a list view";
  const std::string_view word = nextWord(rest);
  const auto n = parseNumber(word, std::numeric_limits<std::uint32_t>::max());
  if (!n) return word.empty() ? "missing index" : "bad number " + quoteInput(word);
  if (*n >= static_cast<std::uint64_t>(c.rowCount())) {
    return "index " + quoteInput(word) + " out of range";
  }
  if (!nextWord(rest).empty()) return "unexpected text after the index";
  const std::string& tooltip = c.rowTooltip(static_cast<int>(*n));
  if (tooltip.empty()) return {};
  for (std::string_view line : splitLines(tooltip)) out += printable(line, true) + "\n";
  return {};
}

// A command on a page or one of its controls: what it prints goes to `out`,
// what went wrong to `error`.
void runControlCommand(dialog::Dialogs& dialogs, ControlCommand cmd, std::string_view rest,
                       std::string& out, std::string& error) {
  const std::string_view pageName = nextWord(rest);
  if (pageName.empty()) {
    error = "missing page";
    return;
  }
  Dialog* dialog = dialogs.byName(pageName);
  if (dialog == nullptr) {
    error = "unknown page " + quoteInput(pageName);
    return;
  }
  if (cmd == ControlCommand::Show) {
    showDialog(*dialog, out);
    return;
  }
  std::string_view token;
  const bool lastArgument = cmd == ControlCommand::Get || cmd == ControlCommand::Press;
  if (!nextControlToken(rest, lastArgument, token, error)) return;
  Control* control = findControl(*dialog, token);
  if (control == nullptr) {
    error = "unknown control " + quoteInput(token);
    return;
  }
  if (lastArgument && !skipBlanks(rest).empty()) {
    error = "unexpected text after the control";
    return;
  }
  Control& c = *control;
  switch (cmd) {
    case ControlCommand::Show:
      return;
    case ControlCommand::Get:
      getControl(c, out);
      return;
    case ControlCommand::Set:
      error = setText(c, rest);
      return;
    case ControlCommand::Check:
      error = check(*dialog, c, rest);
      return;
    case ControlCommand::Press:
      error = press(*dialog, c);
      return;
    case ControlCommand::Select:
      error = select(*dialog, c, rest);
      return;
    case ControlCommand::DblClick:
      error = doubleClick(*dialog, c, rest);
      return;
    case ControlCommand::Header:
      error = clickHeader(*dialog, c, rest);
      return;
    case ControlCommand::Tip:
      error = rowTooltip(c, rest, out);
      return;
  }
}

}  // namespace
Console::Console(platform::EventLoop& loop, dialog::Dialogs& dialogs,
                 std::function<void(std::string_view)> out, std::function<void()> quit)
    : dialogs_(dialogs),
      out_(std::move(out)),
      quit_(std::move(quit)),
      timer_(std::make_unique<platform::Timer>(loop, [this] { onWaitTimer(); })) {
  dialogs_.setMessageSink([this](const std::string& text) { out_("message: " + text + "\n"); });
}

Console::~Console() {
  dialogs_.setMessageSink(nullptr);
  *alive_ = false;
}

void Console::chooseFolder(const std::string&, const std::string&, Done done) {
  folderRequest_ = std::move(done);
}

void Console::feed(std::string_view bytes) {
  if (closed_ || stopped_) return;
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::string_view chunk = bytes.substr(0, lf);
    if (!discarding_) {
      if (partial_.size() + chunk.size() > kMaxLineLength) {
        discarding_ = true;
        partial_.clear();
      } else {
        partial_.append(chunk);
      }
    }
    if (lf == std::string_view::npos) break;
    bytes.remove_prefix(lf + 1);
    if (discarding_) {
      pending_.push_back(Line{{}, true});
      discarding_ = false;
    } else {
      if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
      pending_.push_back(Line{std::move(partial_), false});
      partial_.clear();
    }
  }
  drain();
}

void Console::endOfInput() {
  if (closed_) return;
  closed_ = true;
  if (discarding_) {
    pending_.push_back(Line{{}, true});
  } else if (!partial_.empty()) {
    if (partial_.back() == '\r') partial_.pop_back();
    pending_.push_back(Line{std::move(partial_), false});
  }
  partial_.clear();
  discarding_ = false;
  drain();
}

void Console::drain() {
  if (draining_) return;  // a command fed more input: the outer loop runs it
  const std::shared_ptr<bool> alive = alive_;
  draining_ = true;
  while (!waiting_ && !stopped_ && !pending_.empty()) {
    const Line line = std::move(pending_.front());
    pending_.pop_front();
    runLine(line);
    if (!*alive) return;
  }
  draining_ = false;
}

void Console::onWaitTimer() {
  if (!waiting_) return;
  const std::shared_ptr<bool> alive = alive_;
  waiting_ = false;
  out_("ok\n");
  if (!*alive) return;
  if (waitEnded_) {
    const auto callback = waitEnded_;
    callback();
    if (!*alive) return;
  }
  drain();
}

void Console::runLine(const Line& line) {
  if (line.tooLong) {
    out_("error: line too long\n");
    return;
  }
  std::string_view rest = line.text;
  const std::string_view command = nextWord(rest);
  if (command.empty() || command.front() == '#') return;

  std::string out;
  std::string error;
  const auto reply = [&] {
    out += error.empty() ? std::string("ok\n") : "error: " + error + "\n";
    out_(out);
  };

  if (equalsNoCase(command, "help")) {
    out += kHelp;
    return reply();
  }
  if (equalsNoCase(command, "counters")) {
    if (counters_) {
      out += counters_();
    } else {
      error = "no counters here";
    }
    return reply();
  }
  if (equalsNoCase(command, "pages")) {
    for (Dialog* d : dialogs_.all()) out += d->name() + "\n";
    return reply();
  }
  if (equalsNoCase(command, "quit")) {
    stopped_ = true;
    out_("ok\n");
    // The shutdown may destroy this console: nothing may follow.
    const auto quit = quit_;
    if (quit) quit();
    return;
  }
  if (equalsNoCase(command, "choose")) {
    rest = skipBlanks(rest);
    if (!folderRequest_) {
      error = "no folder asked for";
    } else if (rest.empty()) {
      error = "missing folder (or cancel)";
    } else {
      // The answer goes out first: the page's reaction is the next command's to see.
      const Done done = std::move(folderRequest_);
      folderRequest_ = nullptr;
      reply();
      if (equalsNoCase(rest, "cancel")) {
        done(std::nullopt);
      } else {
        done(std::string(rest));
      }
      return;
    }
    return reply();
  }
  if (equalsNoCase(command, "wait")) {
    const std::string_view word = nextWord(rest);
    const auto ms = parseNumber(word, kMaxWaitMs);
    if (word.empty()) {
      error = "missing milliseconds";
    } else if (!ms) {
      error = "bad number " + quoteInput(word);
    } else {
      waiting_ = true;
      timer_->startOnce(*ms);
      return;  // "ok" when the timer fires
    }
    return reply();
  }

  const std::optional<ControlCommand> cmd = controlCommand(command);
  if (!cmd) {
    error = "unknown command " + quoteInput(command);
    return reply();
  }
  runControlCommand(dialogs_, *cmd, rest, out, error);
  reply();
}

}  // namespace qv::console
