/*
 * Tests the source excerpt reader on files written to a temporary directory. Cases cover the line
 * window and how lines are joined, quote masking and the cases that drop an excerpt, the per-line
 * and per-file byte limits, the shared scan budget, the refusal of non-regular files, and the
 * permission rules of mayAccess and of getErrorTraceCode given a FileReader. Expected excerpts are
 * built from numberedLines and joined, whose "lN" lines show which lines were kept.
 */
#include "errors/source_excerpt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/self_metrics.h"
#include "core/testing/temp_dir.h"

namespace ombrexa {
namespace {

// "l1\nl2\n...\nlN\n"
std::string numberedLines(int n) {
  std::string s;
  // Every line, the last too, ends with a line feed; numberedLines(2) is "l1\nl2\n".
  for (int i = 1; i <= n; ++i) s += "l" + std::to_string(i) + "\n";
  return s;
}

// Lines a..b joined by a line feed, "la\n...\nlb".
std::string joined(int a, int b) {
  std::string s;
  for (int i = a; i <= b; ++i) {
    if (i != a) s += "\n";
    s += "l" + std::to_string(i);
  }
  return s;
}

TEST(GetErrorTraceCode, WindowAroundLine) {
  struct Case {
    const char* name;
    std::string content;
    int64_t line;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"middle", numberedLines(20), 10, joined(5, 15)},
      // Near the start every kept line, the first too, is preceded by a line feed.
      {"line 2", numberedLines(20), 2, "\n" + joined(1, 7)},
      {"line 1", numberedLines(20), 1, "\n" + joined(1, 6)},
      {"line 6 starts the window at 1", numberedLines(20), 6, joined(1, 11)},
      {"near the end", numberedLines(12), 10, joined(5, 12)},
      {"window begins on the last line", numberedLines(3), 8, "l3"},
      {"line past the end", numberedLines(3), 9, ""},
      {"line 0", numberedLines(3), 0, ""},
      {"negative line reaching line 1", numberedLines(3), -2, "\n" + joined(1, 3)},
      {"negative line", numberedLines(3), -10, ""},
      {"last line without line feed", "l1\nl2\nl3", 2, "\nl1\nl2\nl3"},
      {"carriage returns dropped", "l1\r\nl2\r\nl3\r\n", 1, "\nl1\nl2\nl3"},
      {"empty lines kept", "l1\n\nl3\n", 3, "\nl1\n\nl3"},
      {"empty file", "", 1, ""},
      {"quoted strings masked", "$a = \"x\" . 'y';\n$b = \"it's\";\n$c = '';\n", 1,
       "\n$a = \"...\" . \"...\";\n$b = \"...\";\n$c = \"...\";"},
      {"double-quoted text inside single quotes", "echo 'say \"hi\"';\n", 1, "\necho \"...\";"},
      {"heredoc in window drops the excerpt", "l1\n$x = <<<EOT\nl3\nEOT;\n", 1, ""},
      {"heredoc outside the window is fine", numberedLines(10) + "$x = <<<EOT\n", 2,
       "\n" + joined(1, 7)},
      {"odd double quote drops the excerpt", "l1\n$s = \"multi\nline\";\n", 1, ""},
      {"odd single quote drops the excerpt", "l1\n$s = 'multi\nline';\n", 1, ""},
      {"bad quotes after the window are not read", numberedLines(7) + "'\n", 2,
       "\n" + joined(1, 7)},
  };
  TempDir dir;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string file = dir.write("f" + std::to_string(i) + ".php", c.content);
    // This overload scans up to kMaxSourceScanBytes and uses the default FileReader, which the
    // MayAccess table shows reading a 0600 root file.
    EXPECT_EQ(getErrorTraceCode(file, c.line, kErrorCodeContextLines), c.want) << c.name;
  }
}

