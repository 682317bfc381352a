/*
 * Reads figures about the daemon's own process from /proc. residentMemoryBytes takes the second
 * field of statm and multiplies it by the page size. udpReceiveDrops collects the socket inodes
 * behind /proc/self/fd, then sums the drops column of the udp and udp6 lines whose local port and
 * inode match. The text parsers take strings, so tests can feed them fixed tables.
 */
#include "status/proc_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <vector>

#include "core/os_error.h"
#include "core/strings.h"

namespace ombrexa {
namespace {

template <typename T>
std::optional<T> parseNumber(std::string_view s, int base = 10) {
  // The whole string must be consumed: "x2", "12a" and "" all yield nullopt rather than a partial
  // number.
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<uint64_t> parseStatmResidentPages(std::string_view statm) {
  // Only the first line is used; for "1000 250 30 …" field 1 gives 250 pages.
  std::vector<std::string_view> f = splitFields(statm.substr(0, statm.find('\n')));
  if (f.size() < 2) return std::nullopt;
  return parseNumber<uint64_t>(f[1]);
}

std::optional<uint64_t> residentMemoryBytes() {
  Result<std::string> text = readWholeFile("/proc/self/statm");
  if (!text.ok()) return std::nullopt;
  std::optional<uint64_t> pages = parseStatmResidentPages(*text);
  // sysconf can fail with -1, which is refused. Otherwise the result is pages times page size: 250
  // pages × 4096 = 1024000 bytes.
  long pageSize = ::sysconf(_SC_PAGESIZE);
  if (!pages || pageSize <= 0) return std::nullopt;
  return *pages * static_cast<uint64_t>(pageSize);
}

std::optional<uint64_t> sumUdpDrops(std::string_view table, uint16_t port,
                                    const std::set<uint64_t>& inodes) {
  // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
  //  ref pointer drops"; addresses are HEX_IP:HEX_PORT.
  std::optional<uint64_t> sum;
  size_t pos = table.find('\n');  // skip the header line
  // pos always points at a newline, and the line is the text after it. A trailing newline yields
  // an empty last line, which has no fields and is skipped.
  while (pos != std::string_view::npos && pos < table.size()) {
    size_t end = table.find('\n', pos + 1);
    std::string_view line = table.substr(pos + 1, end == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : end - pos - 1);
    pos = end;
    std::vector<std::string_view> f = splitFields(line);
    // tx:rx and tr:when each form one whitespace field, so field 1 is the local address, 9 the
    // inode and 12 the drops. Shorter lines, such as garbage, are skipped.
    if (f.size() < 13) continue;
    size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    // The port after the last colon is hex: "1FC7" gives 8135.
    std::optional<uint32_t> localPort = parseNumber<uint32_t>(f[1].substr(colon + 1), 16);
    std::optional<uint64_t> inode = parseNumber<uint64_t>(f[9]);
    std::optional<uint64_t> drops = parseNumber<uint64_t>(f[12]);
    // The inode filter drops lines of sockets this process does not hold, even on the same port.
    if (!localPort || !inode || !drops || *localPort != port || !inodes.count(*inode)) continue;
    sum = sum.value_or(0) + *drops;
  }
  return sum;
}

std::set<uint64_t> ownSocketInodes() {
  std::set<uint64_t> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink does not NUL-terminate, so the returned length n delimits the target. Longer
    // targets are cut and fail the socket check below.
    char target[64];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view t(target, static_cast<size_t>(n));
    if (t.substr(0, 8) != "socket:[" || t.back() != ']') continue;
    // Strips "socket:[" (8 bytes) and the closing "]", leaving the decimal inode.
    if (auto inode = parseNumber<uint64_t>(t.substr(8, t.size() - 9))) out.insert(*inode);
  }
  ::closedir(dir);
  return out;
}

std::optional<uint64_t> udpReceiveDrops(uint16_t port) {
  // Port 0 means no listener, so /proc is not read.
  if (port == 0) return std::nullopt;
  std::set<uint64_t> inodes = ownSocketInodes();
  std::optional<uint64_t> total;
  // The listener may sit in either table. An unreadable or unmatched table adds nothing; the
  // result is nullopt only when neither matches.
  for (const char* path : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    Result<std::string> text = readWholeFile(path);
    if (!text.ok()) continue;
    if (std::optional<uint64_t> d = sumUdpDrops(*text, port, inodes)) {
      total = total.value_or(0) + *d;
    }
  }
  return total;
}

}  // namespace ombrexa
