// Downloads over real loopback sockets from an HTTP server the test scripts:
// the exact request each download sends, how every kind of answer ends
// (whole, resumed, cut short, refused, malformed, silent, unwritable), what
// lands in the download folder and that nothing lands anywhere else, the
// statuses a row shows, Resume and Abort from the Downloads page, and the
// queue behind "Maximum simultaneous downloads:".
#include <gtest/gtest.h>

#include "download_fixture.h"

namespace qv::download_test {
namespace {

// One download per answer, each from its own server, checked end to end: the
// request, the row's statuses, the file left behind, the record freed.
TEST_F(DownloadTest, EachAnswerEndsTheDownloadAsItShould) {
  const std::string whole = pattern(5000, 1);
  const std::string first = whole.substr(0, 3000);
  const std::string rest = whole.substr(3000);
  const std::string classic = classicHead(5000);
  struct Case {
    const char* label;
    std::optional<std::string> before;  // the local file before the download
    std::uint64_t from;                 // the Range the request must carry
    std::vector<std::string> pieces;    // the answer, one write per piece
    bool serverCloses;                  // the server closes after the pieces
    const char* status;
    std::string after;  // the local file afterwards ("" also when there is none)
  };
  const std::vector<Case> cases = {
      {"a new file, classic head, then the body in two writes",
       std::nullopt,
       0,
       {classic, whole.substr(0, 2000), whole.substr(2000)},
       true,
       "Complete",
       whole},
      {"head and body in one read", std::nullopt, 0, {classic + whole}, true, "Complete", whole},
      {"the head cut inside the status line and elsewhere",
       std::nullopt,
       0,
       {"HTT", "P/1.0 20", "0 OK\r\nContent-Le", "ngth: 5000\r", "\n\r\n" + whole.substr(0, 10),
        whole.substr(10)},
       true,
       "Complete",
       whole},
      {"206 with Content-Range continues a partial file",
       first,
       3000,
       {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 3000-4999/5000\r\n"
        "Content-Length: 2000\r\n\r\n",
        rest},
       true,
       "Complete",
       whole},
      {"the classic range form bytes=A-B/C",
       first,
       3000,
       {"HTTP 200 OK\r\nContent-length: 5000\r\nContent-range: bytes=3000-4999/5000\r\n\r\n" +
        rest},
       true,
       "Complete",
       whole},
      {"header name and unit in any case",
       first,
       3000,
       {"HTTP/1.0 206 Partial Content\r\nCONTENT-RANGE: Bytes 3000-4999/5000\r\n\r\n", rest},
       true,
       "Complete",
       whole},
      {"206 without Content-Range cannot be placed",
       first,
       3000,
       {"HTTP/1.1 206 Partial Content\r\n\r\n" + rest},
       false,
       "Error",
       first},
      {"a server ignoring Range resends the whole file",
       first,
       3000,
       {"HTTP/1.0 200 OK\r\nContent-Length: 5000\r\n\r\n", whole.substr(0, 1000),
        whole.substr(1000, 2500), whole.substr(3500)},
       true,
       "Complete",
       whole},
      {"the whole file again with a Content-Range from 0",
       first,
       3000,
       {"HTTP/1.1 200 OK\r\nContent-Range: bytes 0-4999/5000\r\n\r\n" + whole},
       true,
       "Complete",
       whole},
      {"a body longer than the file is cut, the servent closes",
       std::nullopt,
       0,
       {classic + whole + pattern(3000, 9)},
       false,
       "Complete",
       whole},
      {"a Content-Range starting elsewhere",
       first,
       3000,
       {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2000-4999/5000\r\n\r\n" +
        whole.substr(2000)},
       false,
       "Error",
       first},
      {"a Content-Range that cannot be read",
       first,
       3000,
       {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes */5000\r\n\r\n" + rest},
       false,
       "Error",
       first},
      {"the head only, then the end", std::nullopt, 0, {classic}, true, "Error", ""},
      {"the end after 1000 of 5000 bytes",
       std::nullopt,
       0,
       {classic + whole.substr(0, 1000)},
       true,
       "Error",
       whole.substr(0, 1000)},
      {"404",
       std::nullopt,
       0,
       {"HTTP/1.0 404 Not Found\r\nContent-Type:text/html\r\n\r\n<B>404 NOT FOUND</B>"},
       true,
       "Not Found",
       ""},
      {"404 ended inside its head",
       std::nullopt,
       0,
       {"HTTP/1.0 404 Not Fo"},
       true,
       "Not Found",
       ""},
      {"503 whose head mentions 404 elsewhere",
       first,
       3000,
       {"HTTP/1.0 503 Service Unavailable\r\nRetry-After: 404\r\nContent-Length: 4040\r\n\r\n"},
       true,
       "Error",
       first},
      {"a 500 cut inside its head that mentions 404",
       std::nullopt,
       0,
       {"HTTP/1.1 500 Busy\r\nX-Queue: 404"},
       true,
       "Error",
       ""},
      {"an answer that is not HTTP",
       std::nullopt,
       0,
       {"ICY 200 OK\r\n\r\n" + whole},
       false,
       "Error",
       ""},
      {"a head that never ends within 8 KiB",
       std::nullopt,
       0,
       {"HTTP 200 OK\r\n", std::string(9000, 'x')},
       false,
       "Error",
       ""},
  };
  std::uint32_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ++index;
    const std::string name = "case" + std::to_string(index) + ".bin";
    ScriptedServer server(loop);
    const gnutella::SearchResult r = result(server, name, 5000, index);
    if (c.before) writePartial(r, *c.before);
    const std::uint32_t started = s().counters().downloadsStarted;

    s().downloads().startDownload(r);
    const std::int64_t key = rowKey(name);
    ASSERT_NE(key, 0);
    ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(0); }));
    EXPECT_EQ(server.received(0), expectedRequest(index, name, c.from));
    EXPECT_EQ(s().counters().downloadsStarted, started + 1);
    sendPieces(server, 0, c.pieces);
    if (c.serverCloses) server.close(0);

    ASSERT_TRUE(waitFinished(key)) << status(key);
    EXPECT_EQ(status(key), c.status);
    EXPECT_TRUE(fileHolds(local(name), c.after));
    const std::vector<std::string>& seen = log->history[key];
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], "Connecting");
    EXPECT_EQ(seen[1], "GETting file...");
    EXPECT_EQ(list().cell(list().findRow(key), 0), name);
    EXPECT_EQ(list().cell(list().findRow(key), 1), "5000");
    EXPECT_EQ(s().downloads().downloadSocketOf(key), kInvalidSocket);
    EXPECT_EQ(downloadRecords(), 0);
    // The servent ends what it ends itself: the server sees the connection close.
    if (!c.serverCloses) {
      EXPECT_TRUE(waitFor(loop, [&] { return server.peerClosed(0); }));
    }
    EXPECT_EQ(server.accepted(), 1);
  }
  EXPECT_EQ(list().rowCount(), static_cast<int>(cases.size()));
}

