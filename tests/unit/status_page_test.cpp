/*
 * Exercises StatusPage, which builds an HTML listing of a FileTable's files and hands it out
 * through repeated nextPiece calls until one returns false. The page is a fixed HTTP head, then
 * the requested resource echoed escaped and cut, then a heading, then one link per listable file
 * in table index order. The helpers build on each other: makeTable fills and finishes a table,
 * pieces drains a page, wholePage joins the pieces, and links keeps only what follows the heading.
 * The last test checks sharedFilePath on its own, including the path length limit that decides
 * which files are listed.
 */
#include "http/status_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/request.h"
#include "library/file_table.h"

namespace qv::http {
namespace {

constexpr std::uint32_t kLoopback = 0x7f000001;
// Every page must start with exactly these bytes, and statusPageHead() must return them too, so a
// change to the head text has to be made here as well.
constexpr std::string_view kHead =
    "HTTP/1.0 200 OK\r\nServer: Gnutella Quorvane v0.21 [beta]\r\nContent-Type: text/html; "
    "charset=utf-8\r\n\r\n";
// links() requires this heading to appear exactly once and treats everything after it as links.
constexpr std::string_view kHeading = "<H2>leet debug host filelist:</H2>";

struct File {
  std::string directory;
  std::string name;
};

// Every file gets size 100; indexes in the page start at 1 and follow the add order. A failed add
// is only flagged, so the test goes on, and finish() runs before any page sees the table.
library::FileTablePtr makeTable(const std::vector<File>& files) {
  auto table = std::make_shared<library::FileTable>();
  for (const File& f : files) EXPECT_TRUE(table->add(f.directory, f.name, 100));
  table->finish();
  return table;
}

// Every piece the page hands out, in order.
std::vector<std::string> pieces(library::FileTablePtr table, std::string_view resource) {
  StatusPage page(std::move(table), resource, kLoopback);
  std::vector<std::string> out;
  std::string piece;
  while (page.nextPiece(piece)) out.push_back(piece);
  // A page that has returned false must keep returning false on any later call.
  EXPECT_FALSE(page.nextPiece(piece)) << "a finished page stays finished";
  return out;
}

std::string wholePage(library::FileTablePtr table, std::string_view resource) {
  std::string page;
  for (const std::string& piece : pieces(std::move(table), resource)) page += piece;
  return page;
}

// The part of the page after the heading: the file links.
std::string links(const std::string& page) {
  const std::size_t at = page.find(kHeading);
  EXPECT_NE(at, std::string::npos);
  // A second heading would mean part of the page was handed out twice.
  EXPECT_EQ(page.find(kHeading, at + 1), std::string::npos);
  // Returns an empty string on a missing heading, so the callers' comparisons fail with a readable
  // diff and do not throw.
  return at == std::string::npos ? std::string() : page.substr(at + kHeading.size());
}

// In the href the name is URL-encoded, while the anchor text is HTML-escaped.
std::string link(std::uint32_t index, const std::string& segment, const std::string& text) {
  return "<BR><a href=\"/get/" + std::to_string(index) + "/" + segment + "\">" + text + "</a>";
}

// Files are shown by their names: where they lie on this machine shows nowhere.
TEST(StatusPageTest, HeadResourceAndOneLinkPerFileInIndexOrder) {
  const std::string page = wholePage(makeTable({{"/home/ann/music", "b.mp3"},
                                                {"/home/ann/music/sub", "a song.mp3"},
                                                {"/srv/private x", "c&d.mp3"}}),
                                     "/");
  EXPECT_EQ(page.substr(0, kHead.size()), kHead);
  EXPECT_EQ(statusPageHead(), kHead);
  EXPECT_NE(page.find("Requested resource: <B>/</B>"), std::string::npos);
  // For example, "a song.mp3" becomes "a%20song.mp3" in the href, and "c&d.mp3" becomes
  // "c%26d.mp3" there but "c&amp;d.mp3" as text.
  EXPECT_EQ(links(page), link(1, "b.mp3", "b.mp3") + link(2, "a%20song.mp3", "a song.mp3") +
                             link(3, "c%26d.mp3", "c&amp;d.mp3"));
  // No part of any directory may appear anywhere in the page, head included.
  for (const char* folder : {"/home", "ann", "music", "sub", "/srv", "private"}) {
    EXPECT_EQ(page.find(folder), std::string::npos) << folder;
  }
}

TEST(StatusPageTest, NoFilesEndsWithTheHeading) {
  // With no files, the whole page comes as one piece that ends exactly at the heading.
  const std::vector<std::string> all = pieces(makeTable({}), "/");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].substr(0, kHead.size()), kHead);
  ASSERT_GE(all[0].size(), kHeading.size());
  EXPECT_EQ(all[0].substr(all[0].size() - kHeading.size()), kHeading);
}

TEST(StatusPageTest, ResourceEchoIsEscapedAndCut) {
  struct Case {
    std::string resource;
    std::string echo;
  };
  std::string manyLt;
  for (int i = 0; i < 256; ++i) manyLt += "&lt;";
  // Cutting happens before escaping, so 300 '<' give 256 "&lt;" entities, 1024 characters, and
  // never half an entity.
  const Case cases[] = {
      {"/<script>alert(1)</script>", "/&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"/a\"b'c&d", "/a&quot;b&#39;c&amp;d"},
      {std::string(5000, 'x'), std::string(256, 'x')},
      {std::string(300, '<'), manyLt},  // cut to 256 characters, then escaped
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string page = wholePage(makeTable({}), c.resource);
    EXPECT_NE(page.find("Requested resource: <B>" + c.echo + "</B><HR>"), std::string::npos)
        << c.resource.substr(0, 40);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
  }
}

