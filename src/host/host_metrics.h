// The host-metrics facility: CPU, memory, load, disk, partition and network counters
// read from the kernel's /proc files under a root directory ("/" on a live host,
// a fixture tree in tests). A facility object is used by one thread at a time (the
// CPU percentage keeps the previous reading); after start-up that is the monitor loop.
// Every operation is a short read of kernel counters and never waits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"

namespace ombrexa {

// The error text of an operation the platform has no implementation for. Callers
// compare against this exact text to switch a metric off for good.
inline constexpr const char* kNotImplementedYet = "not implemented yet";

// Byte counters of one block device since boot.
struct DiskIOCounters {
  std::string name;  // device name as the kernel lists it, e.g. "sda", "nvme0n1p1"
  uint64_t readBytes = 0;
  uint64_t writeBytes = 0;
};

// Byte counters summed over all network interfaces since boot.
struct NetIOCounters {
  uint64_t bytesSent = 0;
  uint64_t bytesRecv = 0;
};

class HostMetrics {
 public:
  virtual ~HostMetrics() = default;

  // Busy percentage (0 to 100) of all CPUs together since the previous call; the
  // first call measures since boot.
  virtual Result<double> cpuPercent() = 0;
  // Used physical memory (total - available) as a percentage of the total.
  virtual Result<double> usedMemoryPercent() = 0;
  // The 1-minute load average.
  virtual Result<double> loadAverage1() = 0;
  // Per-device bytes read and written since boot.
  virtual Result<std::vector<DiskIOCounters>> diskIOCounters() = 0;
  // Device paths (e.g. "/dev/sda1") of the mounted physical filesystems, in mount
  // table order; a device mounted twice is listed twice.
  virtual Result<std::vector<std::string>> physicalPartitions() = 0;
  // Bytes sent and received over all interfaces; fails when there is no interface.
  virtual Result<NetIOCounters> netIOTotals() = 0;
};

// Reads /proc/stat, /proc/meminfo, /proc/loadavg, /proc/diskstats, /proc/self/mounts
// (or /proc/mounts), /proc/filesystems and /proc/net/dev below `root`.
class ProcHostMetrics : public HostMetrics {
 public:
  explicit ProcHostMetrics(std::string root = "/");

  Result<double> cpuPercent() override;
  Result<double> usedMemoryPercent() override;
  Result<double> loadAverage1() override;
  Result<std::vector<DiskIOCounters>> diskIOCounters() override;
  Result<std::vector<std::string>> physicalPartitions() override;
  Result<NetIOCounters> netIOTotals() override;

 private:
  std::string root_;
  // Clock ticks of all CPUs at the previous cpuPercent() call (0 before the first).
  uint64_t lastBusyTicks_ = 0;
  uint64_t lastTotalTicks_ = 0;
};

// A facility for platforms without one: every operation fails with kNotImplementedYet.
class NoHostMetrics : public HostMetrics {
 public:
  Result<double> cpuPercent() override;
  Result<double> usedMemoryPercent() override;
  Result<double> loadAverage1() override;
  Result<std::vector<DiskIOCounters>> diskIOCounters() override;
  Result<std::vector<std::string>> physicalPartitions() override;
  Result<NetIOCounters> netIOTotals() override;
};

// The daemon's facility for the running platform (ProcHostMetrics at "/" on Linux,
// NoHostMetrics elsewhere). Used by the start-up path, then by the monitor loop only.
HostMetrics& systemHostMetrics();

// `path` (absolute, e.g. "/proc/stat") below `root`; root "/" or "" gives `path` itself.
std::string hostPath(const std::string& root, const std::string& path);

}  // namespace ombrexa