// Whatever a server answers, the local file stays a prefix of the remote
// one. Resumed from 3000 of 10000 bytes: the head must place its body where
// the local file ends (a 206 by its Content-Range; a 200 by its
// Content-Length, the whole file being skipped forward to the end of what is
// here), or nothing is written; a 206 of less than was asked is placed, and
// the rest is asked for next. Asked by urn, an answer that is not this file
// leads to one request by index and name, as a refusal of the urn does.
TEST_F(DownloadTest, TheLocalFileStaysAPrefixOfTheRemoteWhateverTheHead) {
  const std::string remote = pattern(10000, 23);
  const std::string held = remote.substr(0, 3000);
  const std::string rest = remote.substr(3000);
  const auto partial = [](const std::string& range) {
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + range + "\r\n\r\n";
  };
  const auto plain = [](const std::string& length) {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + length + "\r\n\r\n";
  };
  const std::string page = "<html><body>no such file</body></html>";
  struct Case {
    const char* label;
    bool byUrn;
    std::string answer;
    const char* status;
    std::string after;
    // Asked again by index and name from this byte on (0: not asked again),
    // and answered with the rest.
    std::uint64_t againFrom;
  };
  const std::vector<Case> cases = {
      {"206 from where asked", false, partial("3000-9999/10000") + rest, "Complete", remote, 0},
      {"206 of a chunk: the rest is asked for next", false,
       partial("3000-4999/10000") + rest.substr(0, 2000), "Complete", remote, 5000},
      {"206 from elsewhere", false, partial("2000-9999/10000") + remote.substr(2000), "Error", held,
       0},
      {"206 from 0", false, partial("0-9999/10000") + remote, "Error", held, 0},
      {"206 of a file of another size", false, partial("3000-9999/20000") + rest, "Error", held, 0},
      {"200 of the whole file", false, plain("10000") + remote, "Complete", remote, 0},
      {"200 of the remainder", false, plain("7000") + rest, "Complete", remote, 0},
      {"200 of another length", false, plain("6000") + remote.substr(4000), "Error", held, 0},
      {"200 without a length", false, "HTTP/1.0 200 OK\r\n\r\n" + rest, "Error", held, 0},
      {"200 with a web page", false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\n\r\n" + page,
       "Error", held, 0},
      {"by urn: 206 from where asked", true, partial("3000-9999/10000") + rest, "Complete", remote,
       0},
      {"by urn: 200 of the whole file", true, plain("10000") + remote, "Complete", remote, 0},
      {"by urn: a web page", true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\n\r\n" + page,
       "Complete", remote, 3000},
      {"by urn: 200 of another length", true, plain("6000") + remote.substr(4000), "Complete",
       remote, 3000},
      {"by urn: 206 of a file of another size", true, partial("3000-9999/20000") + rest, "Complete",
       remote, 3000},
  };
  const std::string urnRequest = "GET /uri-res/N2R?" + library::sha1Urn(platform::sha1Of(remote)) +
                                 " HTTP/1.0\r\n" + std::string(kAgentLine) +
                                 "Range: bytes=3000-\r\n\r\n";
  std::uint32_t index = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "prefix" + std::to_string(++index) + ".bin";
    ScriptedServer server(loop);
    gnutella::SearchResult r = result(server, name, 10000, index);
    if (c.byUrn) {
      r.sha1 = platform::sha1Of(remote);
      r.hasSha1 = true;
    }
    writePartial(r, held);
    s().downloads().startDownload(r);
    const std::int64_t key = rowKey(name);
    ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(0); }));
    EXPECT_EQ(server.received(0), c.byUrn ? urnRequest : expectedRequest(index, name, 3000));
    server.send(0, c.answer);
    server.close(0);
    if (c.againFrom != 0) {
      ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(1); }));
      EXPECT_TRUE(fileHolds(local(name), remote.substr(0, c.againFrom)))
          << "nothing of the first answer was written but what it placed";
      EXPECT_EQ(server.received(1), expectedRequest(index, name, c.againFrom));
      server.send(
          1, partial(std::to_string(c.againFrom) + "-9999/10000") + remote.substr(c.againFrom));
      server.close(1);
    }
    ASSERT_TRUE(waitFor(loop, [&] {
      const std::string now = status(key);
      return finished(now) || now.starts_with("Error:");
    })) << status(key);
    EXPECT_EQ(status(key), c.status);
    const std::string after = readFile(local(name)).value_or("");
    EXPECT_EQ(after, remote.substr(0, after.size())) << "a prefix of the remote file";
    EXPECT_TRUE(fileHolds(local(name), c.after));
    EXPECT_EQ(server.accepted(), c.againFrom != 0 ? 2 : 1);
    EXPECT_EQ(downloadRecords(), 0);
  }
}

// A download whose whole file is not what its hash promised ends "Error:
// hash mismatch". Resume keeps that copy under a name of its own
// (NAME.mismatch, then NAME.mismatch.2, ...) and starts again from byte 0;
// Clear Completed, by hand or every 250 ms while its box is ticked, clears
// such a row as it clears any other error.
TEST_F(DownloadTest, AHashMismatchResumesFromTheStartAndIsClearedLikeAnError) {
  const std::string good = pattern(3000, 24);
  const std::string bad1 = pattern(3000, 25);
  const std::string bad2 = pattern(3000, 26);
  const std::string urn = library::sha1Urn(platform::sha1Of(good));
  const auto byUrnFrom = [&](std::uint64_t from) {
    return "GET /uri-res/N2R?" + urn + " HTTP/1.0\r\n" + std::string(kAgentLine) +
           "Range: bytes=" + std::to_string(from) + "-\r\n\r\n";
  };
  ScriptedServer server(loop);
  gnutella::SearchResult r = result(server, "song.mp3", 3000, 5);
  r.sha1 = platform::sha1Of(good);
  r.hasSha1 = true;
  const auto mismatchOrComplete = [&](std::int64_t key) {
    return waitFor(loop,
                   [&] { return status(key) == "Complete" || status(key).starts_with("Error"); });
  };

  // Three tries: two whose bytes are not the song, each resumed from 0, then the song.
  s().downloads().startDownload(r);
  const std::int64_t key = rowKey("song.mp3");
  const std::vector<std::string> served = {bad1, bad2, good};
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    if (attempt > 0) {
      selectOnly(list(), list().findRow(key));
      press(ids::downloads::kResume);
    }
    ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(attempt); }));
    EXPECT_EQ(server.received(attempt), byUrnFrom(0));
    EXPECT_FALSE(fs::exists(local("song.mp3"))) << "the bad copy went aside before the request";
    server.send(attempt, classicHead(3000) + served[static_cast<std::size_t>(attempt)]);
    server.close(attempt);
    ASSERT_TRUE(mismatchOrComplete(key));
    EXPECT_EQ(status(key), attempt < 2 ? "Error: hash mismatch" : "Complete");
  }
  EXPECT_TRUE(fileHolds(local("song.mp3"), good));
  EXPECT_TRUE(fileHolds(local("song.mp3.mismatch"), bad1));
  EXPECT_TRUE(fileHolds(local("song.mp3.mismatch.2"), bad2));
  EXPECT_EQ(list().rowCount(), 1);

  // Rows ending in a mismatch are cleared, by hand and by the auto clear.
  for (const bool automatic : {false, true}) {
    SCOPED_TRACE(automatic ? "auto clear" : "Clear Completed");
    const std::string name = automatic ? "auto.mp3" : "by-hand.mp3";
    ScriptedServer other(loop);
    gnutella::SearchResult wrong = result(other, name, 3000, 6);
    wrong.sha1 = platform::sha1Of(good);
    wrong.hasSha1 = true;
    s().downloads().startDownload(wrong);
    const std::int64_t wrongKey = rowKey(name);
    ASSERT_TRUE(waitFor(loop, [&] { return other.hasRequest(0); }));
    other.send(0, classicHead(3000) + bad1);
    ASSERT_TRUE(mismatchOrComplete(wrongKey));
    ASSERT_EQ(status(wrongKey), "Error: hash mismatch");
    list().insertRow(list().rowCount(), 999999, {"x.mp3", "1", "Error: hash mismatch "});
    if (automatic) {
      page().at(ids::downloads::kAutoClear).setChecked(true);
      ASSERT_TRUE(waitFor(loop, [&] { return rowKey(name) == 0; }));
      page().at(ids::downloads::kAutoClear).setChecked(false);
    } else {
      press(ids::downloads::kClearCompleted);
    }
    EXPECT_EQ(rowKey(name), 0);
    EXPECT_EQ(s().downloads().resultOf(wrongKey), nullptr) << "its download is forgotten";
    EXPECT_EQ(column(list(), 2), std::vector<std::string>{"Error: hash mismatch "})
        << "only exact statuses go";
    list().deleteRow(list().findRow(999999));
  }
}

TEST_F(DownloadTest, ResumeSelectedContinuesAnInterruptedDownloadInItsRow) {
  const std::string whole = pattern(5000, 2);
  ScriptedServer server(loop);
  const std::uint32_t started = s().counters().downloadsStarted;
  s().downloads().startDownload(result(server, "song.mp3", 5000, 3));
  const std::int64_t key = rowKey("song.mp3");
  ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(0); }));
  EXPECT_EQ(server.received(0), expectedRequest(3, "song.mp3", 0));
  server.send(0, classicHead(5000) + whole.substr(0, 1000));
  server.close(0);
  ASSERT_TRUE(waitFinished(key));
  ASSERT_EQ(status(key), "Error");
  ASSERT_TRUE(fileHolds(local("song.mp3"), whole.substr(0, 1000)));

  selectOnly(list(), list().findRow(key));
  press(ids::downloads::kResume);
  ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(1); }));
  EXPECT_EQ(server.received(1), expectedRequest(3, "song.mp3", 1000));
  EXPECT_EQ(list().rowCount(), 1);  // the same row, not a new one
  EXPECT_EQ(s().downloads().downloadSocketOf(key) != kInvalidSocket, true);
  server.send(1, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-4999/5000\r\n\r\n" +
                     whole.substr(1000));
  server.close(1);
  ASSERT_TRUE(waitFinished(key));
  EXPECT_EQ(status(key), "Complete");
  EXPECT_TRUE(fileHolds(local("song.mp3"), whole));
  EXPECT_EQ(s().counters().downloadsStarted, started + 2);
  EXPECT_EQ(list().rowCount(), 1);
  // The row went through its statuses again after the resume.
  const std::vector<std::string>& seen = log->history[key];
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "Connecting"), 2);
  EXPECT_EQ(seen.back(), "Complete");
}

