// The Config page's listen port over real loopback sockets: what Update
// takes and refuses, and that the servent goes on serving on the old port
// until the new one is open. Driven as a front end does: change the model,
// then notify the page; messages are caught where the window would show a
// message box.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialog/ids.h"
#include "support/scripted_peer.h"
#include "support/servent_harness.h"
#include "support/wait_for.h"

namespace qv {
namespace {

namespace ids = dialog::ids;
using dialog::Notify;
using test::ScriptedPeer;
using test::waitFor;

class ConfigListenPort : public ::testing::Test {
 protected:
  ConfigListenPort() {
    s->start();
    s.dialogs().setMessageSink([this](const std::string& m) { messages.push_back(m); });
  }
  ~ConfigListenPort() override { s.dialogs().setMessageSink(nullptr); }

  dialog::Control& field() { return s.dialogs().config.at(ids::config::kPort); }
  std::uint16_t listening() { return s->listener().port(); }
  // Types `text` into the port field and presses Update: the messages it brought.
  std::vector<std::string> update(const std::string& text) {
    messages.clear();
    field().setText(text);
    dialog::Dialog& page = s.dialogs().config;
    page.notify(page.at(ids::config::kUpdatePort), Notify::Clicked);
    return messages;
  }
  // Moves the servent to a port given by number: one held for it until it
  // listens there, so that nobody else can take it in between.
  std::uint16_t moveToAFreePort() {
    const test::HeldPort held(test::HeldPort::kServentListens);
    EXPECT_EQ(update(held.text()), std::vector<std::string>{});
    return held.port();
  }
  // A link handshaken on `port` with a fresh peer: the servent serves there.
  bool servesOn(std::uint16_t port) {
    const int before = s->links().linkCounts().handshaken;
    peers.push_back(std::make_unique<ScriptedPeer>(loop));
    ScriptedPeer& peer = *peers.back();
    peer.connectTo(port);
    peer.sendConnect();
    return waitFor(loop, [&] { return s->links().linkCounts().handshaken == before + 1; });
  }

