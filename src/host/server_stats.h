// The daemon's picture of its host: CPU, memory, load, per-disk and network byte
// deltas between the last two samples. `serverStats` is written by initServerStats on
// the start-up path before the monitor loop starts; afterwards only the monitor loop
// thread samples (updateServerStats) and reads it (annotateServerStats), so it has no
// lock. isDocker and loadAvg touch no shared state and are safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/status.h"
#include "host/host_metrics.h"

namespace ombrexa {

// Byte counters of one tracked block device.
struct IOStat {
  uint64_t readBytes = 0;   // read since boot, at the last sample
  uint64_t writeBytes = 0;  // written since boot, at the last sample
  uint64_t readDelta = 0;   // read between the previous sample and the last one
  uint64_t writeDelta = 0;  // written between the previous sample and the last one
};

// Byte counters over all network interfaces.
struct NetStat {
  uint64_t sentBytes = 0;
  uint64_t recvBytes = 0;
  uint64_t sentDelta = 0;
  uint64_t recvDelta = 0;
};

// Metric keys of ServerStats::supported, in probing and logging order.
inline constexpr const char* kStatCpu = "cpu";
inline constexpr const char* kStatMem = "mem";
inline constexpr const char* kStatLoad = "load";
inline constexpr const char* kStatIo = "io";
inline constexpr const char* kStatNet = "net";

struct ServerStats {
  double cpuPercent = 0;  // 0..100, all CPUs, since the previous sample
  double memPercent = 0;  // used physical memory, percent of total
  double loadAvg1 = 0;    // 1-minute load average
  // Tracked block devices by name; devices are never removed.
  std::map<std::string, IOStat> io;
  NetStat net;
  // Base names of mounted physical partitions ("sda1"), gathered once at start-up;
  // absent when disk counters are not supported. Their counters are not tracked.
  std::optional<std::set<std::string>> partitions;
  // Which metrics are sampled, by the kStat* keys.
  std::map<std::string, bool> supported;
};

// The daemon-wide instance (see the threading note above).
extern ServerStats serverStats;

// Resets `stats`, probes each metric once (a probe failing with exactly
// kNotImplementedYet switches the metric off), logs the "Supported server stats: ..."
// line, collects the partitions and takes the first sample.
void initServerStats(ServerStats& stats, HostMetrics& metrics);
// The same for `serverStats` with systemHostMetrics(). Start-up path only.
void initServerStats();

// One sample of every supported metric. A failing metric keeps its previous values
// and writes "Could not get ... <error>" to the debug log. A counter that went down
// since the previous sample (device or interface reset, interface removed) gives a
// delta of 0 rather than a wrapped-around huge number.
void updateServerStats(ServerStats& stats, HostMetrics& metrics);
// The same for `serverStats` with systemHostMetrics(). Monitor loop only.
void updateServerStats();

// "Supported server stats: CPU [X]  Memory [X]  Load [X]  Disk [ ]  Network [X]".
std::string supportedServerStatsLine(const ServerStats& stats);

// Sets the host-metric annotations of a trace's root span, replacing existing values:
// "server.cpu_percent", "server.mem_percent", "server.load_avg" (2 decimals),
// "server.net.out", "server.net.in" and "server.io.<dev>.read" / ".write" (decimal).
void annotateServerStats(const ServerStats& stats, std::map<std::string, std::string>& annotations);

// The whole text of <root>/proc/loadavg, trailing line break included; fails with
// "Could not find /proc/loadavg" when the file is missing.
Result<std::string> loadAvg(const std::string& root = "/");

// Whether the daemon runs inside a Docker container: <root>/.dockerenv exists, or
// <root>/proc/1/cgroup contains "docker" (case-sensitive).
bool isDocker(const std::string& root = "/");

}  // namespace ombrexa