TEST(GetErrorTraceCode, LongLineEndsTheReading) {
  TempDir dir;
  // A line whose bytes with its line feed fill the limit exactly still counts.
  std::string fits(kMaxSourceLineBytes - 1, 'x');
  std::string file = dir.write("fits.php", "l1\nl2\n" + fits + "\nl4\n");
  // fits plus its line feed is exactly kMaxSourceLineBytes (65535 + 1), which passes the "greater
  // than" check; the window -3..7 covers all four lines.
  EXPECT_EQ(getErrorTraceCode(file, 2, 5), "\nl1\nl2\n" + fits + "\nl4");

  // One byte more and the file is read as if it ended before that line.
  std::string tooLong(kMaxSourceLineBytes, 'x');
  file = dir.write("long.php", "l1\nl2\n" + tooLong + "\nl4\n");
  EXPECT_EQ(getErrorTraceCode(file, 2, 5), "\nl1\nl2");

  // The same holds for a last line without line feed.
  file = dir.write("lastfits.php", "l1\n" + fits);
  // With no line feed, the pending 65535 bytes stay below the limit, while 65536 in the next file
  // reach it and end the reading.
  EXPECT_EQ(getErrorTraceCode(file, 1, 5), "\nl1\n" + fits);
  file = dir.write("lastlong.php", "l1\n" + tooLong);
  EXPECT_EQ(getErrorTraceCode(file, 1, 5), "\nl1");
}

TEST(GetErrorTraceCode, StopsAfterScanLimit) {
  TempDir dir;
  // 1 KiB lines: the window lies beyond the bytes scanned per file.
  const std::string line(1023, 'x');
  // 4096 lines of 1024 bytes fill kMaxSourceScanBytes exactly, so 10 lines lie beyond it.
  const int64_t lines = kMaxSourceScanBytes / 1024 + 10;
  std::string content;
  for (int64_t i = 0; i < lines; ++i) content += line + "\n";
  std::string file = dir.write("huge.php", content);
  // The window 4099..4109 lies past the 4096 lines read before the scan limit.
  EXPECT_EQ(getErrorTraceCode(file, lines - 2, 5), "");
  // Lines within the limit are still served.
  EXPECT_EQ(getErrorTraceCode(file, 6, 5), [&] {
    std::string want;
    for (int i = 1; i <= 11; ++i) want += (i == 1 ? "" : "\n") + line;
    return want;
  }());
}

TEST(GetErrorTraceCode, ScanBudgetIsCharged) {
  TempDir dir;
  std::string content = numberedLines(20);
  std::string file = dir.write("f.php", content);

  size_t budget = 1000;
  EXPECT_EQ(getErrorTraceCode(file, 10, 5, budget), joined(5, 15));
  // The file is 71 bytes (nine 3-byte lines, eleven 4-byte ones); a single read takes all of it,
  // so the lines after 15 are charged though unused.
  EXPECT_EQ(budget, 1000 - content.size());

  // A budget that ends inside line 4: the partial line is not served.
  budget = 10;  // "l1\nl2\nl3\nl"
  EXPECT_EQ(getErrorTraceCode(file, 2, 5, budget), "\n" + joined(1, 3));
  EXPECT_EQ(budget, 0u);
  // A spent budget makes the first fill find no room, so nothing is read.
  EXPECT_EQ(getErrorTraceCode(file, 2, 5, budget), "");

  // Nothing is charged when there is nothing to read.
  budget = 5;
  EXPECT_EQ(getErrorTraceCode(file, 0, 5, budget), "");
  EXPECT_EQ(getErrorTraceCode(dir.path("missing.php"), 1, 5, budget), "");
  EXPECT_EQ(budget, 5u);
}

TEST(GetErrorTraceCode, OnlyRegularFilesAreRead) {
  TempDir dir;
  std::string fifo = dir.path("pipe.php");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO without writer would block a plain open or read: it gives no excerpt.
  EXPECT_EQ(getErrorTraceCode(fifo, 1, 5), "");
  EXPECT_EQ(getErrorTraceCode(dir.dir(), 1, 5), "");
  EXPECT_EQ(getErrorTraceCode("/dev/null", 1, 5), "");
  EXPECT_EQ(getErrorTraceCode(dir.path("missing.php"), 1, 5), "");
  EXPECT_EQ(getErrorTraceCode("", 1, 5), "");
  std::string real = dir.write("real.php", "l1\n");
  // The NUL check runs first; c_str() would otherwise end the name at the NUL and open real.php.
  EXPECT_EQ(getErrorTraceCode(real + std::string(1, '\0') + "x", 1, 5), "");
  EXPECT_EQ(getErrorTraceCode(real, 1, 5), "\nl1");
}


// mayAccess looks groups up with binary_search, so callers pass them in ascending order.
FileReader userReader(uint32_t uid, uint32_t gid, std::vector<uint32_t> groups = {}) {
  FileReader r;
  r.kind = FileReader::Kind::kUser;
  r.uid = uid;
  r.gid = gid;
  r.groups = std::move(groups);
  return r;
}