// The downloads still to be finished outlive the program, also one killed
// without its shutdown: the list beside the settings is current after every
// change, and the next start takes each up where its file stops. Those that
// ended Complete and those the user aborted are not taken up.
TEST_F(DownloadTest, UnfinishedDownloadsAreTakenUpAtTheNextStart) {
  const std::string whole = pattern(5000, 21);
  ScriptedServer cut(loop), done(loop), aborted(loop);
  s().downloads().startDownload(result(cut, "cut.mp3", 5000, 1));
  s().downloads().startDownload(result(done, "done.mp3", 100, 2));
  s().downloads().startDownload(result(aborted, "aborted.mp3", 5000, 3));
  ASSERT_TRUE(waitFor(
      loop, [&] { return cut.hasRequest(0) && done.hasRequest(0) && aborted.hasRequest(0); }));
  cut.send(0, classicHead(5000) + whole.substr(0, 1200));
  done.send(0, classicHead(100) + pattern(100, 22));
  done.close(0);
  ASSERT_TRUE(waitFinished(rowKey("done.mp3")));
  ASSERT_TRUE(waitFor(loop, [&] { return platform::regularFileSize(local("cut.mp3")) == 1200; }));
  selectOnly(list(), list().findRow(rowKey("aborted.mp3")));
  press(ids::downloads::kAbort);
  ASSERT_TRUE(waitFinished(rowKey("aborted.mp3")));

  // The list as a kill -9 now would leave it.
  std::string kept;
  ASSERT_TRUE(platform::readFile(listPath(), 1 << 20, kept));
  const std::vector<http::SavedDownload> listed = http::parseDownloadList(kept);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].result.fileName, "cut.mp3");

  startServent("", false, kept);
  ASSERT_TRUE(waitFor(loop, [&] { return cut.hasRequest(1); }));
  EXPECT_EQ(cut.received(1), expectedRequest(1, "cut.mp3", 1200));
  EXPECT_EQ(column(list(), 0), std::vector<std::string>{"cut.mp3"});
  cut.send(1, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1200-4999/5000\r\n\r\n" +
                  whole.substr(1200));
  cut.close(1);
  ASSERT_TRUE(waitFinished(rowKey("cut.mp3")));
  EXPECT_EQ(status(rowKey("cut.mp3")), "Complete");
  EXPECT_TRUE(fileHolds(local("cut.mp3"), whole));
  EXPECT_FALSE(done.hasRequest(1));
  EXPECT_FALSE(aborted.hasRequest(1));
  ASSERT_TRUE(platform::readFile(listPath(), 1 << 20, kept));
  EXPECT_TRUE(http::parseDownloadList(kept).empty()) << "nothing left to take up";
}

// The other sources of a download are kept with it and used after a restart.
TEST_F(DownloadTest, ADownloadsSpareSourcesOutliveTheProgram) {
  const std::string whole = pattern(3000, 41);
  ScriptedServer first(loop), spare(loop);
  gnutella::SearchResult r = result(first, "kept.mp3", 3000, 5);
  r.sha1 = platform::sha1Of(whole);
  r.hasSha1 = true;
  gnutella::SearchResult other = result(spare, "kept (copy).mp3", 3000, 9);
  other.sha1 = r.sha1;
  other.hasSha1 = true;
  s().downloads().startDownload(r);
  s().downloads().startDownload(other);
  ASSERT_TRUE(waitFor(loop, [&] { return first.hasRequest(0); }));
  std::string kept;
  ASSERT_TRUE(platform::readFile(listPath(), 1 << 20, kept));
  const std::vector<http::SavedDownload> listed = http::parseDownloadList(kept);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].spares, (std::vector<platform::Endpoint>{{kLoopback, spare.port()}}));

  startServent("", false, kept);
  ASSERT_TRUE(waitFor(loop, [&] { return first.hasRequest(1); }));
  first.close(1);
  ASSERT_TRUE(waitFor(loop, [&] { return spare.hasRequest(0); }));
  EXPECT_EQ(spare.received(0).rfind("GET /uri-res/N2R?" + library::sha1Urn(r.sha1), 0), 0u);
  spare.send(0, classicHead(3000) + whole);
  spare.close(0);
  ASSERT_TRUE(waitFinished(rowKey("kept.mp3")));
  EXPECT_EQ(status(rowKey("kept.mp3")), "Complete");
  EXPECT_TRUE(fileHolds(local("kept.mp3"), whole));
}

// A result with a content hash is asked for by urn. A refusal that says the
// server does not serve urns (or not this one) is followed by one request by
// index and name on a new connection; any other refusal ends the download.
TEST_F(DownloadTest, AResultWithAHashAsksByUrnAndFallsBackOnlyWhenTheUrnIsRefused) {
  const std::string whole = pattern(3000, 4);
  const platform::Sha1Digest sha1 = platform::sha1Of(whole);
  const std::string byUrn = "GET /uri-res/N2R?" + library::sha1Urn(sha1) + " HTTP/1.0\r\n" +
                            std::string(kAgentLine) + "Range: bytes=0-\r\n\r\n";
  const struct {
    const char* refusal;
    bool fallsBack;
  } cases[] = {
      {"HTTP/1.0 404 Not Found\r\n\r\n", true},
      {"HTTP/1.1 400 Bad Request\r\n\r\n", true},
      {"HTTP/1.1 501 Not Implemented\r\n\r\n", true},
      {"HTTP/1.0 404 Not Found\r\n", true},  // closed inside the head
      {"HTTP/1.1 503 Busy\r\n\r\n", false},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    fs::remove(local("song.mp3"));
    ScriptedServer server(loop);
    gnutella::SearchResult r = result(server, "song.mp3", 3000, 3);
    r.sha1 = sha1;
    r.hasSha1 = true;
    s().downloads().startDownload(r);
    const std::int64_t key = rowKey("song.mp3");
    ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(0); }));
    EXPECT_EQ(server.received(0), byUrn);
    server.send(0, c.refusal);
    server.close(0);
    if (!c.fallsBack) {
      ASSERT_TRUE(waitFinished(key));
      EXPECT_EQ(status(key), "Error");
      runFor(loop, kSettleMs);
      EXPECT_EQ(server.accepted(), 1);
    } else {
      ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(1); }));
      EXPECT_EQ(server.received(1), expectedRequest(3, "song.mp3", 0));
      server.send(1, classicHead(3000) + whole);
      server.close(1);
      ASSERT_TRUE(waitFor(loop, [&] { return status(key) == "Complete"; }));
      EXPECT_TRUE(fileHolds(local("song.mp3"), whole));
      EXPECT_EQ(log->history[key].back(), "Complete");
    }
    s().downloads().forget(key);
    list().clearRows();
  }
}

TEST_F(DownloadTest, StartingARunningOrWaitingDownloadAgainChangesNothing) {
  const std::string whole = pattern(4000, 3);
  ScriptedServer server(loop);
  page().at(ids::downloads::kMaxDownloads).setText("1");
  const gnutella::SearchResult running = result(server, "running.mp3", 4000, 1);
  const gnutella::SearchResult waiting = result(server, "waiting.mp3", 4000, 2);
  s().downloads().startDownload(running);
  s().downloads().startDownload(waiting);
  const std::int64_t key = rowKey("running.mp3");
  ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(0); }));
  server.send(0, classicHead(4000) + whole.substr(0, 1000));
  ASSERT_TRUE(waitFor(loop, [&] { return status(key).starts_with("25.0% ("); }));
  const std::string shown = status(key);
  const std::uint32_t started = s().counters().downloadsStarted;

  s().downloads().startDownload(running);
  s().downloads().startDownload(waiting);
  s().downloads().resume(key);
  selectOnly(list(), list().findRow(key));
  press(ids::downloads::kResume);
  runFor(loop, 100);
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(s().counters().downloadsStarted, started);
  EXPECT_EQ(list().rowCount(), 1);
  EXPECT_EQ(column(queue(), 0), std::vector<std::string>{"waiting.mp3"});
  EXPECT_EQ(status(key), shown);

  // The running download goes on undisturbed, then the waiting one runs once.
  server.send(0, whole.substr(1000));
  ASSERT_TRUE(waitFinished(key));
  EXPECT_EQ(status(key), "Complete");
  EXPECT_TRUE(fileHolds(local("running.mp3"), whole));
  ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(1); }));
  EXPECT_EQ(server.received(1), expectedRequest(2, "waiting.mp3", 0));
  server.send(1, classicHead(4000) + whole);
  ASSERT_TRUE(waitFinished(rowKey("waiting.mp3")));
  runFor(loop, 100);
  EXPECT_EQ(server.accepted(), 2);
}

