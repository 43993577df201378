#include "platform/profile_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace qv::platform {
namespace {

using test::folderEntries;

ProfileFile parsed(std::string_view text) {
  ProfileFile file;
  file.parse(text);
  return file;
}

TEST(ProfileFileGet, FindsTrimmedValuesWithoutRegardToCase) {
  const ProfileFile file = parsed(
      "top=outside\r\n"
      "[Other]\r\n"
      "port=1\r\n"
      "  [ Gnutella ]  \r\n"
      "; a comment\n"
      "Port =  6346 \t\r\n"
      "port=second\n"
      "empty=\n"
      "no equals sign\n"
      "path=C:\\a=b\n"
      "[gnutella]\n"
      "late=only in the second copy\n");
  struct Case {
    std::string_view section, key;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Gnutella", "port", "6346"},  // first match in the section, blanks removed
      {"GNUTELLA", "PORT", "6346"},
      {"other", "PORT", "1"},
      {"Gnutella", "empty", ""},
      {"Gnutella", "path", "C:\\a=b"},  // the first "=" splits
      {"Gnutella", "missing", std::nullopt},
      {"Gnutella", "no equals sign", std::nullopt},
      {"Gnutella", "top", std::nullopt},   // lines before any section belong to none
      {"Gnutella", "late", std::nullopt},  // only the first matching section counts
      {"Missing", "port", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file.get(c.section, c.key), c.expected) << c.section << '/' << c.key;
  }
}

TEST(ProfileFileGet, IntegersAreTheLeadingDecimalNumber) {
  struct Case {
    const char* value;  // nullptr: key missing
    std::int32_t expected;
  };
  const Case cases[] = {
      {nullptr, 77},
      {"", 77},
      {"   ", 77},
      {"42", 42},
      {"-7", -7},
      {"+5", 5},
      {"12abc", 12},
      {"abc", 0},
      {"- 5", 0},
      {"0x10", 0},
      {"70000", 70000},
      {"4294967297", 1},
      {"2147483648", INT32_MIN},
      {"-1", -1},
      {"007", 7},
  };
  for (const Case& c : cases) {
    ProfileFile file;
    file.parse(c.value ? std::string("[s]\nk=") + c.value + "\n" : std::string("[s]\n"));
    EXPECT_EQ(file.getInt("s", "k", 77), c.expected) << (c.value ? c.value : "(missing)");
  }
}

TEST(LeadingNumber, SignOnlyWhenAllowed) {
  EXPECT_EQ(leadingNumber("  12x", false), 12u);
  EXPECT_EQ(leadingNumber("\t9", false), 9u);
  EXPECT_EQ(leadingNumber("-5", false), 0u);
  EXPECT_EQ(leadingNumber("-5", true), 0xFFFFFFFBu);
  EXPECT_EQ(leadingNumber("", true), 0u);
  EXPECT_EQ(leadingNumber("4294967296", false), 0u);  // modulo 2^32
  EXPECT_EQ(leadingNumber("99999999999", false), static_cast<std::uint32_t>(99999999999ull));
}

TEST(ProfileFileSet, ReplacesInPlaceAndKeepsEveryOtherLine) {
  ProfileFile file = parsed(
      "; header comment\r\n"
      "[Other]\r\n"
      "port=1\r\n"
      "\r\n"
      "[GNUTELLA]\r\n"
      "unknown=kept\r\n"
      "PORT = 80\r\n"
      "junk line\r\n"
      "\r\n"
      "[Last]\r\n"
      "x=y\r\n");
  file.set("Gnutella", "port", "6346");  // replaced where it stands
  file.set("Gnutella", "myttl2", "7");   // appended after the section's last line
  file.set("New", "key", " spaced ");    // new section at the end
  file.set("last", "x", "z");
  EXPECT_EQ(file.serialize(),
            "; header comment\n"
            "[Other]\n"
            "port=1\n"
            "\n"
            "[GNUTELLA]\n"
            "unknown=kept\n"
            "PORT =6346\n"
            "junk line\n"
            "myttl2=7\n"
            "\n"
            "[Last]\n"
            "x=z\n"
            "\n"
            "[New]\n"
            "key= spaced \n");
  EXPECT_EQ(file.get("new", "KEY"), "spaced");
  EXPECT_EQ(file.get("Other", "port"), "1");
}

TEST(ProfileFileSet, NothingCanInjectLines) {
  ProfileFile file = parsed("[s]\na=1\n");
  file.set("s", "a", "2\r\n[s]\nb=3");
  file.set("s", "c", std::string_view("4\0x=5", 5));
  EXPECT_EQ(file.serialize(), "[s]\na=2\nc=4\n");

  // Names that would not read back as written change nothing.
  for (std::string_view bad : {"", " k", "k ", "a=b", "[k", "k\nx", "k\r"}) file.set("s", bad, "v");
  for (std::string_view bad : {"", " s", "s ", "s]", "s\nx", "s\r"}) file.set(bad, "k", "v");
  EXPECT_EQ(file.serialize(), "[s]\na=2\nc=4\n");
}

TEST(ProfileFileSet, EmptyProfileGetsTheSectionFirst) {
  ProfileFile file;
  file.set("Gnutella", "a", "1");
  file.set("Gnutella", "b", "2");
  EXPECT_EQ(file.serialize(), "[Gnutella]\na=1\nb=2\n");
}

TEST(ProfileFileParse, LineEndsAndLastLine) {
  EXPECT_EQ(parsed("").serialize(), "");
  EXPECT_EQ(parsed("a\r\nb\nc").serialize(), "a\nb\nc\n");
  EXPECT_EQ(parsed("a\r\r\nb\rc\r").serialize(), "a\nb\rc\n");  // CRs inside a line stay
  EXPECT_EQ(parsed("\n\n").serialize(), "\n\n");
  // Lines ending in CR alone, in a file without an LF.
  const ProfileFile crOnly = parsed("[s]\ra=1\rb=2\r");
  EXPECT_EQ(crOnly.serialize(), "[s]\na=1\nb=2\n");
  EXPECT_EQ(crOnly.get("s", "b"), "2");
}

TEST(ProfileFileDisk, LoadsSavesAndKeepsTheFileMode) {
  test::Sandbox box;
  box.write("q.ini", "[Gnutella]\r\nport=1\r\n[Keep]\r\nk=v\r\n");
  ASSERT_EQ(::chmod(box.file("q.ini").c_str(), 0640), 0);

  ProfileFile file(box.file("q.ini"));
  EXPECT_EQ(file.path(), box.file("q.ini"));
  EXPECT_EQ(file.get("gnutella", "port"), "1");
  file.set("Gnutella", "port", "2");
  ASSERT_TRUE(file.save());

  EXPECT_EQ(box.read("q.ini"), "[Gnutella]\nport=2\n[Keep]\nk=v\n");
  struct stat info {};
  ASSERT_EQ(::stat(box.file("q.ini").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(folderEntries(box.path()), std::vector<std::string>{"q.ini"});  // no temp file left
}

TEST(ProfileFileDisk, MissingOrOddFilesGiveAnEmptyProfile) {
  test::Sandbox box;
  EXPECT_EQ(ProfileFile(box.file("missing.ini")).serialize(), "");
  EXPECT_EQ(ProfileFile(box.path()).serialize(), "");  // a folder
  ASSERT_EQ(::mkfifo(box.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(ProfileFile(box.file("fifo")).serialize(), "");  // must not block
  EXPECT_FALSE(ProfileFile().save());                        // no path
}

TEST(WriteFileAtomically, FailsWithoutTouchingAnything) {
  test::Sandbox box;
  EXPECT_FALSE(writeFileAtomically(box.file("no/such/folder/x.ini"), "data"));
  ASSERT_EQ(::mkdir(box.file("dir").c_str(), 0700), 0);
  EXPECT_FALSE(writeFileAtomically(box.file("dir"), "data"));  // a folder stands there
  EXPECT_EQ(folderEntries(box.file("dir")), std::vector<std::string>{});
  EXPECT_EQ(folderEntries(box.path()), std::vector<std::string>{"dir"});
}

// What was not read would be lost by a save: a file larger than the read
// limit is kept as it is (and standard error names it), while a large file
// within the default limit is read to its last key and saved as usual.
TEST(ProfileFileDisk, AFileNotReadWholeIsNeverOverwritten) {
  test::Sandbox box;
  const std::string text = "[Gnutella]\nport=1\n;" + std::string(100, '#') + "\nlast=kept\n";
  box.write("q.ini", text);
  ProfileFile cut(box.file("q.ini"), 64);
  EXPECT_FALSE(cut.readWhole());
  EXPECT_EQ(cut.get("Gnutella", "last"), std::nullopt);
  cut.set("Gnutella", "port", "2");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(cut.save());
  EXPECT_NE(testing::internal::GetCapturedStderr().find(box.file("q.ini")), std::string::npos);
  EXPECT_EQ(box.read("q.ini"), text);
  EXPECT_EQ(folderEntries(box.path()), std::vector<std::string>{"q.ini"});

  ProfileFile exact(box.file("q.ini"), text.size());
  EXPECT_TRUE(exact.readWhole());
  exact.set("Gnutella", "port", "2");
  ASSERT_TRUE(exact.save());
  EXPECT_EQ(ProfileFile(box.file("q.ini")).get("Gnutella", "last"), "kept");

  // Keys past 4 MiB, as a settings file bloated by a front end may hold them.
  std::string big = "[Gnutella]\n";
  while (big.size() < (5u << 20)) big += ";" + std::string(1000, '-') + "\n";
  box.write("big.ini", big + "port=7000\n");
  ProfileFile bloated(box.file("big.ini"));
  EXPECT_TRUE(bloated.readWhole());
  EXPECT_EQ(bloated.getInt("Gnutella", "port", 6346), 7000);
  bloated.set("Gnutella", "maxlsres", "9");
  ASSERT_TRUE(bloated.save());
  EXPECT_EQ(ProfileFile(box.file("big.ini")).getInt("Gnutella", "port", 6346), 7000);

  // A file that is not there is written afresh.
  ProfileFile fresh(box.file("new.ini"));
  EXPECT_TRUE(fresh.readWhole());
  fresh.set("Gnutella", "port", "3");
  EXPECT_TRUE(fresh.save());
}

// Every save goes through the one temporary name "<file>.tmp": what a save
// killed midway left there is taken over by the next save, so no leftovers
// pile up, and a link standing at that name is not written through.
TEST(WriteFileAtomically, UsesOneTemporaryNameAndTakesOverALeftover) {
  test::Sandbox box;
  box.write("q.ini", "old");
  box.write("q.ini.tmp", "a longer half-written leftover of a killed save");
  box.write("target", "untouched");
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(writeFileAtomically(box.file("q.ini"), "new " + std::to_string(i)));
  }
  EXPECT_EQ(box.read("q.ini"), "new 19");
  std::vector<std::string> entries = folderEntries(box.path());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"q.ini", "target"}));

  ASSERT_EQ(::symlink(box.file("target").c_str(), box.file("q.ini.tmp").c_str()), 0);
  ASSERT_TRUE(writeFileAtomically(box.file("q.ini"), "after the link"));
  EXPECT_EQ(box.read("q.ini"), "after the link");
  EXPECT_EQ(box.read("target"), "untouched");
  struct stat info {};
  EXPECT_NE(::lstat(box.file("q.ini.tmp").c_str(), &info), 0) << "nothing left at the name";
}

TEST(ReadFile, StopsAtTheLimitAndSaysSo) {
  test::Sandbox box;
  box.write("f", "0123456789");
  std::string data;
  bool complete = true;
  ASSERT_TRUE(readFile(box.file("f"), 4, data, &complete));
  EXPECT_EQ(data, "0123");
  EXPECT_FALSE(complete);
  ASSERT_TRUE(readFile(box.file("f"), 10, data, &complete));
  EXPECT_EQ(data, "0123456789");
  EXPECT_TRUE(complete);
  EXPECT_FALSE(readFile(box.file("missing"), 10, data, &complete));
  EXPECT_EQ(data, "");
}

}  // namespace
}  // namespace qv::platform
