#include "host/host_metrics.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

#include "core/log.h"
#include "core/os_error.h"
#include "core/strings.h"

namespace ombrexa {
namespace {

// /proc/diskstats counts in sectors of 512 bytes whatever the device's block size.
constexpr uint64_t kSectorBytes = 512;
// /proc/meminfo gives kB.
constexpr double kMeminfoUnitBytes = 1024;
// A /proc/diskstats line has at least 14 fields on every kernel since 2.6.
constexpr size_t kMinDiskstatsFields = 14;
// After "iface:" a /proc/net/dev line has 8 receive and 8 transmit counters;
// bytes received is the first, bytes sent the ninth.
constexpr size_t kNetDevRecvField = 0;
constexpr size_t kNetDevSentField = 8;

Status notImplemented() { return Status::Error(kNotImplementedYet); }

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool parseU64(std::string_view s, uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Mount table fields escape blanks, tabs, newlines and backslashes as \ooo.
std::string unescapeMountField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string hostPath(const std::string& root, const std::string& path) {
  std::string base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + path;
}

ProcHostMetrics::ProcHostMetrics(std::string root) : root_(std::move(root)) {}

// Busy time is everything but idle and iowait. Guest time is already part of user
// and nice time on Linux, so it is not added again.
Result<double> ProcHostMetrics::cpuPercent() {
  std::string path = hostPath(root_, "/proc/stat");
  auto text = readWholeFile(path);
  if (!text.ok()) return text.status();
  for (std::string_view line : splitLines(*text)) {
    auto f = splitFields(line);
    if (f.empty() || f[0] != "cpu") continue;
    // user nice system idle [iowait irq softirq steal guest guest_nice]
    constexpr size_t kIdle = 4, kIowait = 5, kLastCounted = 8;
    if (f.size() <= kIdle) return Status::Error("malformed cpu line in " + path);
    uint64_t total = 0, idle = 0;
    for (size_t i = 1; i < f.size() && i <= kLastCounted; ++i) {
      uint64_t v;
      if (!parseU64(f[i], v)) return Status::Error("malformed cpu line in " + path);
      total += v;
      if (i == kIdle || i == kIowait) idle += v;
    }
    uint64_t busy = total - idle;
    double percent = 0;
    // Counters can go down when CPUs go offline; such an interval reads as idle.
    if (total > lastTotalTicks_ && busy > lastBusyTicks_) {
      percent = 100.0 * static_cast<double>(busy - lastBusyTicks_) /
                static_cast<double>(total - lastTotalTicks_);
      if (percent > 100) percent = 100;
    }
    lastBusyTicks_ = busy;
    lastTotalTicks_ = total;
    return percent;
  }
  return Status::Error("no cpu line in " + path);
}

Result<double> ProcHostMetrics::usedMemoryPercent() {
  std::string path = hostPath(root_, "/proc/meminfo");
  auto text = readWholeFile(path);
  if (!text.ok()) return text.status();
  std::optional<uint64_t> total, available;
  uint64_t freeKb = 0, buffers = 0, cached = 0;
  for (std::string_view line : splitLines(*text)) {
    auto f = splitFields(line);
    if (f.size() < 2) continue;
    uint64_t v;
    if (!parseU64(f[1], v)) continue;
    if (f[0] == "MemTotal:")
      total = v;
    else if (f[0] == "MemAvailable:")
      available = v;
    else if (f[0] == "MemFree:")
      freeKb = v;
    else if (f[0] == "Buffers:")
      buffers = v;
    else if (f[0] == "Cached:")
      cached = v;
  }
  if (!total || *total == 0) return Status::Error("no MemTotal in " + path);
  // Kernels before 3.14 lack MemAvailable; free + buffers + page cache comes close.
  uint64_t avail = available ? *available : freeKb + buffers + cached;
  if (avail >= *total) return 0.0;
  double used = static_cast<double>(*total - avail) * kMeminfoUnitBytes;
  return 100.0 * used / (static_cast<double>(*total) * kMeminfoUnitBytes);
}

Result<double> ProcHostMetrics::loadAverage1() {
  std::string path = hostPath(root_, "/proc/loadavg");
  auto text = readWholeFile(path);
  if (!text.ok()) return text.status();
  std::string_view content = *text;
  auto f = splitFields(content.substr(0, content.find('\n')));
  if (f.empty()) return Status::Error("empty " + path);
  std::string first(f[0]);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(first.c_str(), &end);
  if (end != first.c_str() + first.size() || errno != 0 || !(v >= 0)) {
    return Status::Error("malformed load average in " + path + ": " + quoteString(first));
  }
  return v;
}

Result<std::vector<DiskIOCounters>> ProcHostMetrics::diskIOCounters() {
  std::string path = hostPath(root_, "/proc/diskstats");
  auto text = readWholeFile(path);
  if (!text.ok()) return text.status();
  std::vector<DiskIOCounters> out;
  for (std::string_view line : splitLines(*text)) {
    // major minor name reads merged sectors_read ms writes merged sectors_written ...
    auto f = splitFields(line);
    if (f.size() < kMinDiskstatsFields) continue;
    uint64_t sectorsRead, sectorsWritten;
    if (!parseU64(f[5], sectorsRead) || !parseU64(f[9], sectorsWritten)) continue;
    out.push_back({std::string(f[2]), sectorsRead * kSectorBytes, sectorsWritten * kSectorBytes});
  }
  return out;
}

// Physical means a filesystem type that /proc/filesystems lists without "nodev",
// i.e. one that needs a block device.
Result<std::vector<std::string>> ProcHostMetrics::physicalPartitions() {
  auto fsText = readWholeFile(hostPath(root_, "/proc/filesystems"));
  if (!fsText.ok()) return fsText.status();
  std::set<std::string, std::less<>> physicalTypes;
  for (std::string_view line : splitLines(*fsText)) {
    auto f = splitFields(line);
    if (f.size() == 1) physicalTypes.emplace(f[0]);
  }
  auto mounts = readWholeFile(hostPath(root_, "/proc/self/mounts"));
  if (!mounts.ok()) {
    auto fallback = readWholeFile(hostPath(root_, "/proc/mounts"));
    if (!fallback.ok()) return mounts.status();
    mounts = std::move(fallback);
  }
  std::vector<std::string> out;
  for (std::string_view line : splitLines(*mounts)) {
    // device mountpoint fstype options dump pass
    auto f = splitFields(line);
    if (f.size() < 3) continue;
    if (f[0] == "none" || !physicalTypes.count(f[2])) continue;
    out.push_back(unescapeMountField(f[0]));
  }
  return out;
}

Result<NetIOCounters> ProcHostMetrics::netIOTotals() {
  std::string path = hostPath(root_, "/proc/net/dev");
  auto text = readWholeFile(path);
  if (!text.ok()) return text.status();
  NetIOCounters total;
  bool any = false;
  for (std::string_view line : splitLines(*text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two header lines
    auto f = splitFields(line.substr(colon + 1));
    if (f.size() <= kNetDevSentField) continue;
    uint64_t recv, sent;
    if (!parseU64(f[kNetDevRecvField], recv) || !parseU64(f[kNetDevSentField], sent)) continue;
    total.bytesRecv += recv;
    total.bytesSent += sent;
    any = true;
  }
  if (!any) return Status::Error("no network interfaces in " + path);
  return total;
}

Result<double> NoHostMetrics::cpuPercent() { return notImplemented(); }
Result<double> NoHostMetrics::usedMemoryPercent() { return notImplemented(); }
Result<double> NoHostMetrics::loadAverage1() { return notImplemented(); }
Result<std::vector<DiskIOCounters>> NoHostMetrics::diskIOCounters() { return notImplemented(); }
Result<std::vector<std::string>> NoHostMetrics::physicalPartitions() { return notImplemented(); }
Result<NetIOCounters> NoHostMetrics::netIOTotals() { return notImplemented(); }

HostMetrics& systemHostMetrics() {
#if defined(__linux__)
  static ProcHostMetrics metrics("/");
#else
  static NoHostMetrics metrics;
#endif
  return metrics;
}

}  // namespace ombrexa
