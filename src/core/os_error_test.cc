/*
 * Checks that error texts begin in lower case and follow the "<op> <path>: <text>" form, and that
 * readWholeFile reads past one chunk and names the failing step.
 */
#include "core/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/testing/temp_dir.h"

namespace ombrexa {
namespace {

TEST(OsErrorText, LowerCaseFirstLetterAsLogged) {
  EXPECT_EQ(osErrorText(ENOENT), "no such file or directory");
  EXPECT_EQ(osErrorText(boost::system::error_code(EADDRINUSE, boost::system::system_category())),
            "address already in use");
  EXPECT_EQ(pathError("open", "/x/y", EACCES), "open /x/y: permission denied");
}

TEST(ReadWholeFile, ReadsToEndAndNamesMissingFile) {
  TempDir t;
  // 20001 bytes is more than one 16384-byte read, so the loop has to append a second chunk.
  t.write("/f", std::string(20000, 'a') + "\n");
  auto r = readWholeFile(t.path("/f"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 20001u);
  auto missing = readWholeFile(t.path("/nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message().rfind("open " + t.path("/nope") + ": ", 0), 0u) << missing.message();
  EXPECT_EQ(missing.message(), "open " + t.path("/nope") + ": no such file or directory");
  // Opening a directory read-only succeeds; the read then fails with EISDIR, so the text begins
  // with "read", not "open".
  auto dir = readWholeFile(t.dir());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.message(), "read " + t.dir() + ": is a directory");
}

}  // namespace
}  // namespace ombrexa
