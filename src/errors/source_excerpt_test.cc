#include "errors/source_excerpt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/testing/temp_dir.h"

namespace ombrexa {
namespace {

// "l1\nl2\n...\nlN\n"
std::string numberedLines(int n) {
  std::string s;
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
    EXPECT_EQ(getErrorTraceCode(file, c.line, kErrorCodeContextLines), c.want) << c.name;
  }
}

TEST(GetErrorTraceCode, LongLineEndsTheReading) {
  TempDir dir;
  // A line whose bytes with its line feed fill the limit exactly still counts.
  std::string fits(kMaxSourceLineBytes - 1, 'x');
  std::string file = dir.write("fits.php", "l1\nl2\n" + fits + "\nl4\n");
  EXPECT_EQ(getErrorTraceCode(file, 2, 5), "\nl1\nl2\n" + fits + "\nl4");

  // One byte more and the file is read as if it ended before that line.
  std::string tooLong(kMaxSourceLineBytes, 'x');
  file = dir.write("long.php", "l1\nl2\n" + tooLong + "\nl4\n");
  EXPECT_EQ(getErrorTraceCode(file, 2, 5), "\nl1\nl2");

  // The same holds for a last line without line feed.
  file = dir.write("lastfits.php", "l1\n" + fits);
  EXPECT_EQ(getErrorTraceCode(file, 1, 5), "\nl1\n" + fits);
  file = dir.write("lastlong.php", "l1\n" + tooLong);
  EXPECT_EQ(getErrorTraceCode(file, 1, 5), "\nl1");
}

TEST(GetErrorTraceCode, StopsAfterScanLimit) {
  TempDir dir;
  // 1 KiB lines: the window lies beyond the bytes scanned per file.
  const std::string line(1023, 'x');
  const int64_t lines = kMaxSourceScanBytes / 1024 + 10;
  std::string content;
  for (int64_t i = 0; i < lines; ++i) content += line + "\n";
  std::string file = dir.write("huge.php", content);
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
  EXPECT_EQ(budget, 1000 - content.size());

  // A budget that ends inside line 4: the partial line is not served.
  budget = 10;  // "l1\nl2\nl3\nl"
  EXPECT_EQ(getErrorTraceCode(file, 2, 5, budget), "\n" + joined(1, 3));
  EXPECT_EQ(budget, 0u);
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
  EXPECT_EQ(getErrorTraceCode(real + std::string(1, '\0') + "x", 1, 5), "");
  EXPECT_EQ(getErrorTraceCode(real, 1, 5), "\nl1");
}

}  // namespace
}  // namespace ombrexa