TEST(StatusPageTest, LinkLeadsBackToTheExactName) {
  // Names holding quotes, angle brackets, '+', '#', '?', '%' and bytes above 0x7F, each of which
  // must survive the trip through href and anchor text.
  const std::vector<std::string> names = {"a \"quoted\" <b>+c.mp3", "x'y&z #1?.mp3", "100%.mp3",
                                          "\xe9t\xc3\xa9.mp3"};
  std::vector<File> files;
  for (const std::string& n : names) files.push_back({"/share", n});
  const std::string page = links(wholePage(makeTable(files), "/"));

  std::size_t pos = 0;
  for (std::uint32_t i = 1; i <= names.size(); ++i) {
    SCOPED_TRACE(names[i - 1]);
    const std::string open = "<BR><a href=\"";
    ASSERT_EQ(page.compare(pos, open.size(), open), 0) << page.substr(pos);
    const std::size_t hrefStart = pos + open.size();
    const std::size_t hrefEnd = page.find('"', hrefStart);
    ASSERT_NE(hrefEnd, std::string::npos);
    // The attribute ends where the anchor text begins: no raw quote inside it.
    ASSERT_EQ(page.compare(hrefEnd, 2, "\">"), 0);
    const std::string href = page.substr(hrefStart, hrefEnd - hrefStart);
    // None of these may stay raw in the href; they must come out percent-encoded.
    EXPECT_EQ(href.find_first_of("<> +"), std::string::npos) << href;

    // Round trip: the href parsed as a GET request must give back index i, and the decoded name
    // segment must match the original name exactly.
    const HttpRequest request = parseRequest("GET " + href + " HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(request.forFile);
    ASSERT_TRUE(request.indexText && request.name);
    EXPECT_EQ(leadingIndex(*request.indexText), i);
    std::string name = *request.name;
    decodeUrl(name);
    EXPECT_EQ(name, names[i - 1]);

    const std::size_t close = page.find("</a>", hrefEnd);
    ASSERT_NE(close, std::string::npos);
    std::string text;
    appendHtmlEscaped(text, names[i - 1]);
    EXPECT_EQ(page.substr(hrefEnd + 2, close - hrefEnd - 2), text);
    // 4 is the length of "</a>"; pos then points at the next "<BR>".
    pos = close + 4;
  }
  EXPECT_EQ(pos, page.size());
}

TEST(StatusPageTest, LargeLibraryComesInPiecesOverTheThreshold) {
  std::vector<File> files;
  std::string expectedLinks;
  std::size_t longestLink = 0;
  for (std::uint32_t i = 1; i <= 2000; ++i) {
    const std::string name = "track " + std::to_string(i) + " of a long compilation.mp3";
    files.push_back({"/share/music", name});
    std::string segment = name;
    // Spaces are the only characters in these names that need encoding.
    for (std::size_t at; (at = segment.find(' ')) != std::string::npos;) {
      segment.replace(at, 1, "%20");
    }
    const std::string entry = link(i, segment, name);
    longestLink = std::max(longestLink, entry.size());
    expectedLinks += entry;
  }
  const std::vector<std::string> all = pieces(makeTable(files), "/");
  ASSERT_GT(all.size(), 10u);
  std::string page;
  for (std::size_t k = 0; k < all.size(); ++k) {
    if (k + 1 < all.size()) {
      // Every piece but the last is handed out only once it has grown past kPieceThreshold.
      EXPECT_GT(all[k].size(), kPieceThreshold) << "piece " << k;
    }
    // Bounded: a piece stops growing as soon as it passes the threshold.
    EXPECT_LE(all[k].size(), kPieceThreshold + longestLink) << "piece " << k;
    page += all[k];
  }
  EXPECT_EQ(page.substr(0, kHead.size()), kHead);
  EXPECT_EQ(links(page), expectedLinks);
}

TEST(StatusPageTest, FileWhosePathIsTooLongIsNotListed) {
  // directory + "/" + name: 999 characters is servable, 1000 is not.
  const std::string name = "n.mp3";
  // The two directories differ by one character, so their paths sit on either side of the limit.
  const std::string fits(kPathLimit - 1 - name.size(), 'd');
  const std::string tooLong(kPathLimit - name.size(), 'd');
  const std::string page = wholePage(
      makeTable({{"/a", "first.mp3"}, {tooLong, name}, {fits, name}, {"/a", "last.mp3"}}), "/");
  // The too-long file at index 2 leaves a gap, and the files after it keep their own indexes 3 and
  // 4.
  EXPECT_EQ(links(page), link(1, "first.mp3", "first.mp3") + link(3, name, name) +
                             link(4, "last.mp3", "last.mp3"));
}

TEST(SharedFilePathTest, Cases) {
  struct Case {
    std::string directory;
    std::string name;
    std::string path;
  };
  // Directory length kPathLimit - 2, so adding "/a" and adding "/ab" give paths one character
  // apart across the limit.
  const std::string dir998(kPathLimit - 2, 'd');
  const Case cases[] = {
      {"/music", "a.mp3", "/music/a.mp3"},
      {"/music/", "a.mp3", "/music/a.mp3"},  // no doubled separator
      {"", "a.mp3", "/a.mp3"},
      {dir998, "a", dir998 + "/a"},  // 999 characters
      {dir998, "ab", ""},            // 1000
  };
  for (const Case& c : cases) {
    // An empty path string is what marks a file as over the limit; an empty directory still gives
    // a leading "/".
    const library::SharedFile file{std::make_shared<const std::string>(c.directory), c.name, 0};
    EXPECT_EQ(sharedFilePath(file), c.path) << c.directory.substr(0, 20);
  }
}

}  // namespace
}  // namespace qv::http