// The percentage of the file held and the rate of this attempt (bytes per
// millisecond, shown as k/s), on the fake clock.
TEST_F(DownloadTest, ProgressShowsThePercentHeldAndTheRateOfThisAttempt) {
  startServent("", true);
  const std::string whole = pattern(1000, 4);
  ScriptedServer server(loop);
  s().downloads().startDownload(result(server, "progress.mp3", 1000));
  const std::int64_t key = rowKey("progress.mp3");
  ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(0); }));
  server.send(0, classicHead(1000) + whole.substr(0, 125));
  ASSERT_TRUE(waitFor(loop, [&] { return status(key) != "GETting file..."; }));
  EXPECT_EQ(status(key), "12.5% (0.0k/s)");

  h->fakeTime = kStart + 1000;  // 500 bytes in the first second: 0.5 bytes per ms
  server.send(0, whole.substr(125, 375));
  ASSERT_TRUE(waitFor(loop, [&] { return status(key) != "12.5% (0.0k/s)"; }));
  EXPECT_EQ(status(key), "50.0% (0.5k/s)");

  h->fakeTime = kStart + 1250;
  server.send(0, whole.substr(500, 250));
  ASSERT_TRUE(waitFor(loop, [&] { return status(key) != "50.0% (0.5k/s)"; }));
  EXPECT_EQ(status(key), "75.0% (0.6k/s)");
  server.send(0, whole.substr(750));
  ASSERT_TRUE(waitFinished(key));
  EXPECT_EQ(status(key), "Complete");

  // A resumed attempt counts the percent from the whole file, the rate from its own bytes.
  const std::string other = pattern(2000, 5);
  writePartial(result(server, "half.mp3", 2000), other.substr(0, 1000));
  h->fakeTime = kStart + 5000;
  s().downloads().startDownload(result(server, "half.mp3", 2000));
  const std::int64_t half = rowKey("half.mp3");
  ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(1); }));
  EXPECT_EQ(server.received(1), expectedRequest(7, "half.mp3", 1000));
  server.send(1, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-1999/2000\r\n\r\n");
  ASSERT_TRUE(waitFor(loop, [&] { return status(half) != "GETting file..."; }));
  EXPECT_EQ(status(half), "50.0% (0.0k/s)");
  h->fakeTime = kStart + 5200;
  server.send(1, other.substr(1000, 500));
  ASSERT_TRUE(waitFor(loop, [&] { return status(half) != "50.0% (0.0k/s)"; }));
  EXPECT_EQ(status(half), "75.0% (2.5k/s)");
  server.send(1, other.substr(1500));
  ASSERT_TRUE(waitFinished(half));
  EXPECT_TRUE(fileHolds(local("half.mp3"), other));
}

TEST_F(DownloadTest, AConnectionRefusedEndsAsErrorWithNothingStored) {
  gnutella::SearchResult r;
  r.hostAddress = kLoopback;
  const test::HeldPort refused;
  r.hostPort = refused.port();
  r.fileName = "nobody.mp3";
  r.fileIndex = 1;
  r.fileSize = 100;
  s().downloads().startDownload(r);
  const std::int64_t key = rowKey("nobody.mp3");
  ASSERT_NE(key, 0);
  ASSERT_TRUE(waitFinished(key));
  EXPECT_EQ(status(key), "Error");
  EXPECT_EQ(s().downloads().downloadSocketOf(key), kInvalidSocket);
  EXPECT_EQ(downloadRecords(), 0);
  EXPECT_FALSE(fs::exists(local("nobody.mp3")));
}

// A minute without a byte from the server ends a download, counted from the
// connection or from the last bytes that came, on the fake clock.
TEST_F(DownloadTest, AMinuteOfSilenceEndsADownloadAsError) {
  startServent("", true);
  const std::string whole = pattern(5000, 6);
  struct Case {
    const char* label;
    std::string sent;        // what the server sends before it falls silent
    std::uint32_t sentAt;    // ms after kStart
    std::string afterwards;  // the local file
  };
  const std::vector<Case> cases = {
      {"silent after the request", "", 0, ""},
      {"silent after 100 bytes of the body", classicHead(5000) + whole.substr(0, 100), 30'000,
       whole.substr(0, 100)},
  };
  std::uint32_t base = kStart;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "silent" + std::to_string(++n) + ".mp3";
    ScriptedServer server(loop);
    h->fakeTime = base;
    s().downloads().startDownload(result(server, name, 5000));
    const std::int64_t key = rowKey(name);
    ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(0); }));
    std::uint32_t heard = base;
    if (!c.sent.empty()) {
      h->fakeTime = heard = base + c.sentAt;
      server.send(0, c.sent);
      ASSERT_TRUE(waitFor(loop, [&] { return status(key).starts_with("2.0% ("); }));
    }
    h->fakeTime = heard + kSilenceMs - 1;
    runFor(loop, 100);  // ten ticks
    EXPECT_FALSE(finished(status(key))) << status(key);
    EXPECT_NE(s().downloads().downloadSocketOf(key), kInvalidSocket);

    h->fakeTime = heard + kSilenceMs;
    ASSERT_TRUE(waitFinished(key));
    EXPECT_EQ(status(key), "Error");
    EXPECT_TRUE(waitFor(loop, [&] { return server.peerClosed(0); }));
    EXPECT_TRUE(fileHolds(local(name), c.afterwards));
    EXPECT_EQ(downloadRecords(), 0);
    base = heard + kSilenceMs + 1;
  }
}

// A write that fails (here: the file may not grow past 2000 bytes) ends the
// download as Error with what was written kept; a resume then completes it.
TEST_F(DownloadTest, AFailedWriteEndsAsErrorAndAResumeCompletesTheFile) {
  const std::string whole = pattern(5000, 7);
  ScriptedServer server(loop);
  s().downloads().startDownload(result(server, "limited.mp3", 5000));
  const std::int64_t key = rowKey("limited.mp3");
  ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(0); }));
  bool ended = false;
  {
    // Nothing is printed while the limit holds: a log file could not grow either.
    FileSizeLimit limit(2000);
    if (!limit.active()) GTEST_SKIP() << "the file size limit cannot be set here";
    server.send(0, classicHead(5000) + whole);
    ended = waitFinished(key);
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(status(key), "Error");
  EXPECT_TRUE(waitFor(loop, [&] { return server.peerClosed(0); }));
  EXPECT_EQ(downloadRecords(), 0);
  const std::string kept = readFile(local("limited.mp3")).value_or("");
  EXPECT_LE(kept.size(), 2000u);
  EXPECT_EQ(kept, whole.substr(0, kept.size()));

  selectOnly(list(), list().findRow(key));
  press(ids::downloads::kResume);
  ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(1); }));
  EXPECT_EQ(server.received(1), expectedRequest(7, "limited.mp3", kept.size()));
  server.send(1, classicHead(5000) + whole);  // a server ignoring Range
  ASSERT_TRUE(waitFinished(key));
  EXPECT_EQ(status(key), "Complete");
  EXPECT_TRUE(fileHolds(local("limited.mp3"), whole));
}

