// quorvane: command line, then the servent with its front end.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "console/console.h"
#include "core/servent.h"
#include "net/connection_table.h"
#include "node/product.h"
#include "pages/pages.h"
#include "platform/event_loop.h"
#include "platform/paths.h"
#include "platform/port_mapper.h"

#ifdef QV_HAVE_GUI
#include "gui/window_app.h"
#endif

namespace {

constexpr const char* kUsage =
    "Usage: quorvane [--headless] [--settings FILE] [--port-file FILE]\n"
    "                [--links-per-address N]\n"
    "       quorvane --help | --version\n"
    "\n"
    "A Gnutella 0.4 servent: network node, search client, HTTP file server\n"
    "and download client on one port.\n"
    "\n"
    "  --headless       run without a window, even when a display is available;\n"
    "                   commands are read on standard input (type \"help\" for\n"
    "                   the list). Without a display every run is headless.\n"
    "  --settings FILE  use FILE as the settings file instead of the one beside\n"
    "                   the program (its name with the extension \"ini\")\n"
    "  --port-file FILE write the port listened on to FILE (one line) once\n"
    "                   listening, and again when it changes; with port=0 in\n"
    "                   the settings, this is the port the system picked\n"
    "  --links-per-address N\n"
    "                   let one address hold up to N incoming connections\n"
    "                   (default 8): for networks of programs on one machine\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "\n"
    "The host list \"gnutella.net\" is read from and written to the current folder.\n";

struct Options {
  bool headless = false;
  std::string settingsPath;
  std::string portFile;
  int linksPerAddress = 0;  // 0: the servent's own limit
};

// A number of links from 1 to the number of connection slots.
bool parseLinkLimit(std::string_view text, int* limit) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > qv::net::kSlotCount) {
    return false;
  }
  *limit = value;
  return true;
}

// Returns -1 to go on, else the exit status.
int parseArguments(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s\n", qv::node::kProductName);
      return 0;
    }
    if (arg == "--headless") {
      options->headless = true;
    } else if (arg == "--settings" && i + 1 < argc) {
      options->settingsPath = argv[++i];
    } else if (arg.starts_with("--settings=")) {
      options->settingsPath = std::string(arg.substr(std::strlen("--settings=")));
    } else if (arg == "--port-file" && i + 1 < argc) {
      options->portFile = argv[++i];
    } else if (arg.starts_with("--port-file=")) {
      options->portFile = std::string(arg.substr(std::strlen("--port-file=")));
    } else if (arg == "--links-per-address" && i + 1 < argc &&
               parseLinkLimit(argv[i + 1], &options->linksPerAddress)) {
      ++i;  // the number is taken
    } else if (arg.starts_with("--links-per-address=") &&
               parseLinkLimit(arg.substr(std::strlen("--links-per-address=")),
                              &options->linksPerAddress)) {
      // taken
    } else {
      std::fprintf(stderr, "quorvane: unknown or incomplete option '%s'\n%s", argv[i], kUsage);
      return 2;
    }
  }
  return -1;
}

// Standard descriptors that are closed would be handed to the first sockets.
void keepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  }
}

// The port as one line, written beside the file and renamed over it, so that
// a reader never sees a partial number. A file that cannot be written is said
// on standard error; the servent runs on regardless.
void writePortFile(const std::string& path, std::uint16_t port) {
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "w");
  const bool written = file != nullptr && std::fprintf(file, "%u\n", unsigned{port}) > 0;
  if (file != nullptr && std::fclose(file) == 0 && written &&
      std::rename(temporary.c_str(), path.c_str()) == 0) {
    return;
  }
  std::fprintf(stderr, "quorvane: cannot write the port file %s: %s\n", path.c_str(),
               std::strerror(errno));
}

void writeOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  keepStandardDescriptorsOpen();
  std::signal(SIGPIPE, SIG_IGN);

  Options options;
  if (const int status = parseArguments(argc, argv, &options); status >= 0) return status;
  if (options.settingsPath.empty()) {
    options.settingsPath = qv::platform::settingsPathFor(qv::platform::programPath());
  }
  qv::platform::EventLoop loop;
  qv::core::ServentOptions serventOptions{options.settingsPath};
  if (options.linksPerAddress > 0) serventOptions.linksPerAddress = options.linksPerAddress;
  serventOptions.portMappers = [] {
    qv::net::PortMapping::Mappers mappers;
    mappers.push_back(qv::platform::makeNatPmpMapper());
    mappers.push_back(qv::platform::makeUpnpMapper());
    return mappers;
  };
  if (!options.portFile.empty()) {
    serventOptions.onListening = [path = options.portFile](std::uint16_t port) {
      writePortFile(path, port);
    };
  }
  // The dialogs outlive the pages, which draw into them.
  qv::dialog::Dialogs dialogs;
  qv::core::Servent servent(loop, std::move(serventOptions));
  qv::pages::Pages pages(servent, dialogs);
#ifdef QV_HAVE_GUI
  if (!options.headless && qv::gui::displayAvailable()) {
    return qv::gui::runWindowed(argc, argv, loop, servent, pages);
  }
#endif
  servent.start();

  bool quitting = false;
  auto quit = [&] {
    if (quitting) return;
    quitting = true;
    servent.shutdown();  // what it could not save is reported on the way out
    loop.stop();
  };
  qv::console::Console console(loop, dialogs, writeOut, quit);
  console.setCounters([&] { return qv::node::formatReceivedByKind(servent.counters().received); });
  pages.setFolderBrowser(&console);
  std::unique_ptr<qv::platform::InputReader> input;
  input =
      std::make_unique<qv::platform::InputReader>(loop, STDIN_FILENO, [&](std::string_view bytes) {
        if (bytes.empty()) {
          console.endOfInput();  // the servent goes on serving
          return;
        }
        console.feed(bytes);
        // Read no further while a `wait` holds the lines back.
        if (console.waiting() && input) input->pause();
      });
  console.setWaitEndedCallback([&] { input->resume(); });
  qv::platform::SignalWatcher onInterrupt(loop, SIGINT, quit);
  qv::platform::SignalWatcher onTerminate(loop, SIGTERM, quit);

  loop.run();
  // Changes that could not be saved are lost: said so, and the exit status
  // tells a script.
  const std::string notSaved = servent.shutdown();
  std::fputs(notSaved.c_str(), stderr);
  return notSaved.empty() ? 0 : 1;
}
