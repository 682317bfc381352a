/*
 * Tests the start-up helpers: removing what is left at a socket path, cleaning or refusing the
 * environment name, and the umask wrapper.
 */
#include "daemon/bind_address.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/testing/temp_dir.h"
#include "daemon/environment.h"
#include "daemon/umask.h"

namespace ombrexa {
namespace {

// A plain file and a dangling symbolic link are removed. An absent path and a TCP "host:port"
// succeed without change.
TEST(CleanupDeadSocket, RemovesWhatIsLeftAtASocketPath) {
  TempDir dir;
  std::string stale = dir.write("s.sock", "");
  ASSERT_TRUE(cleanupDeadSocket(stale).ok());
  EXPECT_FALSE(std::filesystem::exists(stale));

  std::string dangling = dir.path("link.sock");
  ASSERT_EQ(symlink(dir.path("nowhere").c_str(), dangling.c_str()), 0);
  ASSERT_TRUE(cleanupDeadSocket(dangling).ok());
  EXPECT_FALSE(std::filesystem::is_symlink(dangling));

  EXPECT_TRUE(cleanupDeadSocket(dir.path("absent.sock")).ok());
  EXPECT_TRUE(cleanupDeadSocket("127.0.0.1:1").ok());

  // A non-empty directory cannot be removed: the failure is returned.
  std::string busy = dir.path("busy");
  std::filesystem::create_directory(busy);
  dir.write("busy/f", "x");
  EXPECT_FALSE(cleanupDeadSocket(busy).ok());
}

// Characters outside the allowed set are dropped and an empty result becomes "production". A name
// whose cleaned form starts with something other than a letter is refused: "* 9" cleans to "9" and
// fails.
TEST(ValidateEnvironment, CleansOrRefusesTheName) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  };
  const Case kCases[] = {
      {"production", true, "production"},
      {"my env!x", true, "myenvx"},
      {"stage-1.eu_west", true, "stage-1.eu_west"},
      {"***", true, "production"},
      {"", true, "production"},
      {"pr\xc3\xb6"
       "d",
       true, "prd"},
      {"1prod", false, ""},
      {"_prod", false, ""},
      {"-prod", false, ""},
      {".prod", false, ""},
      {"* 9", false, ""},
  };
  for (const Case& c : kCases) {
    Result<std::string> r = validateEnvironment(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      EXPECT_EQ(r.message(), kInvalidEnvironmentError);
    }
  }
}

// Restoring the old mask returns 0111, which shows that the first call set it.
TEST(Umask, SetsAndReturnsThePreviousMask) {
  int old = Umask(0111);
  EXPECT_EQ(Umask(old), 0111);
}

}  // namespace
}  // namespace ombrexa