// Names from the network are only names: whatever they hold, the file is a
// plain file in the download folder, or the download fails; nothing is ever
// written anywhere else, nor through a link (a name a link holds is taken
// like any name that is not the download's own: the file gets a fresh one).
TEST_F(DownloadTest, HostileNamesStayPlainFilesInsideTheDownloadFolder) {
  const std::string body = pattern(300, 8);
  writeFile(area.file("outside.txt"), "keep");
  fs::create_directories(folder());
  fs::create_symlink(area.file("outside.txt"), local("link.mp3"));
  struct stat passwd {};
  const bool havePasswd = ::stat("/etc/passwd", &passwd) == 0;

  struct Case {
    std::string name;
    std::string encoded;  // as the request line must carry it
    const char* savedAs;  // nullptr: the download fails
  };
  const std::vector<Case> cases = {
      {"../../.bashrc", "../../.bashrc", ".._.._.bashrc"},
      {"/etc/passwd", "/etc/passwd", "_etc_passwd"},
      {"a/../../b", "a/../../b", "a_.._.._b"},
      {"..\\..\\win.ini", "..\\..\\win.ini", ".._.._win.ini"},
      {"line\nfeed.mp3", "line%0Afeed.mp3", "line_feed.mp3"},
      {"..", "..", nullptr},
      {".", ".", nullptr},
      {"", "", nullptr},
      {"link.mp3", "link.mp3", "link (1).mp3"},
  };
  std::set<std::string> expected = {"link.mp3"};
  std::uint32_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    ScriptedServer server(loop);
    s().downloads().startDownload(result(server, c.name, 300, ++index));
    const std::int64_t key = list().rows().back().data;
    // The servent may give up before asking: the answer then goes nowhere.
    waitFor(loop, [&] { return server.hasRequest(0) || finished(status(key)); });
    if (server.hasRequest(0)) {
      // (Where a link stands, what it points to says nothing of the file.)
      if (c.name != "link.mp3") {
        EXPECT_EQ(server.received(0), expectedRequest(index, c.encoded, 0));
      }
      server.send(0, classicHead(300) + body);
      server.close(0);
    }
    ASSERT_TRUE(waitFinished(key));
    if (c.savedAs == nullptr) {
      EXPECT_EQ(status(key), "Error");
      continue;
    }
    EXPECT_EQ(status(key), "Complete");
    EXPECT_TRUE(fileHolds(local(c.savedAs), body));
    expected.insert(c.savedAs);
  }
  EXPECT_TRUE(fileHolds(area.file("outside.txt"), "keep"));
  std::set<std::string> inFolder;
  for (const auto& entry : fs::recursive_directory_iterator(area.path())) {
    if (entry.is_directory()) continue;
    const std::string path = entry.path().string();
    if (path == area.file("outside.txt")) continue;
    EXPECT_EQ(entry.path().parent_path().string(), folder()) << path;
    inFolder.insert(entry.path().filename().string());
  }
  EXPECT_EQ(inFolder, expected);
  struct stat after {};
  if (havePasswd && ::stat("/etc/passwd", &after) == 0) {
    EXPECT_EQ(after.st_size, passwd.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, passwd.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, passwd.st_mtim.tv_nsec);
  }
}

// Names go out as stored, blanks included, with "%", "+", control bytes and
// 0x7F percent-encoded: no name can end the request line or add a line.
TEST_F(DownloadTest, NamesGoOutAsStoredAndCannotAddLinesToTheRequest) {
  const std::string body = pattern(200, 9);
  struct Case {
    std::string name;
    std::string encoded;
    std::string savedAs;
  };
  const std::vector<Case> cases = {
      {"100% a+b.mp3", "100%25 a%2Bb.mp3", "100% a+b.mp3"},
      {"%2B already.mp3", "%252B already.mp3", "%2B already.mp3"},
      {"x.mp3 HTTP/1.0\r\nRange: bytes=0-\r\n\r\nGET /evil",
       "x.mp3 HTTP/1.0%0D%0ARange: bytes=0-%0D%0A%0D%0AGET /evil",
       "x.mp3 HTTP_1.0__Range: bytes=0-____GET _evil"},
      {"tab\there\x7f.mp3", "tab%09here%7F.mp3", "tab_here\x7f.mp3"},
      {"na\xc3\xafve caf\xc3\xa9.mp3", "na\xc3\xafve caf\xc3\xa9.mp3",
       "na\xc3\xafve caf\xc3\xa9.mp3"},
      {"what?#1 [live] {x}.mp3", "what?#1 [live] {x}.mp3", "what?#1 [live] {x}.mp3"},
  };
  std::uint32_t index = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    ScriptedServer server(loop);
    s().downloads().startDownload(result(server, c.name, 200, ++index));
    const std::int64_t key = list().rows().back().data;
    ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(0); }));
    const std::string& request = server.received(0);
    EXPECT_EQ(request, expectedRequest(index, c.encoded, 0));
    // Three lines and the blank line: no more line ends than that.
    std::size_t lineEnds = 0;
    for (std::size_t at = request.find('\n'); at != std::string::npos;
         at = request.find('\n', at + 1)) {
      ++lineEnds;
    }
    EXPECT_EQ(lineEnds, 4u);
    EXPECT_EQ(request.find('\r'), request.find("\r\n"));
    server.send(0, classicHead(200) + body);
    ASSERT_TRUE(waitFinished(key));
    EXPECT_EQ(status(key), "Complete");
    EXPECT_TRUE(fileHolds(local(c.savedAs), body));
  }
}

// Round trips with the servent's own file server (a second servent on the
// same loop): names that encoding gets wrong, whole and resumed from a
// partial local file, each copy equal to the shared file.
TEST_F(DownloadTest, FilesFromAnotherServentArriveWholeAndResumedByteForByte) {
  test::Sandbox share;
  const std::vector<std::string> names = {"plain.mp3", "a+b c.mp3", "100% #1?.mp3", "50%2B off.mp3",
                                          "na\xc3\xafve (live) & co.mp3"};
  std::map<std::string, std::string> contents;
  unsigned seed = 30;
  for (const std::string& name : names) {
    contents[name] = pattern(20000 + seed, seed);
    share.write(name, contents[name]);
    ++seed;
  }
  test::ServentHarness sharer(
      loop, "port=0\nkeepupnet=0\nextlist=mp3\ndatabasepath=" + share.path() + "\n");
  sharer->start();
  ASSERT_TRUE(waitFor(
      loop, [&] { return sharer->library().fileCount() == names.size(); }, 20000));
  const library::FileTablePtr table = sharer->library().fileTable();

  for (std::uint32_t i = 1; i <= table->fileCount(); ++i) {
    const std::string name = table->entry(i)->fileName;
    const std::string& whole = contents.at(name);
    SCOPED_TRACE(name);
    gnutella::SearchResult r;
    r.hostAddress = kLoopback;
    r.hostPort = sharer->listener().port();
    r.fileName = name;
    r.fileIndex = i;
    r.fileSize = static_cast<std::uint32_t>(whole.size());
    s().downloads().startDownload(r);
    const std::int64_t key = rowKey(name);
    ASSERT_TRUE(waitFinished(key));
    EXPECT_EQ(status(key), "Complete");
    EXPECT_TRUE(fileHolds(local(name), whole));

    // A third of the file left: the same result again resumes it in its row.
    writeFile(local(name), whole.substr(0, whole.size() / 3));
    s().downloads().startDownload(r);
    EXPECT_EQ(status(key), "Connecting");
    ASSERT_TRUE(waitFinished(key));
    EXPECT_EQ(status(key), "Complete");
    EXPECT_TRUE(fileHolds(local(name), whole));
  }
  EXPECT_EQ(list().rowCount(), static_cast<int>(names.size()));
}

// With "Maximum simultaneous downloads:" at 1, downloads asked for at once
// run one after another in the order asked, each waiting in the queue list.
TEST_F(DownloadTest, UnderALimitOfOneDownloadsRunOneAfterAnother) {
  page().at(ids::downloads::kMaxDownloads).setText("1");
  ScriptedServer server(loop);
  const std::vector<std::string> names = {"one.mp3", "two.mp3", "three.mp3"};
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < names.size(); ++i) {
    bodies.push_back(pattern(3000 + i * 100, 10 + static_cast<unsigned>(i)));
    s().downloads().startDownload(result(server, names[i],
                                         static_cast<std::uint32_t>(bodies[i].size()),
                                         static_cast<std::uint32_t>(i + 1)));
  }
  EXPECT_EQ(column(list(), 0), std::vector<std::string>{"one.mp3"});
  EXPECT_EQ(column(queue(), 0), (std::vector<std::string>{"two.mp3", "three.mp3"}));
  EXPECT_EQ(column(queue(), 1), (std::vector<std::string>{"3100", "3200"}));

  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const int conn = static_cast<int>(i);
    ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(conn); }));
    runFor(loop, 50);
    EXPECT_EQ(server.accepted(), conn + 1);  // the next one waits
    EXPECT_EQ(server.received(conn),
              expectedRequest(static_cast<std::uint32_t>(i + 1), names[i], 0));
    EXPECT_EQ(queue().rowCount(), static_cast<int>(names.size() - i - 1));
    server.send(conn, classicHead(static_cast<std::uint32_t>(bodies[i].size())) + bodies[i]);
    const std::int64_t key = rowKey(names[i]);
    ASSERT_TRUE(waitFinished(key));
    EXPECT_EQ(status(key), "Complete");
    EXPECT_TRUE(fileHolds(local(names[i]), bodies[i]));
  }
  EXPECT_EQ(server.mostOpen(), 1);
  EXPECT_EQ(column(list(), 0), names);
  EXPECT_EQ(queue().rowCount(), 0);
}