  platform::EventLoop loop;
  test::ServentHarness s{loop, "port=0\nkeepupnet=0\n"};
  std::vector<std::string> messages;
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
};

std::string refusal(const std::string& typed, std::uint16_t listening) {
  return "\"" + typed + "\" is not a port number (0 to 65535): still listening on port " +
         std::to_string(listening) + ".";
}

// Ports 0 to 65535 are taken as typed (a port that cannot be opened is told
// under its own number, never a wrapped one); anything else is refused with
// a message, the field shows the port in effect again and nothing moves.
TEST_F(ConfigListenPort, UpdateTakesPorts0To65535AndRefusesAnythingElse) {
  moveToAFreePort();
  const struct {
    std::string typed;
    std::optional<std::uint16_t> port;  // nothing: refused
  } cases[] = {
      {"70000", std::nullopt},
      {"-1", std::nullopt},
      {"abc", std::nullopt},
      {"65536", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+80", std::nullopt},
      {"80x", std::nullopt},
      {"8 0", std::nullopt},
      {"65535", 65535},
      {"1", 1},
      {" 0 ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("typed \"" + c.typed + "\"");
    const std::uint16_t before = listening();
    const std::string shown = field().text();
    const std::uint16_t advertised = s->identity().port();
    const std::vector<std::string> said = update(c.typed);
    if (!c.port) {
      EXPECT_EQ(said, std::vector<std::string>{refusal(c.typed, before)});
      EXPECT_EQ(field().text(), shown);
      EXPECT_EQ(listening(), before);
      EXPECT_EQ(s->identity().port(), advertised);
    } else if (*c.port == 0) {
      EXPECT_EQ(said, std::vector<std::string>{});
      EXPECT_NE(listening(), 0);
      EXPECT_NE(listening(), before) << "a port the system picks";
      EXPECT_EQ(field().text(), "0");
    } else if (said.empty()) {
      EXPECT_EQ(listening(), *c.port);
      EXPECT_EQ(s->identity().port(), *c.port);
      EXPECT_EQ(field().text(), std::to_string(*c.port));
    } else {
      // Taken by another program, or not ours to open: told under its number.
      ASSERT_EQ(said.size(), 1u);
      EXPECT_TRUE(said[0].starts_with("Port " + std::to_string(*c.port) + " is already in use") ||
                  said[0].starts_with("Cannot listen on port " + std::to_string(*c.port) + " ("))
          << said[0];
      EXPECT_EQ(listening(), before);
      EXPECT_EQ(field().text(), shown);
    }
  }
}

// A port another socket holds: the servent says so and goes on serving on
// the old port, which pongs and hits still carry.
TEST_F(ConfigListenPort, ATakenPortKeepsTheServentOnTheOldOne) {
  const std::uint16_t old = moveToAFreePort();
  test::TestListener taken(loop);
  const std::size_t sockets = loop.openSocketCount();

  EXPECT_EQ(update(std::to_string(taken.port())),
            std::vector<std::string>{"Port " + std::to_string(taken.port()) +
                                     " is already in use by another program: still listening "
                                     "on port " +
                                     std::to_string(old) + "."});
  EXPECT_EQ(field().text(), std::to_string(old));
  EXPECT_EQ(listening(), old);
  EXPECT_EQ(s->identity().port(), old);
  EXPECT_EQ(loop.openSocketCount(), sockets) << "the socket that failed is not kept";
  EXPECT_TRUE(servesOn(old));
  EXPECT_EQ(taken.accepted(), 0);
}

// A free port: the servent serves there, and the old one is closed, not
// kept beside it; links made on the old one stay.
TEST_F(ConfigListenPort, AFreePortIsServedAndTheOldOneCloses) {
  const std::uint16_t old = listening();
  ASSERT_TRUE(servesOn(old));
  const std::size_t sockets = loop.openSocketCount();

  const std::uint16_t next = moveToAFreePort();
  EXPECT_EQ(listening(), next);
  EXPECT_EQ(s->identity().port(), next);
  EXPECT_EQ(field().text(), std::to_string(next));
  EXPECT_EQ(loop.openSocketCount(), sockets) << "one listening socket, not two";
  EXPECT_TRUE(servesOn(next));
  EXPECT_FALSE(peers.front()->closed());

  ScriptedPeer late(loop);
  late.connectTo(old);
  ASSERT_TRUE(waitFor(loop, [&] { return late.connected() || late.connectError() != 0; }));
  EXPECT_FALSE(late.connected()) << "nothing listens on the old port";
}

// Update on the port already served keeps its socket as it is.
TEST_F(ConfigListenPort, TheSamePortAgainChangesNothing) {
  const std::uint16_t port = moveToAFreePort();
  const platform::Socket socket = s->listener().socket();
  EXPECT_EQ(update(" " + std::to_string(port)), std::vector<std::string>{});
  EXPECT_EQ(s->listener().socket(), socket);
  EXPECT_EQ(field().text(), std::to_string(port));
  EXPECT_TRUE(servesOn(port));
}

// A port typed but never applied is saved for the next start when it is
// one; otherwise the port in effect is saved.
TEST(ConfigListenPortSaved, OnlyAPortIsSaved) {
  const struct {
    std::string typed;
    std::string saved;
  } cases[] = {{"70000", "0"}, {"abc", "0"}, {"-1", "0"}, {" 4000 ", "4000"}};
  for (const auto& c : cases) {
    platform::EventLoop loop;
    test::ServentHarness s(loop, "port=0\nkeepupnet=0\n");
    s->start();
    s.dialogs().config.at(ids::config::kPort).setText(c.typed);
    s->shutdown();
    const std::string file = s.box.read("quorvane.ini");
    EXPECT_NE(file.find("\nport=" + c.saved + "\n"), std::string::npos) << c.typed << ":\n" << file;
  }
}

}  // namespace
}  // namespace qv
