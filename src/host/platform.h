// Identification of the platform for the report variable "os": on Linux the
// distribution and version from the LSB file or a distribution release file under
// /etc, elsewhere the plain operating-system name. Stateless and safe from any thread;
// called once at start-up. Detection never fails: it ends with the best name known.
#pragma once

#include <array>
#include <istream>
#include <string>

namespace ombrexa {

// Distribution names recognised in release file names ("<name>-release",
// "<name>_version"), compared exactly and case-sensitively.
extern const std::array<const char*, 15> supportedDists;

struct LSBRelease {
  std::string distribId;
  std::string distribRel;
};

struct RelFileInfo {
  std::string name;
  std::string version;
};

// Both values from DISTRIB_ID / DISTRIB_RELEASE lines, or two empty strings unless
// the pair was complete after a non-identifier line.
LSBRelease parseLSBRelFile(std::istream& f);

// Name and version from the first line of a distribution release file.
RelFileInfo parseRelFile(std::istream& f);

// "Name Version" from the LSB file at `lsbRelFilePath` ("" means "/etc/lsb-release")
// or, failing that, from the first release file of a supported distribution beside it;
// a single name or "" when less is known; "linux" when the LSB file exists but
// cannot be opened.
std::string linuxDistributionFromLSBFile(const std::string& lsbRelFilePath);

// linuxDistributionFromLSBFile("<root>/etc/lsb-release").
std::string LinuxDistribution(const std::string& root = "/");

// The operating system's lower-case name as the build targets it ("linux", "darwin").
const char* buildOsName();

// The value of APM.platformOs: buildOsName(), with "linux" replaced by
// LinuxDistribution(root).
std::string platformOs(const std::string& root = "/");

}  // namespace ombrexa