TEST(MayAccess, OwnerGroupOtherClasses) {
  FileReader world;
  world.kind = FileReader::Kind::kWorldOnly;
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    FileReader reader;
    bool read;
  };
  const std::vector<Case> cases = {
      {"daemon's own rights", 0, 0, 0600, FileReader{}, true},
      {"world: other-readable", 0, 0, 0644, world, true},
      {"world: private", 0, 0, 0640, world, false},
      {"root reads anything", 1000, 1000, 0000, userReader(0, 0), true},
      {"owner with owner bit", 33, 33, 0600, userReader(33, 33), true},
      // The owner class decides even when group or other would allow it.
      {"owner without owner bit", 33, 33, 0044, userReader(33, 33), false},
      {"primary group", 0, 33, 0640, userReader(33, 33), true},
      {"supplementary group", 0, 50, 0640, userReader(33, 33, {4, 50}), true},
      {"group without group bit", 0, 33, 0604, userReader(33, 33), false},
      {"other", 0, 0, 0604, userReader(33, 33), true},
      {"private root file for a PHP user", 0, 0, 0600, userReader(33, 33, {33}), false},
  };
  for (const Case& c : cases) {
    // Only owner, group and mode are set; mayAccess reads nothing else.
    struct stat st {};
    st.st_uid = c.owner;
    st.st_gid = c.group;
    st.st_mode = S_IFREG | c.mode;
    EXPECT_EQ(mayAccess(st, c.reader, S_IRUSR), c.read) << c.name;
  }
  struct stat dir {};
  dir.st_mode = S_IFDIR | 0711;
  // Mode 0711 gives other the search bit (1) but not the read bit (4).
  EXPECT_TRUE(mayAccess(dir, world, S_IXUSR));
  EXPECT_FALSE(mayAccess(dir, world, S_IRUSR));
}

TEST(GetErrorTraceCode, ReadsOnlyWhatTheClientCouldRead) {
  TempDir dir;
  // Directory search rights are checked for every directory above a file, so the test directory is
  // opened to others.
  ASSERT_EQ(::chmod(dir.dir().c_str(), 0755), 0);
  const std::string open = dir.write("open.php", "l1\nl2\n");
  const std::string secret = dir.write("secret.php", "password\n");
  ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const uint32_t me = ::geteuid();
  // A uid offset from the effective one, meant to match neither the files' owner nor their group.
  const uint32_t stranger = me + 4242;
  FileReader world;
  world.kind = FileReader::Kind::kWorldOnly;

  uint64_t deniedBefore = selfMetrics.excerptsDenied.load();
  size_t budget = kMaxErrorSourceScanBytes;
  EXPECT_EQ(getErrorTraceCode(open, 1, 5, budget, world), "\nl1\nl2");
  EXPECT_EQ(getErrorTraceCode(open, 1, 5, budget, userReader(stranger, stranger)), "\nl1\nl2");
  EXPECT_EQ(getErrorTraceCode(secret, 1, 5, budget, userReader(me, ::getegid())), "\npassword");
  EXPECT_EQ(getErrorTraceCode(secret, 1, 5, budget, world), "");
  EXPECT_EQ(getErrorTraceCode(secret, 1, 5, budget, userReader(stranger, stranger)), "");
  // Only the two secret.php denials fall between the two loads of the counter.
  EXPECT_EQ(selfMetrics.excerptsDenied.load(), deniedBefore + 2);

  // A symbolic link is judged by the file it leads to.
  const std::string link = dir.path("link.php");
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  // The path taken from the descriptor names secret.php, whose 0600 mode shuts out the stranger.
  EXPECT_EQ(getErrorTraceCode(link, 1, 5, budget, userReader(stranger, stranger)), "");

  // A world-readable file in a directory others cannot search stays private.
  ASSERT_EQ(::mkdir(dir.path("private").c_str(), 0700), 0);
  const std::string inside = dir.write("private/inside.php", "l1\n");
  ASSERT_EQ(::chmod(inside.c_str(), 0644), 0);
  // inside.php's 0644 grants other read, but the walk finds private (0700) without other's search
  // bit.
  EXPECT_EQ(getErrorTraceCode(inside, 1, 5, budget, userReader(stranger, stranger)), "");
  EXPECT_EQ(getErrorTraceCode(inside, 1, 5, budget, world), "");
  // The owner class of private has search rights, so the owner gets the line.
  EXPECT_EQ(getErrorTraceCode(inside, 1, 5, budget, userReader(me, ::getegid())), "\nl1");
}

}  // namespace
}  // namespace ombrexa
