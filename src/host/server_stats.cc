/*
 * Keeps the daemon's host statistics in a ServerStats record, by default the global serverStats
 * fed by systemHostMetrics. initServerStats runs first. It resets the record, marks a metric
 * unsupported only when its probe fails with the exact kNotImplementedYet text, logs the result,
 * gathers partition names to leave out of disk stats, and takes a first sample. Each
 * updateServerStats reads the supported metrics and turns disk and network counters into deltas
 * since the previous update, which annotateServerStats renders as annotations.
 */
#include "host/server_stats.h"

#include <sys/stat.h>

#include "core/log.h"
#include "core/os_error.h"

namespace ombrexa {

ServerStats serverStats;

namespace {

constexpr const char* kStatKeys[] = {kStatCpu, kStatMem, kStatLoad, kStatIo, kStatNet};

// A key absent from the map counts as unsupported, so an update before init reads nothing.
bool isSupported(const ServerStats& stats, const char* key) {
  auto it = stats.supported.find(key);
  return it != stats.supported.end() && it->second;
}

// Counters only grow; one that went down was reset (or an interface vanished from
// the sum), and the wrapped-around difference would report exabytes of traffic.
uint64_t counterDelta(uint64_t now, uint64_t before) { return now >= before ? now - before : 0; }

// The search resumes after the inserted text, so a replacement that contains the searched text
// cannot loop.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string supportedServerStatsLine(const ServerStats& stats) {
  std::string line = stringPrintf(
      "Supported server stats: CPU [%s]  Memory [%s]  Load [%s]  Disk [%s]  Network [%s]",
      boolText(isSupported(stats, kStatCpu)), boolText(isSupported(stats, kStatMem)),
      boolText(isSupported(stats, kStatLoad)), boolText(isSupported(stats, kStatIo)),
      boolText(isSupported(stats, kStatNet)));
  replaceAll(line, "true", "X");
  replaceAll(line, "false", " ");
  return line;
}

void initServerStats(ServerStats& stats, HostMetrics& metrics) {
  stats = ServerStats();
  for (const char* key : kStatKeys) stats.supported[key] = true;

  // Other failures, such as a missing /proc file, keep the metric on; later updates retry it and
  // log at debug level.
  auto probe = [&](const char* key, const Status& status) {
    if (!status.ok() && status.message() == kNotImplementedYet) stats.supported[key] = false;
  };
  probe(kStatCpu, metrics.cpuPercent().status());
  probe(kStatMem, metrics.usedMemoryPercent().status());
  probe(kStatLoad, metrics.loadAverage1().status());
  probe(kStatIo, metrics.diskIOCounters().status());
  probe(kStatNet, metrics.netIOTotals().status());

  logLine(supportedServerStatsLine(stats));

  // The set is engaged even when listing fails; it then stays empty and leaves no device out.
  if (isSupported(stats, kStatIo)) {
    stats.partitions.emplace();
    auto parts = metrics.physicalPartitions();
    if (parts.ok()) {
      // "/dev/sda1" becomes "sda1", the name diskstats gives the device.
      for (const std::string& device : *parts) stats.partitions->insert(baseName(device));
    }
  }
  // This sample stores the counters and the CPU baseline, so the next update's deltas and
  // percentage cover only the time since this call.
  updateServerStats(stats, metrics);
}

void initServerStats() { initServerStats(serverStats, systemHostMetrics()); }

void updateServerStats(ServerStats& stats, HostMetrics& metrics) {
  if (isSupported(stats, kStatCpu)) {
    auto v = metrics.cpuPercent();
    if (v.ok()) {
      stats.cpuPercent = *v;
    } else {
      debugLogMsg("Could not get CPU load percent. %s", v.message().c_str());
    }
  }
  if (isSupported(stats, kStatMem)) {
    auto v = metrics.usedMemoryPercent();
    if (v.ok()) {
      stats.memPercent = *v;
    } else {
      debugLogMsg("Could not get used mem percent. %s", v.message().c_str());
    }
  }
  if (isSupported(stats, kStatLoad)) {
    auto v = metrics.loadAverage1();
    if (v.ok()) {
      stats.loadAvg1 = *v;
    } else {
      debugLogMsg("Could not get avg load. %s", v.message().c_str());
    }
  }
  if (isSupported(stats, kStatIo)) {
    auto disks = metrics.diskIOCounters();
    if (disks.ok()) {
      for (const DiskIOCounters& d : *disks) {
        // A device already tracked is always updated. A new device is added only when it is not a
        // listed partition: with partitions {"sda1"}, sda is tracked and sda1 never is.
        auto it = stats.io.find(d.name);
        if (it != stats.io.end()) {
          IOStat& s = it->second;
          s.readDelta = counterDelta(d.readBytes, s.readBytes);
          s.readBytes = d.readBytes;
          s.writeDelta = counterDelta(d.writeBytes, s.writeBytes);
          s.writeBytes = d.writeBytes;
        } else if (!stats.partitions || !stats.partitions->count(d.name)) {
          stats.io[d.name] = IOStat{d.readBytes, d.writeBytes, d.readBytes, d.writeBytes};
        }
      }
    } else {
      debugLogMsg("Could not get disk io counters. %s", disks.message().c_str());
    }
  }
  if (isSupported(stats, kStatNet)) {
    auto net = metrics.netIOTotals();
    if (net.ok()) {
      NetStat& s = stats.net;
      s.sentDelta = counterDelta(net->bytesSent, s.sentBytes);
      s.sentBytes = net->bytesSent;
      s.recvDelta = counterDelta(net->bytesRecv, s.recvBytes);
      s.recvBytes = net->bytesRecv;
    } else {
      debugLogMsg("Could not get net io counters. %s", net.message().c_str());
    }
  }
}

void updateServerStats() { updateServerStats(serverStats, systemHostMetrics()); }

void annotateServerStats(const ServerStats& stats,
                         std::map<std::string, std::string>& annotations) {
  // Percentages get two decimals, for example 12.3456 becomes "12.35"; byte deltas are written as
  // whole numbers.
  annotations["server.cpu_percent"] = stringPrintf("%.2f", stats.cpuPercent);
  annotations["server.mem_percent"] = stringPrintf("%.2f", stats.memPercent);
  annotations["server.load_avg"] = stringPrintf("%.2f", stats.loadAvg1);
  annotations["server.net.out"] = std::to_string(stats.net.sentDelta);
  annotations["server.net.in"] = std::to_string(stats.net.recvDelta);
  // Each tracked device adds a read key and a write key, for example "server.io.sda.read".
  for (const auto& [device, s] : stats.io) {
    annotations["server.io." + device + ".read"] = std::to_string(s.readDelta);
    annotations["server.io." + device + ".write"] = std::to_string(s.writeDelta);
  }
}

// The stat check turns a missing file into this fixed message instead of whatever readWholeFile
// would report.
Result<std::string> loadAvg(const std::string& root) {
  std::string path = hostPath(root, "/proc/loadavg");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Status::Error("Could not find /proc/loadavg");
  return readWholeFile(path);
}

// True when /.dockerenv exists under the root, otherwise when the cgroup file of process 1
// contains "docker" anywhere; an unreadable cgroup file gives false.
bool isDocker(const std::string& root) {
  struct stat st;
  if (::stat(hostPath(root, "/.dockerenv").c_str(), &st) == 0) return true;
  auto cgroup = readWholeFile(hostPath(root, "/proc/1/cgroup"));
  if (!cgroup.ok()) return false;
  return cgroup->find("docker") != std::string::npos;
}

}  // namespace ombrexa
