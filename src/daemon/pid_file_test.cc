/*
 * Tests the PID-file functions with table-driven parsing cases, the current process and a reaped
 * child as live and dead IDs, and files written into a temporary directory. The handlePID tests
 * set the umask so the file mode can be checked exactly.
 */
#include "daemon/pid_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "core/testing/temp_dir.h"

namespace ombrexa {
namespace {

TEST(ParseProcessId, NotationFollowsThePrefix) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  // The last three accepted rows are the signed 64-bit extremes. The rows that follow them are one
  // past the limit, and each must be out of range.
  const Case kCases[] = {
      {"0", true, 0},
      {"123", true, 123},
      {"+123", true, 123},
      {"-123", true, -123},
      {"0x1f", true, 31},
      {"0X1F", true, 31},
      {"-0x10", true, -16},
      {"017", true, 15},
      {"-017", true, -15},
      {"00", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"0x7fffffffffffffff", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"0x8000000000000000", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"0x", false, 0},
      {"08", false, 0},
      {"019", false, 0},
      {"0b101", false, 0},
      {"0o17", false, 0},
      {"1_000", false, 0},
      {"123\n", false, 0},
      {" 123", false, 0},
      {"123 ", false, 0},
      {"12a", false, 0},
      {"0x1g", false, 0},
      {"--1", false, 0},
      {"+-1", false, 0},
  };
  for (const Case& c : kCases) {
    Result<int64_t> r = parseProcessId(c.text);
    EXPECT_EQ(r.ok(), c.ok) << '"' << c.text << '"';
    // The value is compared only when both the expectation and the result succeeded, so a wrong
    // success or failure is reported once, above.
    if (r.ok() && c.ok) {
      EXPECT_EQ(*r, c.value) << c.text;
    }
  }
  // The message escapes the newline inside the quotes.
  EXPECT_EQ(parseProcessId("12\n").message(),
            "strconv.ParseInt: parsing \"12\\n\": invalid syntax");
  EXPECT_EQ(parseProcessId("99999999999999999999").message(),
            "strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
}

// A process ID that was in use a moment ago and is free now.
pid_t deadPid() {
  pid_t child = fork();
  // The child ends at once. waitpid reaps it so that its ID no longer names a live process.
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

TEST(ProcessExists, LiveDeadAndImpossibleIds) {
  EXPECT_TRUE(*processExists(getpid()));
  // The ID exists whether or not the test may signal it, because EPERM counts as existing.
  EXPECT_TRUE(*processExists(1));  // exists whether we may signal it or not (EPERM)
  EXPECT_FALSE(*processExists(deadPid()));
  // Not process IDs: kill() would read them as groups or "every process".
  EXPECT_FALSE(*processExists(0));
  EXPECT_FALSE(*processExists(-1));
  // 2^40 is beyond the range of pid_t, so it is rejected before kill is called.
  EXPECT_FALSE(*processExists(int64_t{1} << 40));
}

TEST(IsRunning, AnswersFromTheFile) {
  TempDir dir;
  EXPECT_FALSE(*IsRunning(dir.path("absent.pid")));
  // The write helper returns the path of the file it wrote, which is then passed straight to
  // IsRunning.
  EXPECT_TRUE(*IsRunning(dir.write("self.pid", std::to_string(getpid()))));
  EXPECT_FALSE(*IsRunning(dir.write("dead.pid", std::to_string(deadPid()))));
  Result<bool> newline = IsRunning(dir.write("nl.pid", std::to_string(getpid()) + "\n"));
  ASSERT_FALSE(newline.ok());
  EXPECT_NE(newline.message().find("invalid syntax"), std::string::npos);
  EXPECT_FALSE(IsRunning(dir.write("empty.pid", "")).ok());
  // A directory at the path cannot be read.
  EXPECT_FALSE(IsRunning(dir.dir()).ok());
  // Looking below a regular file is a failure other than absence.
  std::string file = dir.write("plain", "1");
  // A path below a regular file fails with an error other than absence, so the result is an error,
  // not false.
  EXPECT_FALSE(IsRunning(file + "/x.pid").ok());
}

TEST(HandlePID, WritesOwnPidWithMode0644) {
  TempDir dir;
  // With umask 022 the 0644 requested by writePID reaches the file unchanged.
  mode_t old = umask(022);
  // The stale content is longer than any PID, so the exact comparison below proves the file was
  // truncated.
  std::string path = dir.write("d.pid", "999999 stale content that is longer");
  ASSERT_TRUE(handlePID(path).ok());
  EXPECT_EQ(readFileForTest(path), std::to_string(getpid()));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::string fresh = dir.path("fresh.pid");
  ASSERT_TRUE(handlePID(fresh).ok());
  EXPECT_EQ(readFileForTest(fresh), std::to_string(getpid()));
  umask(old);

  // An empty path means no PID file and succeeds without touching the disk.
  EXPECT_TRUE(handlePID("").ok());
}

TEST(HandlePID, MissingDirectoryIsAnError) {
  TempDir dir;
  Status s = handlePID(dir.path("missing/d.pid"));
  ASSERT_FALSE(s.ok());
  // The message comes from the stat of the missing directory inside writePID.
  EXPECT_NE(s.message().find("no such file or directory"), std::string::npos) << s.message();
  // writePID alone fails in the same way as the handlePID call above.
  EXPECT_FALSE(writePID(dir.path("missing/d.pid")).ok());
}

}  // namespace
}  // namespace ombrexa
