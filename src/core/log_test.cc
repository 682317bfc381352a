#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "core/self_metrics.h"
#include "core/testing/temp_dir.h"

namespace ombrexa {
namespace {

// Rename-and-HUP rotation as logrotate does it: the standard log and a copy of
// a Logger on a second descriptor (as the sender keeps) both move to the new
// file; the renamed file keeps what was written before.
TEST(LogFiles, ReopenMovesEveryDescriptorToTheNewFile) {
  TempDir dir;
  const std::string path = dir.path("d.log");
  Result<int> first = openLogFile(path);
  Result<int> second = openLogFile(path);
  ASSERT_TRUE(first.ok() && second.ok());
  Logger standard(*first, "");
  const Logger senderCopy = Logger(*second, "sender: ");
  LogFiles files;
  files.add(path, *first);
  files.add(path, *second);

  standard.print("before");
  senderCopy.print("sender before");
  ASSERT_EQ(::rename(path.c_str(), dir.path("d.log.1").c_str()), 0);
  standard.print("renamed");  // still the old file until the reopen
  ASSERT_TRUE(files.reopen().ok());
  standard.print("after");
  senderCopy.print("sender after");

  const std::string rotated = readFileForTest(dir.path("d.log.1"));
  const std::string fresh = readFileForTest(path);
  for (const char* line : {"before", "sender before", "renamed"}) {
    EXPECT_NE(rotated.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(rotated.find("after"), std::string::npos);
  EXPECT_NE(fresh.find(" after\n"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("sender: "), std::string::npos) << fresh;
  EXPECT_EQ(fresh.find("before"), std::string::npos) << fresh;
  // The new file is made like the first one, and stays closed on exec.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_write,
            std::filesystem::perms::none);
  EXPECT_EQ(::fcntl(*first, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(*first);
  ::close(*second);
}

TEST(LogFiles, FailedReopenKeepsTheOldFile) {
  TempDir dir;
  dir.mkdir("logs");
  const std::string path = dir.path("logs/d.log");
  Result<int> fd = openLogFile(path);
  ASSERT_TRUE(fd.ok());
  LogFiles files;
  files.add(path, *fd);
  ASSERT_EQ(::rename(dir.path("logs").c_str(), dir.path("gone").c_str()), 0);
  Status st = files.reopen();
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("no such file or directory"), std::string::npos) << st.message();
  Logger(*fd, "").print("still here");
  EXPECT_NE(readFileForTest(dir.path("gone/d.log")).find("still here"), std::string::npos);
  ::close(*fd);
}

TEST(LogFiles, NothingRegisteredIsANoOp) {
  LogFiles files;
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(files.reopen().ok());
}

// A pipe whose reader is gone: the line is dropped and counted, the caller goes
// on (SIGPIPE is ignored in the daemon, as here).
TEST(Logger, FailedWriteIsDroppedAndCounted) {
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  const uint64_t before = selfMetrics.logWriteFailures.load();
  Logger(p[1], "").print("into the void");
  Logger(p[1], "sender: ").printf("%s", "again");
  EXPECT_EQ(selfMetrics.logWriteFailures.load(), before + 2);
  ::close(p[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace ombrexa