TEST_F(DownloadTest, RemoveFromQueueDropsAWaitingDownloadAndAbortStartsTheNext) {
  page().at(ids::downloads::kMaxDownloads).setText("1");
  ScriptedServer server(loop);
  const std::string body = pattern(4000, 20);
  for (const char* name : {"first.mp3", "dropped.mp3", "last.mp3"}) {
    s().downloads().startDownload(result(server, name, 4000));
  }
  ASSERT_EQ(column(queue(), 0), (std::vector<std::string>{"dropped.mp3", "last.mp3"}));
  selectOnly(queue(), 0);
  press(ids::downloads::kRemoveFromQueue);
  EXPECT_EQ(column(queue(), 0), std::vector<std::string>{"last.mp3"});

  // Abort Selected ends the running download; the next waiting one starts.
  ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(0); }));
  server.send(0, classicHead(4000) + body.substr(0, 1000));
  const std::int64_t first = rowKey("first.mp3");
  ASSERT_TRUE(waitFor(loop, [&] { return status(first).starts_with("25.0% ("); }));
  selectOnly(list(), list().findRow(first));
  press(ids::downloads::kAbort);
  EXPECT_EQ(status(first), "Error");
  EXPECT_EQ(s().downloads().downloadSocketOf(first), kInvalidSocket);
  EXPECT_TRUE(waitFor(loop, [&] { return server.peerClosed(0); }));
  EXPECT_TRUE(fileHolds(local("first.mp3"), body.substr(0, 1000)));

  ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(1); }));
  EXPECT_EQ(server.received(1), expectedRequest(7, "last.mp3", 0));
  EXPECT_EQ(queue().rowCount(), 0);
  server.send(1, classicHead(4000) + body);
  ASSERT_TRUE(waitFinished(rowKey("last.mp3")));
  runFor(loop, 100);
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_EQ(rowKey("dropped.mp3"), 0);
  EXPECT_FALSE(fs::exists(local("dropped.mp3")));
  EXPECT_EQ(column(list(), 2), (std::vector<std::string>{"Error", "Complete"}));
}

// A download that ended and waits to run again keeps its row, with its last
// status, while it waits. Removed from the queue, it is forgotten only when
// that row has been cleared meanwhile: nothing would show it any more.
TEST_F(DownloadTest, RemovedFromTheQueueADownloadIsForgottenOnlyWhenItsRowIsGone) {
  page().at(ids::downloads::kMaxDownloads).setText("1");
  for (const bool clearedFirst : {false, true}) {
    SCOPED_TRACE(clearedFirst ? "row cleared first" : "row kept");
    ScriptedServer server(loop);
    const std::string ended = clearedFirst ? "ended-cleared.mp3" : "ended-kept.mp3";
    const std::string running = clearedFirst ? "running-2.mp3" : "running-1.mp3";
    s().downloads().startDownload(result(server, ended, 4000, 1));
    const std::int64_t key = rowKey(ended);
    ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(0); }));
    server.close(0);
    ASSERT_TRUE(waitFinished(key));
    ASSERT_EQ(status(key), "Error");
    s().downloads().startDownload(result(server, running, 4000, 2));
    ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(1); }));

    selectOnly(list(), list().findRow(key));
    press(ids::downloads::kResume);
    ASSERT_EQ(column(queue(), 0), std::vector<std::string>{ended});
    EXPECT_EQ(status(key), "Error") << "a waiting download's row keeps its last status";
    if (clearedFirst) {
      press(ids::downloads::kClearCompleted);
      EXPECT_EQ(list().findRow(key), -1);
      EXPECT_NE(s().downloads().resultOf(key), nullptr) << "a waiting download is kept";
    }
    selectOnly(queue(), 0);
    press(ids::downloads::kRemoveFromQueue);
    EXPECT_EQ(queue().rowCount(), 0);
    EXPECT_EQ(s().downloads().resultOf(key) != nullptr, !clearedFirst);
    EXPECT_EQ(list().findRow(key) >= 0, !clearedFirst);

    s().downloads().abort(rowKey(running));
    press(ids::downloads::kClearCompleted);
    ASSERT_EQ(list().rowCount(), 0);
  }
}

// Two results of one file (the same urn and size, offered by two hosts) are
// one download with two sources: one row, one local file. When the source in
// use fails, the download goes on from the next where the file stops; only
// when every source failed does it end with the failure, and Resume tries
// them all again.
TEST_F(DownloadTest, ResultsOfOneFileAreOneDownloadThatGoesOnFromTheNextSource) {
  const std::string whole = pattern(5000, 21);
  const auto byUrnFrom = [&](std::uint64_t from, const std::string& mesh = "") {
    return "GET /uri-res/N2R?" + library::sha1Urn(platform::sha1Of(whole)) + " HTTP/1.0\r\n" +
           std::string(kAgentLine) + "Range: bytes=" + std::to_string(from) + "-\r\n" + mesh +
           "\r\n";
  };
  ScriptedServer first(loop);
  ScriptedServer second(loop);
  std::vector<gnutella::SearchResult> results;
  for (ScriptedServer* server : {&first, &second}) {
    gnutella::SearchResult r = result(*server, "same.mp3", 5000, server == &first ? 1 : 2);
    r.sha1 = platform::sha1Of(whole);
    r.hasSha1 = true;
    s().downloads().startDownload(r);
    results.push_back(r);
  }
  ASSERT_TRUE(waitFor(loop, [&] { return first.hasRequest(0); }));
  EXPECT_EQ(first.received(0), byUrnFrom(0));
  runFor(loop, 50);
  EXPECT_EQ(second.accepted(), 0) << "one source at a time";
  EXPECT_EQ(queue().rowCount(), 0);
  ASSERT_EQ(list().rowCount(), 1);
  const std::int64_t key = list().rows()[0].data;

  // The first leaves mid-file: the second takes over where the file stops.
  first.send(0, classicHead(5000) + whole.substr(0, 2000));
  first.close(0);
  ASSERT_TRUE(waitFor(loop, [&] { return second.hasRequest(0); }));
  EXPECT_EQ(second.received(0),
            byUrnFrom(2000, "X-NAlt: 127.0.0.1:" + std::to_string(first.port()) + "\r\n"))
      << "the source that failed is named";
  // Both fail: the download ends, and Resume goes back to the first.
  second.close(0);
  ASSERT_TRUE(waitFinished(key));
  EXPECT_EQ(status(key), "Error");
  selectOnly(list(), 0);
  press(ids::downloads::kResume);
  ASSERT_TRUE(waitFor(loop, [&] { return first.hasRequest(1) || second.hasRequest(1); }));
  ScriptedServer& again = first.hasRequest(1) ? first : second;
  EXPECT_EQ(again.received(1), byUrnFrom(2000));
  again.send(1,
             "HTTP 200 OK\r\nContent-length: 5000\r\nContent-range: bytes=2000-4999/5000\r\n\r\n" +
                 whole.substr(2000));
  ASSERT_TRUE(waitFinished(key));
  EXPECT_EQ(status(key), "Complete");
  EXPECT_EQ(list().rowCount(), 1);
  EXPECT_TRUE(fileHolds(local("same.mp3"), whole));
  EXPECT_EQ(first.accepted() + second.accepted(), 3);

  // A whole file is nobody's source any more: another result of it starts anew.
  s().downloads().startDownload(results[1]);
  ASSERT_TRUE(waitFor(loop, [&] { return list().rowCount() == 2; }));
}

