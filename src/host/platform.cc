#include "host/platform.h"

#include <dirent.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <vector>

#include "host/host_metrics.h"

namespace ombrexa {

const std::array<const char*, 15> supportedDists = {
    "SuSE",     "debian",      "fedora",     "redhat",    "centos",
    "mandrake", "mandriva",    "rocks",      "slackware", "yellowdog",
    "gentoo",   "UnitedLinux", "turbolinux", "arch",      "mageia"};

namespace {

// Release files are a few lines long; a longer line ends reading, as if the file
// ended there, so a stray huge file under /etc cannot make start-up read it whole.
constexpr size_t kMaxLineBytes = 64 * 1024;

const RE2& releaseFilenamePattern() {
  static const RE2 re(R"((\w+)[-_](release|version))");
  return re;
}
const RE2& distribIdPattern() {
  static const RE2 re(R"((?i)(?:DISTRIB_ID\s*=)\s*(.*))");
  return re;
}
const RE2& distribRelPattern() {
  static const RE2 re(R"((?i)(?:DISTRIB_RELEASE\s*=)\s*(.*))");
  return re;
}
const RE2& lsbRelVersionPattern() {
  static const RE2 re(R"(^(.+) release ([\d.]+)[^(]*(?:\((.+)\))?)");
  return re;
}
const RE2& relVersionPattern() {
  static const RE2 re(R"(^(\D+)(?: release )?([\d.]+)[^(]*(?:\((.+)\))?)");
  return re;
}

// Reads one line without its terminator (and a carriage return before it). False at
// the end of the input, on a read error, or for a line longer than kMaxLineBytes.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in), buf_(kMaxLineBytes + 2) {}

  bool next(std::string& line) {
    if (!in_.good()) return false;
    in_.getline(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    if (in_.fail()) return false;  // nothing left, or the line did not fit
    // gcount() counts the terminator when one was read (the stream is not at
    // its end then); NUL bytes inside the line are kept.
    size_t n = static_cast<size_t>(in_.gcount());
    if (!in_.eof() && n > 0) --n;
    line.assign(buf_.data(), n);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line.size() <= kMaxLineBytes;
  }

 private:
  std::istream& in_;
  std::vector<char> buf_;
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimSpace(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "/" : dir;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  return (!dir.empty() && dir.back() == '/') ? dir + name : dir + "/" + name;
}

// Entry names of `dir` in byte order, or false when the directory cannot be listed.
bool listSorted(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return true;
}

}  // namespace

LSBRelease parseLSBRelFile(std::istream& f) {
  LSBRelease rel;
  LineReader reader(f);
  std::string line;
  while (reader.next(line)) {
    std::string value;
    if (RE2::PartialMatch(line, distribIdPattern(), &value)) {
      rel.distribId = value;
      continue;
    }
    if (RE2::PartialMatch(line, distribRelPattern(), &value)) rel.distribRel = value;
    // The pair counts only once it is complete after a non-identifier line.
    if (!rel.distribId.empty() && !rel.distribRel.empty()) return rel;
  }
  return LSBRelease{};
}

RelFileInfo parseRelFile(std::istream& f) {
  std::string line;
  LineReader reader(f);
  if (!reader.next(line)) line.clear();
  RelFileInfo info;
  if (RE2::PartialMatch(line, lsbRelVersionPattern(), &info.name, &info.version)) return info;
  if (RE2::PartialMatch(line, relVersionPattern(), &info.name, &info.version)) {
    info.name = trimSpace(info.name);
    return info;
  }
  std::string trimmed = trimSpace(line);
  return RelFileInfo{"", trimmed.substr(0, trimmed.find(' '))};
}

std::string linuxDistributionFromLSBFile(const std::string& lsbRelFilePath) {
  const std::string lsbPath = lsbRelFilePath.empty() ? "/etc/lsb-release" : lsbRelFilePath;
  const std::set<std::string> dists(supportedDists.begin(), supportedDists.end());

  std::string distro, version;
  {
    errno = 0;
    std::ifstream lsb(lsbPath);
    if (lsb.is_open()) {
      LSBRelease rel = parseLSBRelFile(lsb);
      distro = rel.distribId;
      version = rel.distribRel;
    } else if (errno != ENOENT) {
      return "linux";
    }
  }
  if (!distro.empty() && !version.empty()) return distro + " " + version;

  const std::string baseDir = dirName(lsbPath);
  std::vector<std::string> names;
  if (!listSorted(baseDir, names)) return distro;

  std::string relFile;
  for (const std::string& name : names) {
    std::string dist;
    if (RE2::PartialMatch(name, releaseFilenamePattern(), &dist) && dists.count(dist)) {
      relFile = joinPath(baseDir, name);
      distro = dist;
      break;
    }
  }
  if (relFile.empty()) return distro;

  std::ifstream rel(relFile);
  if (!rel.is_open()) return distro;
  RelFileInfo info = parseRelFile(rel);
  return (info.name.empty() ? distro : info.name) + " " +
         (info.version.empty() ? version : info.version);
}

std::string LinuxDistribution(const std::string& root) {
  return linuxDistributionFromLSBFile(hostPath(root, "/etc/lsb-release"));
}

const char* buildOsName() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__NetBSD__)
  return "netbsd";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

std::string platformOs(const std::string& root) {
  std::string os = buildOsName();
  return os == "linux" ? LinuxDistribution(root) : os;
}

}  // namespace ombrexa
