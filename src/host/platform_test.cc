/*
 * Tests distribution detection in two ways: the two parsers with in-memory streams, and the file
 * lookup with temporary /etc trees, where each case goes through both the path entry point and the
 * root entry point. Further cases use links and permissions that make opening or listing fail, to
 * pin down which fallback name comes out.
 */
#include "host/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <utility>
#include <vector>

#include "core/testing/temp_dir.h"

namespace ombrexa {
namespace {

// The lookup copies this list into a set, so the order does not choose between release files; the
// sorted directory listing does.
TEST(Platform, SupportedDistsInOrder) {
  std::vector<std::string> got(supportedDists.begin(), supportedDists.end());
  EXPECT_EQ(got,
            (std::vector<std::string>{"SuSE", "debian", "fedora", "redhat", "centos", "mandrake",
                                      "mandriva", "rocks", "slackware", "yellowdog", "gentoo",
                                      "UnitedLinux", "turbolinux", "arch", "mageia"}));
}

// An identifier line is stored and skipped past, so the pair is checked only after a later
// non-identifier line. That is why "release then identifier" is empty unless another line follows.
// Keys match anywhere in a line and in any case, values keep quotes and trailing blanks, and an
// over-long line ends reading before the release line.
TEST(Platform, ParseLSBRelFile) {
  struct Case {
    const char* name;
    std::string text;
    std::string id, rel;
  } kCases[] = {
      {"ubuntu", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=16.04\nDISTRIB_CODENAME=xenial\n", "Ubuntu",
       "16.04"},
      {"no trailing line break", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=16.04", "Ubuntu", "16.04"},
      {"CRLF line ends", "DISTRIB_ID=Ubuntu\r\nDISTRIB_RELEASE=16.04\r\n", "Ubuntu", "16.04"},
      {"lower case, blanks around =", "distrib_id = Ubuntu\ndistrib_release =  16.04\n", "Ubuntu",
       "16.04"},
      {"quotes and trailing blanks stay", "DISTRIB_ID=\"Linux Mint\" \nDISTRIB_RELEASE=19\n",
       "\"Linux Mint\" ", "19"},
      {"release first, identifier last", "DISTRIB_RELEASE=16.04\nDISTRIB_ID=Ubuntu\n", "", ""},
      {"release first, then identifier, then any line",
       "DISTRIB_RELEASE=16.04\nDISTRIB_ID=Ubuntu\nX=1\n", "Ubuntu", "16.04"},
      {"identifier only", "DISTRIB_ID=Ubuntu\nDISTRIB_CODENAME=xenial\n", "", ""},
      {"prefix before the key", "# DISTRIB_ID=Ubuntu\nxDISTRIB_RELEASE=1\n", "Ubuntu", "1"},
      {"empty", "", "", ""},
      {"line over 64 KiB ends reading",
       "DISTRIB_ID=Ubuntu\n" + std::string(70000, 'x') + "\nDISTRIB_RELEASE=16.04\n", "", ""},
  };
  for (const auto& c : kCases) {
    std::istringstream in(c.text);
    LSBRelease r = parseLSBRelFile(in);
    EXPECT_EQ(r.distribId, c.id) << c.name;
    EXPECT_EQ(r.distribRel, c.rel) << c.name;
  }
}

// Only the first line counts. Slackware needs no "release" word, and outer blanks are trimmed from
// the name. A line starting with a digit, or having no digit, gives no name and its first word as
// version. A blank first line gives two empty strings.
TEST(Platform, ParseRelFile) {
  struct Case {
    std::string text;
    std::string name, version;
  } kCases[] = {
      {"CentOS Linux release 7.3.1611 (Core)\n", "CentOS Linux", "7.3.1611"},
      {"Red Hat Enterprise Linux Server release 6.9 (Santiago)\nmore\n",
       "Red Hat Enterprise Linux Server", "6.9"},
      {"Fedora release 25 (Twenty Five)", "Fedora", "25"},
      {"Slackware 14.2\n", "Slackware", "14.2"},
      {"  Gentoo Base System 2.3  \n", "Gentoo Base System", "2.3"},
      {"8.7\n", "", "8.7"},
      {"buster/sid\n", "", "buster/sid"},
      {"  rolling release  edition\n", "", "rolling"},
      {"", "", ""},
      {"\nSlackware 14.2\n", "", ""},
      // A NUL byte is part of the line like any other byte.
      {std::string("Foo\0Bar release 1.2\n", 20), std::string("Foo\0Bar", 7), "1.2"},
  };
  for (const auto& c : kCases) {
    std::istringstream in(c.text);
    RelFileInfo r = parseRelFile(in);
    EXPECT_EQ(r.name, c.name) << c.text;
    EXPECT_EQ(r.version, c.version) << c.text;
  }
}

// Each case lays out files under <tmp>/etc and detects from <tmp>/etc/lsb-release.
TEST(Platform, LinuxDistributionFromFiles) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Files files;
    std::string want;
  } kCases[] = {
      {"LSB file", {{"lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=16.04\n"}}, "Ubuntu 16.04"},
      {"centos sorts before redhat",
       {{"redhat-release", "Red Hat Enterprise Linux release 7.3 (Maipo)\n"},
        {"centos-release", "CentOS Linux release 7.3.1611 (Core)\n"}},
       "CentOS Linux 7.3.1611"},
      {"debian_version", {{"debian_version", "8.7\n"}}, "debian 8.7"},
      {"slackware-version", {{"slackware-version", "Slackware 14.2\n"}}, "Slackware 14.2"},
      {"nothing known", {{"hostname", "box\n"}}, ""},
      {"empty directory", {}, ""},
      {"lsb-release and os-release never qualify",
       {{"lsb-release", "NAME=x\n"}, {"os-release", "NAME=\"Debian\"\nVERSION_ID=\"9\"\n"}},
       ""},
      {"LSB identifier only and no release file", {{"lsb-release", "DISTRIB_ID=Ubuntu\n"}}, ""},
      {"LSB identifier last falls through to release files",
       {{"lsb-release", "DISTRIB_RELEASE=16.04\nDISTRIB_ID=Ubuntu\n"},
        {"debian_version", "stretch/sid\n"}},
       "debian stretch/sid"},
      {"debian testing name", {{"debian_version", "buster/sid\n"}}, "debian buster/sid"},
      {"unknown names are skipped for a later known one",
       {{"aaa-release", "AAA release 1.0\n"},
        {"system-release", "x 1\n"},
        {"fedora-release", "Fedora release 25 (Twenty Five)\n"}},
       "Fedora 25"},
      {"names compare case-sensitively", {{"Debian_version", "8.7\n"}}, ""},
      {"empty release file", {{"gentoo-release", ""}}, "gentoo "},
  };
  // "centos" sorts before "redhat" in byte order, so the CentOS file wins. debian_version holds no
  // name, so the file name supplies it. lsb, os, system and aaa are not listed names. The empty
  // gentoo file keeps the blank in "gentoo " because both versions are empty.
  for (const auto& c : kCases) {
    TempDir t;
    t.mkdir("/etc");
    for (const auto& [file, content] : c.files) t.write("/etc/" + file, content);
    EXPECT_EQ(linuxDistributionFromLSBFile(t.path("/etc/lsb-release")), c.want) << c.name;
    EXPECT_EQ(LinuxDistribution(t.dir()), c.want) << c.name;
  }
}

// The loop makes opening fail with an error other than a missing file, which gives "linux"
// although debian_version exists. The mode-0 file does the same, except under root, which can
// still open it.
TEST(Platform, UnopenableLSBFileGivesLinux) {
  TempDir t;
  t.write("/etc/debian_version", "8.7\n");
  // A symbolic link loop cannot be opened whatever the user's rights.
  ASSERT_EQ(::symlink("lsb-release", t.path("/etc/lsb-release").c_str()), 0);
  EXPECT_EQ(LinuxDistribution(t.dir()), "linux");

  TempDir noPerm;
  noPerm.write("/etc/lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=16.04\n");
  ::chmod(noPerm.path("/etc/lsb-release").c_str(), 0);
  if (::geteuid() != 0) {  // root opens the file anyway
    EXPECT_EQ(LinuxDistribution(noPerm.dir()), "linux");
  }
}

// The missing LSB file leads to listing, which fails here, so the empty identifier known so far is
// returned.
TEST(Platform, UnlistableDirectoryGivesLSBIdentifierSoFar) {
  // The LSB file's directory part does not exist: nothing to list.
  EXPECT_EQ(linuxDistributionFromLSBFile("/nonexistent-ombrexa-dir/lsb-release"), "");
}

// The dangling redhat-release is listed and matches, but opening it fails, so only the name from
// the file name is returned, with no blank or version.
TEST(Platform, UnreadableReleaseFileGivesDistroFromFileName) {
  TempDir t;
  // A dangling link is listed but cannot be opened.
  t.mkdir("/etc");
  ASSERT_EQ(::symlink("/nonexistent-ombrexa", t.path("/etc/redhat-release").c_str()), 0);
  EXPECT_EQ(LinuxDistribution(t.dir()), "redhat");
}

// Both calls read the host's real /etc, so this holds whatever that holds.
TEST(Platform, EmptyPathMeansEtcLsbRelease) {
  EXPECT_EQ(linuxDistributionFromLSBFile(""), linuxDistributionFromLSBFile("/etc/lsb-release"));
}

// On Linux the fixture's LSB file decides; elsewhere the root is ignored and the build's name is
// returned.
TEST(Platform, PlatformOsIsDistributionOnLinux) {
  TempDir t;
  t.write("/etc/lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=16.04\n");
#if defined(__linux__)
  EXPECT_STREQ(buildOsName(), "linux");
  EXPECT_EQ(platformOs(t.dir()), "Ubuntu 16.04");
#else
  EXPECT_EQ(platformOs(t.dir()), buildOsName());
#endif
}

}  // namespace
}  // namespace ombrexa