// The download mesh: a source that only an answer's X-Alt named is taken up
// when the one in use fails, and the store ends up trusting the source that
// brought the file and not the one that failed.
TEST_F(DownloadTest, ASourceNamedOnlyInAnXAltFinishesTheDownload) {
  const std::string whole = pattern(6000, 31);
  const platform::Sha1Digest urn = platform::sha1Of(whole);
  ScriptedServer known(loop);
  ScriptedServer named(loop);
  gnutella::SearchResult r = result(known, "mesh.ogg", 6000, 4);
  r.sha1 = urn;
  r.hasSha1 = true;
  s().downloads().startDownload(r);
  ASSERT_TRUE(waitFor(loop, [&] { return known.hasRequest(0); }));
  known.send(0, "HTTP/1.1 200 OK\r\nContent-Length: 6000\r\nX-Alt: 127.0.0.1:" +
                    std::to_string(named.port()) + ", 127.0.0.3:9\r\n\r\n" + whole.substr(0, 2500));
  known.close(0);

  ASSERT_TRUE(waitFor(loop, [&] { return named.hasRequest(0); }));
  const std::string request = named.received(0);
  EXPECT_EQ(request.rfind("GET /uri-res/N2R?" + library::sha1Urn(urn) + " HTTP/1.0\r\n", 0), 0u)
      << request;
  EXPECT_NE(request.find("Range: bytes=2500-\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("X-NAlt: 127.0.0.1:" + std::to_string(known.port()) + "\r\n"),
            std::string::npos)
      << request;
  named.send(0, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2500-5999/6000\r\n\r\n" +
                    whole.substr(2500));
  named.close(0);
  const std::int64_t key = rowKey("mesh.ogg");
  ASSERT_TRUE(waitFinished(key));
  EXPECT_EQ(status(key), "Complete");
  EXPECT_TRUE(fileHolds(local("mesh.ogg"), whole));
  const std::vector<platform::Endpoint> trusted{{kLoopback, named.port()}};
  const std::vector<platform::Endpoint> heard{{platform::addressFromOctets(127, 0, 0, 3), 9}};
  EXPECT_EQ(s().altLocs().trusted(urn, 10, 0), trusted);
  EXPECT_EQ(s().altLocs().heard(urn, 10), heard);
}

TEST_F(DownloadTest, TheLimitIsSavedAndHoldsAfterARestart) {
  page().at(ids::downloads::kMaxDownloads).setText("2");
  s().shutdown();
  std::string saved = h->box.read("quorvane.ini");
  EXPECT_NE(saved.find("\nmaxdownloads=2"), std::string::npos) << saved;
  // The next start listens on a port of its own again.
  const std::size_t port = saved.find("\nport=");
  ASSERT_NE(port, std::string::npos);
  saved.replace(port, saved.find('\n', port + 1) - port, "\nport=0");

  log.reset();
  h = std::make_unique<test::ServentHarness>(loop, saved);
  s().start();
  EXPECT_EQ(page().at(ids::downloads::kMaxDownloads).text(), "2");
  ScriptedServer server(loop);
  for (const char* name : {"a.mp3", "b.mp3", "c.mp3"}) {
    s().downloads().startDownload(result(server, name, 100));
  }
  ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(0) && server.hasRequest(1); }));
  runFor(loop, 50);
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_EQ(column(queue(), 0), std::vector<std::string>{"c.mp3"});
}

// A download never resumes onto a file it did not make. Another result of
// the same name (a file of another size, or of the same size with no urn to
// tell) gets a fresh name and is asked for from byte 0; the file already
// there, a finished download or a file the user put there, stays byte for
// byte as it was.
TEST_F(DownloadTest, AFileOfTheSameNameThatIsNotTheDownloadsOwnKeepsItsBytes) {
  const std::string first = pattern(1000, 40);
  struct Case {
    const char* label;
    bool downloadedFirst;  // the file there is a finished download (else the user's)
    std::uint32_t size;    // of the second result
  };
  const Case cases[] = {
      {"a finished download, another size", true, 3002},
      {"a finished download, the same size and no urn", true, 1000},
      {"the user's file, larger than the result", false, 600},
      {"the user's file, smaller than the result", false, 3002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(folder());
    list().clearRows();
    ScriptedServer server(loop);
    if (c.downloadedFirst) {
      s().downloads().startDownload(result(server, "song.mp3", 1000, 1));
      ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(0); }));
      server.send(0, classicHead(1000) + first);
      ASSERT_TRUE(waitFinished(rowKey("song.mp3")));
      ASSERT_EQ(status(rowKey("song.mp3")), "Complete");
      list().clearRows();
    } else {
      writeFile(local("song.mp3"), first);
    }
    const int conn = c.downloadedFirst ? 1 : 0;
    const std::string other = pattern(c.size, 41);
    ScriptedServer elsewhere(loop);
    s().downloads().startDownload(result(elsewhere, "song.mp3", c.size, 2));
    const std::int64_t key = rowKey("song.mp3");
    ASSERT_NE(key, 0);
    ASSERT_TRUE(waitFor(loop, [&] { return elsewhere.hasRequest(0); }));
    EXPECT_EQ(elsewhere.received(0), expectedRequest(2, "song.mp3", 0));
    elsewhere.send(0, classicHead(c.size) + other);
    ASSERT_TRUE(waitFinished(key));
    EXPECT_EQ(status(key), "Complete");
    EXPECT_TRUE(fileHolds(local("song.mp3"), first));
    EXPECT_TRUE(fileHolds(local("song (1).mp3"), other));
    EXPECT_EQ(server.accepted(), conn);
  }
  // A third file of the name takes the next number.
  ScriptedServer third(loop);
  const std::string body = pattern(500, 42);
  s().downloads().startDownload(result(third, "song.mp3", 500, 3));
  ASSERT_TRUE(waitFor(loop, [&] { return third.hasRequest(0); }));
  EXPECT_EQ(third.received(0), expectedRequest(3, "song.mp3", 0));
  third.send(0, classicHead(500) + body);
  ASSERT_TRUE(waitFinished(list().rows().back().data));
  EXPECT_TRUE(fileHolds(local("song (2).mp3"), body));
  EXPECT_TRUE(fileHolds(local("song.mp3"), first));
}

// What an interrupted download leaves is its own: a later start of the same
// result (by urn, or without one from the same source) resumes it, in this
// run or after a restart, while another result of the name does not touch
// it. Its mark goes once the file is whole.
TEST_F(DownloadTest, OnlyTheSameResultResumesAnInterruptedDownload) {
  const std::string whole = pattern(4000, 43);
  ScriptedServer server(loop);
  const gnutella::SearchResult r = result(server, "tune.mp3", 4000, 5);
  s().downloads().startDownload(r);
  std::int64_t key = rowKey("tune.mp3");
  ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(0); }));
  server.send(0, classicHead(4000) + whole.substr(0, 1500));
  server.close(0);
  ASSERT_TRUE(waitFinished(key));
  ASSERT_EQ(status(key), "Error");

  // Another source of a file of that name and size, no urn: a fresh name.
  ScriptedServer other(loop);
  s().downloads().startDownload(result(other, "tune.mp3", 4000, 5));
  ASSERT_TRUE(waitFor(loop, [&] { return other.hasRequest(0); }));
  EXPECT_EQ(other.received(0), expectedRequest(5, "tune.mp3", 0));
  other.close(0);
  ASSERT_TRUE(waitFinished(list().rows().back().data));
  EXPECT_TRUE(fileHolds(local("tune.mp3"), whole.substr(0, 1500)));

  // After a restart the same result resumes where the first run stopped.
  s().shutdown();
  startServent();
  s().downloads().startDownload(r);
  key = rowKey("tune.mp3");
  ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(1); }));
  EXPECT_EQ(server.received(1), expectedRequest(5, "tune.mp3", 1500));
  server.send(1, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1500-3999/4000\r\n\r\n" +
                     whole.substr(1500));
  ASSERT_TRUE(waitFinished(key));
  EXPECT_EQ(status(key), "Complete");
  EXPECT_TRUE(fileHolds(local("tune.mp3"), whole));
  EXPECT_FALSE(http::isPartialOf(local("tune.mp3"), r)) << "a whole file is no partial one";
}

// A chunked body is decoded into the file (sizes and line ends taken out,
// however the pieces fall); one that ends short or breaks its framing ends
// "Error" with the file a prefix of the remote one. Only 200 and 206 bring
// a file: a 204 with a body writes nothing.
TEST_F(DownloadTest, ChunkedBodiesAreDecodedAndOnly200And206AreSuccess) {
  const std::string whole = pattern(5000, 44);
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const auto chunk = [](const std::string& data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", data.size());
    return std::string(size) + "\r\n" + data + "\r\n";
  };
  const std::string body = chunk(whole.substr(0, 1000)) + chunk(whole.substr(1000, 3000)) +
                           chunk(whole.substr(4000)) + "0\r\n\r\n";
  struct Case {
    const char* label;
    std::optional<std::string> before;  // a partial file of this download
    std::vector<std::string> pieces;
    bool serverCloses;
    const char* status;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"in one read", std::nullopt, {chunkedHead + body}, false, "Complete", whole},
      {"cut inside sizes, data and line ends",
       std::nullopt,
       {chunkedHead + body.substr(0, 2), body.substr(2, 1000), body.substr(1002, 3),
        body.substr(1005, 2), body.substr(1007)},
       false,
       "Complete",
       whole},
      {"with extensions and a trailer",
       std::nullopt,
       {chunkedHead + "7d0;name=x\r\n" + whole.substr(0, 2000) + "\r\nbb8\r\n" +
        whole.substr(2000) + "\r\n0\r\nX-Sum: 1\r\n\r\n"},
       false,
       "Complete",
       whole},
      {"a chunked 206 continues a partial file",
       whole.substr(0, 3000),
       {"HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: chunked\r\n"
        "Content-Range: bytes 3000-4999/5000\r\n\r\n" +
        chunk(whole.substr(3000)) + "0\r\n\r\n"},
       false,
       "Complete",
       whole},
      {"a chunked 200 resent whole from 0",
       whole.substr(0, 3000),
       {chunkedHead + body},
       false,
       "Complete",
       whole},
      {"the last chunk short of the end",
       std::nullopt,
       {chunkedHead + chunk(whole.substr(0, 1000)) + "0\r\n\r\n"},
       false,
       "Error",
       whole.substr(0, 1000)},
      {"broken framing",
       std::nullopt,
       {chunkedHead + chunk(whole.substr(0, 1000)) + "zz\r\n" + whole.substr(1000)},
       false,
       "Error",
       whole.substr(0, 1000)},
      {"the server closes inside a chunk",
       std::nullopt,
       {chunkedHead + "fa0\r\n" + whole.substr(0, 2500)},
       true,
       "Error",
       whole.substr(0, 2500)},
      {"a coding that cannot be decoded",
       std::nullopt,
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5000\r\n\r\n" + whole},
       false,
       "Error",
       ""},
      {"204 with a body",
       std::nullopt,
       {"HTTP/1.1 204 No Content\r\n\r\n" + whole},
       true,
       "Error",
       ""},
      {"204 with a body, a file held",
       whole.substr(0, 3000),
       {"HTTP/1.1 204 No Content\r\nContent-Length: 2000\r\n\r\n" + whole.substr(3000)},
       true,
       "Error",
       whole.substr(0, 3000)},
  };
  std::uint32_t index = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "chunked" + std::to_string(++index) + ".bin";
    ScriptedServer server(loop);
    const gnutella::SearchResult r = result(server, name, 5000, index);
    if (c.before) writePartial(r, *c.before);
    s().downloads().startDownload(r);
    const std::int64_t key = rowKey(name);
    ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(0); }));
    EXPECT_EQ(server.received(0), expectedRequest(index, name, c.before ? c.before->size() : 0));
    sendPieces(server, 0, c.pieces);
    if (c.serverCloses) server.close(0);
    ASSERT_TRUE(waitFinished(key)) << status(key);
    EXPECT_EQ(status(key), c.status);
    EXPECT_TRUE(fileHolds(local(name), c.after));
    if (!c.serverCloses) {
      EXPECT_TRUE(waitFor(loop, [&] { return server.peerClosed(0); }));
    }
    EXPECT_EQ(downloadRecords(), 0);
  }
}

// A server that sends a byte now and then, never silent for a minute, still
// ends the download "Error" once a whole window of kDownloadRateWindowMs has
// brought fewer than kDownloadMinWindowBytes; a slow server above that goes
// on. On the fake clock.
TEST_F(DownloadTest, AServerBelowTheLowestRateEndsTheDownload) {
  startServent("", true);
  constexpr std::uint32_t kWindow = http::kDownloadRateWindowMs;
  constexpr std::size_t kLeast = http::kDownloadMinWindowBytes;
  const std::string whole = pattern(5000, 45);
  const std::string head = classicHead(5000);
  ASSERT_LT(head.size() + 2, kLeast);
  const auto held = [&](const char* name) { return readFile(local(name)).value_or("").size(); };
  ScriptedServer server(loop);
  h->fakeTime = kStart;
  s().downloads().startDownload(result(server, "drip.mp3", 5000));
  const std::int64_t drip = rowKey("drip.mp3");
  ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(0); }));
  // A byte each 55 s: never a minute of silence.
  server.send(0, head + whole.substr(0, 1));
  ASSERT_TRUE(waitFor(loop, [&] { return held("drip.mp3") == 1; }));
  h->fakeTime = kStart + 55'000;
  server.send(0, whole.substr(1, 1));
  ASSERT_TRUE(waitFor(loop, [&] { return held("drip.mp3") == 2; }));
  h->fakeTime = kStart + kWindow - 1;
  runFor(loop, 100);  // ten ticks
  EXPECT_FALSE(finished(status(drip))) << status(drip);
  h->fakeTime = kStart + kWindow;
  ASSERT_TRUE(waitFinished(drip));
  EXPECT_EQ(status(drip), "Error");
  EXPECT_TRUE(waitFor(loop, [&] { return server.peerClosed(0); }));
  EXPECT_TRUE(fileHolds(local("drip.mp3"), whole.substr(0, 2)));

  // Just enough in each window, the head counted in the first: the
  // download goes on, window after window.
  const std::uint32_t base = kStart + 10 * kWindow;
  h->fakeTime = base;
  s().downloads().startDownload(result(server, "slow.mp3", 5000));
  const std::int64_t slow = rowKey("slow.mp3");
  ASSERT_TRUE(waitFor(loop, [&] { return server.hasRequest(1); }));
  server.send(1, head);
  ASSERT_TRUE(waitFor(loop, [&] { return status(slow) == "0.0% (0.0k/s)"; }));
  const std::size_t first = kLeast - head.size();
  h->fakeTime = base + 30'000;
  server.send(1, whole.substr(0, first));
  ASSERT_TRUE(waitFor(loop, [&] { return held("slow.mp3") == first; }));
  h->fakeTime = base + kWindow;
  runFor(loop, 100);
  EXPECT_FALSE(finished(status(slow))) << status(slow);
  // Well inside a minute of the last bytes: the silence limit must not be
  // what a tick before these bytes arrive finds.
  h->fakeTime = base + kWindow + 20'000;
  server.send(1, whole.substr(first, kLeast));
  ASSERT_TRUE(waitFor(loop, [&] { return held("slow.mp3") == first + kLeast; }));
  h->fakeTime = base + 2 * kWindow;
  runFor(loop, 100);
  EXPECT_FALSE(finished(status(slow))) << status(slow);
  server.send(1, whole.substr(first + kLeast));
  ASSERT_TRUE(waitFinished(slow));
  EXPECT_EQ(status(slow), "Complete");
  EXPECT_TRUE(fileHolds(local("slow.mp3"), whole));
}

// More downloads asked for at once than the transfer table has records: the
// rest wait in the queue and start as records come free; none is lost.
TEST_F(DownloadTest, DownloadsBeyondTheTransferTableWaitInTheQueue) {
  constexpr int kAsked = http::kTransferCount + 200;
  const test::HeldPort refused;
  for (int i = 1; i <= kAsked; ++i) {
    gnutella::SearchResult r;
    r.hostAddress = kLoopback;
    r.hostPort = refused.port();
    r.fileName = "many" + std::to_string(i) + ".mp3";
    r.fileIndex = static_cast<std::uint32_t>(i);
    r.fileSize = 100;
    s().downloads().startDownload(r);
  }
  EXPECT_EQ(list().rowCount(), http::kTransferCount - 1);
  EXPECT_EQ(queue().rowCount(), kAsked - (http::kTransferCount - 1));
  EXPECT_EQ(column(queue(), 0).front(), "many" + std::to_string(http::kTransferCount) + ".mp3");
  EXPECT_EQ(column(queue(), 0).back(), "many" + std::to_string(kAsked) + ".mp3");

  // Every connection is refused: each ends "Error" and the next one runs.
  ASSERT_TRUE(waitFor(
      loop,
      [&] {
        return queue().rowCount() == 0 && list().rowCount() == kAsked &&
               list().cell(kAsked - 1, 2) == "Error";
      },
      60000));
  const std::vector<std::string> statuses = column(list(), 2);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Error"), kAsked);
  EXPECT_EQ(downloadRecords(), 0);
}

}  // namespace
}  // namespace qv::download_test
