/*
 * Tests the host-metric sampler in two ways: against a fake facility whose answers each test sets
 * before sampling, and against a /proc fixture read through ProcHostMetrics. The fake counts
 * partition listings, so the tests can check both what init probes and what it skips. The cases
 * cover init's probing and its reset of the picture, delta arithmetic for disks and network across
 * a sequence of samples, failures that keep old values, the supported-stats line and the trace
 * annotations. loadAvg and isDocker are checked over temporary directories.
 */
#include "host/server_stats.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/config.h"
#include "core/log.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"

namespace ombrexa {
namespace {

// A facility whose answers a test sets before each sample.
class FakeHostMetrics : public HostMetrics {
 public:
  // Each answer starts as a successful zero or empty list, so a test overrides only the metrics it
  // cares about; assigning a Status makes every later call of that method fail with it.
  Result<double> cpu = 0.0, mem = 0.0, load = 0.0;
  Result<std::vector<DiskIOCounters>> disks = std::vector<DiskIOCounters>{};
  Result<std::vector<std::string>> partitions = std::vector<std::string>{};
  Result<NetIOCounters> net = NetIOCounters{};
  // Counts physicalPartitions calls, so a test can prove the partitions are never listed when disk
  // counters are switched off.
  int partitionCalls = 0;

  Result<double> cpuPercent() override { return cpu; }
  Result<double> usedMemoryPercent() override { return mem; }
  Result<double> loadAverage1() override { return load; }
  Result<std::vector<DiskIOCounters>> diskIOCounters() override { return disks; }
  Result<std::vector<std::string>> physicalPartitions() override {
    ++partitionCalls;
    return partitions;
  }
  Result<NetIOCounters> netIOTotals() override { return net; }
};

// The failure the probe treats as "not implemented": a metric failing with it at init is switched
// off, as the cases below expect.
Status notImplemented() { return Status::Error("not implemented yet"); }

TEST(ServerStats, SupportedLineShowsXForSupportedAndBlankOtherwise) {
  struct Case {
    bool cpu, mem, load, io, net;
    const char* want;
  } kCases[] = {
      {true, true, true, true, true,
       "Supported server stats: CPU [X]  Memory [X]  Load [X]  Disk [X]  Network [X]"},
      {false, false, false, false, false,
       "Supported server stats: CPU [ ]  Memory [ ]  Load [ ]  Disk [ ]  Network [ ]"},
      {true, false, true, false, true,
       "Supported server stats: CPU [X]  Memory [ ]  Load [X]  Disk [ ]  Network [X]"},
  };
  for (const auto& c : kCases) {
    ServerStats s;
    // The keys are the kStat* strings written literally; the line prints them in a fixed order
    // whatever the map holds.
    s.supported = {{"cpu", c.cpu}, {"mem", c.mem}, {"load", c.load}, {"io", c.io}, {"net", c.net}};
    EXPECT_EQ(supportedServerStatsLine(s), c.want);
  }
}

TEST(ServerStats, ProbeSwitchesOffOnlyNotImplementedMetrics) {
  struct Case {
    const char* name;
    bool cpuErr, memErr, loadErr, ioErr, netErr;  // fail with "not implemented yet"
    bool permissionErrors;                        // other metrics fail with another error
  } kCases[] = {
      {"all implemented", false, false, false, false, false, false},
      {"no disk counters", false, false, false, true, false, false},
      {"nothing implemented", true, true, true, true, true, false},
      {"other errors keep metrics on", false, false, false, false, false, true},
  };
  for (const auto& c : kCases) {
    FakeHostMetrics m;
    Status other = Status::Error("open /proc/stat: permission denied");
    // With permissionErrors, every metric not flagged fails with the other error, which must leave
    // it switched on; without it, unflagged metrics keep their successful zero defaults.
    auto pick = [&](bool ni) { return ni ? notImplemented() : other; };
    if (c.permissionErrors || c.cpuErr) m.cpu = pick(c.cpuErr);
    if (c.permissionErrors || c.memErr) m.mem = pick(c.memErr);
    if (c.permissionErrors || c.loadErr) m.load = pick(c.loadErr);
    if (c.permissionErrors || c.ioErr) m.disks = pick(c.ioErr);
    if (c.permissionErrors || c.netErr) m.net = pick(c.netErr);
    // Given as device paths, stored as base names: "/dev/sda1" must come back as "sda1".
    m.partitions = std::vector<std::string>{"/dev/sda1"};

    LogCapture log(/*debug=*/false);
    ServerStats s;
    // A non-zero value proves init resets the picture; in the permission case the CPU probe fails,
    // so 0 can only come from the reset.
    s.cpuPercent = 99;  // init starts from a fresh picture
    initServerStats(s, m);
    EXPECT_EQ(s.supported.at("cpu"), !c.cpuErr) << c.name;
    EXPECT_EQ(s.supported.at("mem"), !c.memErr) << c.name;
    EXPECT_EQ(s.supported.at("load"), !c.loadErr) << c.name;
    EXPECT_EQ(s.supported.at("io"), !c.ioErr) << c.name;
    EXPECT_EQ(s.supported.at("net"), !c.netErr) << c.name;
    EXPECT_EQ(s.cpuPercent, 0) << c.name;
    EXPECT_NE(log.text().find(supportedServerStatsLine(s)), std::string::npos) << c.name;
    // Disk counters off means no partition listing at all, so partitions stay absent rather than
    // empty.
    if (c.ioErr) {
      EXPECT_FALSE(s.partitions.has_value()) << c.name;
      EXPECT_EQ(m.partitionCalls, 0) << c.name;
      EXPECT_TRUE(s.io.empty()) << c.name;
    } else {
      ASSERT_TRUE(s.partitions.has_value()) << c.name;
      EXPECT_EQ(*s.partitions, std::set<std::string>{"sda1"}) << c.name;
    }
  }
}

TEST(ServerStats, FailedPartitionListingMeansNoPartitions) {
  FakeHostMetrics m;
  // A failed listing still leaves disk counters on, with an empty partition set, so sda1 is
  // tracked as an ordinary device.
  m.partitions = Status::Error("open /proc/self/mounts: permission denied");
  m.disks = std::vector<DiskIOCounters>{{"sda1", 1, 2}};
  LogCapture log(/*debug=*/false);
  ServerStats s;
  initServerStats(s, m);
  ASSERT_TRUE(s.partitions.has_value());
  EXPECT_TRUE(s.partitions->empty());
  EXPECT_EQ(s.io.count("sda1"), 1u);
}

TEST(ServerStats, TracksDisksButNotMountedPartitions) {
  FakeHostMetrics m;
  // Base names sda1, sda2 and vg-root are all excluded, leaving only sda; its first deltas equal
  // its counters since boot, 1000 and 2000.
  m.partitions = std::vector<std::string>{"/dev/sda1", "/dev/sda2", "/dev/mapper/vg-root"};
  m.disks = std::vector<DiskIOCounters>{
      {"sda", 1000, 2000}, {"sda1", 10, 20}, {"sda2", 30, 40}, {"vg-root", 5, 5}};
  LogCapture log(/*debug=*/false);
  ServerStats s;
  initServerStats(s, m);
  ASSERT_EQ(s.io.size(), 1u);
  EXPECT_EQ(s.io.at("sda").readDelta, 1000u);
  EXPECT_EQ(s.io.at("sda").writeDelta, 2000u);

  // Steps run in order on the same picture: sda 1500-1000=500 and 2100-2000=100; next, unchanged
  // sda gives 0 and new sdb gives 70/80; then missing sda keeps everything while sdb gives 30/20;
  // then sda read 100<1500 gives 0 and write 100; finally 400-100=300.
  struct Step {
    const char* name;
    std::vector<DiskIOCounters> disks;
    // device -> {readBytes, writeBytes, readDelta, writeDelta}
    std::map<std::string, IOStat> want;
  } kSteps[] = {
      {"deltas against the previous sample",
       {{"sda", 1500, 2100}, {"sda1", 99, 99}},
       {{"sda", {1500, 2100, 500, 100}}}},
      {"a device first seen later starts with its counters since boot",
       {{"sda", 1500, 2100}, {"sdb", 70, 80}},
       {{"sda", {1500, 2100, 0, 0}}, {"sdb", {70, 80, 70, 80}}}},
      {"a missing device keeps its last values",
       {{"sdb", 100, 100}},
       {{"sda", {1500, 2100, 0, 0}}, {"sdb", {100, 100, 30, 20}}}},
      {"a counter that went down gives 0, not a wrapped number",
       {{"sda", 100, 2200}, {"sdb", 100, 100}},
       {{"sda", {100, 2200, 0, 100}}, {"sdb", {100, 100, 0, 0}}}},
      {"and counts again from the reset value",
       {{"sda", 400, 2200}},
       {{"sda", {400, 2200, 300, 0}}, {"sdb", {100, 100, 0, 0}}}},
  };
  for (const auto& step : kSteps) {
    m.disks = step.disks;
    updateServerStats(s, m);
    // The exact size proves devices are never dropped and partitions never added.
    ASSERT_EQ(s.io.size(), step.want.size()) << step.name;
    for (const auto& [dev, w] : step.want) {
      const IOStat& got = s.io.at(dev);
      EXPECT_EQ(got.readBytes, w.readBytes) << step.name << " " << dev;
      EXPECT_EQ(got.writeBytes, w.writeBytes) << step.name << " " << dev;
      EXPECT_EQ(got.readDelta, w.readDelta) << step.name << " " << dev;
      EXPECT_EQ(got.writeDelta, w.writeDelta) << step.name << " " << dev;
    }
  }
}

TEST(ServerStats, NetworkDeltasStartWithCountersSinceBoot) {
  FakeHostMetrics m;
  m.net = NetIOCounters{5000, 7000};
  LogCapture log(/*debug=*/false);
  ServerStats s;
  initServerStats(s, m);
  struct Want {
    uint64_t sentBytes, recvBytes, sentDelta, recvDelta;
  };
  auto check = [&](const char* name, Want w) {
    EXPECT_EQ(s.net.sentBytes, w.sentBytes) << name;
    EXPECT_EQ(s.net.recvBytes, w.recvBytes) << name;
    EXPECT_EQ(s.net.sentDelta, w.sentDelta) << name;
    EXPECT_EQ(s.net.recvDelta, w.recvDelta) << name;
  };
  // The first sample has no previous one, so each delta equals the total since boot.
  check("first sample", {5000, 7000, 5000, 7000});
  m.net = NetIOCounters{5100, 7300};
  updateServerStats(s, m);
  check("second sample", {5100, 7300, 100, 300});
  m.net = Status::Error("no network interfaces");
  updateServerStats(s, m);
  check("failure changes nothing", {5100, 7300, 100, 300});
  // The sent sum falls 5100 to 50 and gives delta 0; received 7400-7300 gives 100.
  m.net = NetIOCounters{50, 7400};  // an interface went away
  updateServerStats(s, m);
  check("sum went down", {50, 7400, 0, 100});
}

TEST(ServerStats, FailingMetricKeepsValueAndLogsInDebugMode) {
  FakeHostMetrics m;
  m.cpu = 12.5;
  m.mem = 40.0;
  m.load = 1.5;
  LogCapture log(/*debug=*/false);
  // Debug mode on, so the "Could not get" lines below must reach the captured log.
  conf.Debug = true;
  ServerStats s;
  initServerStats(s, m);

  Status denied = Status::Error("permission denied");
  m.cpu = denied;
  m.mem = denied;
  m.load = denied;
  m.disks = denied;
  m.net = denied;
  updateServerStats(s, m);
  EXPECT_EQ(s.cpuPercent, 12.5);
  EXPECT_EQ(s.memPercent, 40.0);
  EXPECT_EQ(s.loadAvg1, 1.5);
  std::string text = log.text();
  // Each line reads "Could not get <what>. <error>", one per failing metric.
  for (const char* msg : {"Could not get CPU load percent. permission denied",
                          "Could not get used mem percent. permission denied",
                          "Could not get avg load. permission denied",
                          "Could not get disk io counters. permission denied",
                          "Could not get net io counters. permission denied"}) {
    EXPECT_NE(text.find(msg), std::string::npos) << msg << "\nlog:\n" << text;
  }
}

// Disk counters switched off at init are not sampled even once the facility starts answering: io
// stays empty.
TEST(ServerStats, UnsupportedMetricsAreNeverSampled) {
  FakeHostMetrics m;
  m.disks = notImplemented();
  m.partitions = std::vector<std::string>{"/dev/sda1"};
  LogCapture log(/*debug=*/false);
  ServerStats s;
  initServerStats(s, m);
  m.disks = std::vector<DiskIOCounters>{{"sda", 1, 1}};
  updateServerStats(s, m);
  EXPECT_TRUE(s.io.empty());
  EXPECT_NE(log.text().find("Disk [ ]  Network [X]"), std::string::npos);
}

// Percentages get two decimals (12.3456 to "12.35", 50 to "50.00", 0.005 to "0.01"); net and io
// use the deltas, not the totals, printed in full up to the uint64 maximum. The old
// "server.cpu_percent" is replaced and the unrelated key kept.
TEST(ServerStats, AnnotatesTraceWithFixedPointAndDecimalValues) {
  ServerStats s;
  s.cpuPercent = 12.3456;
  s.memPercent = 50;
  s.loadAvg1 = 0.005;
  s.net = NetStat{1, 2, 18446744073709551615ull, 42};
  s.io["sda"] = IOStat{100, 200, 10, 20};
  s.io["nvme0n1"] = IOStat{0, 0, 0, 0};
  std::map<std::string, std::string> a = {{"server.cpu_percent", "old"}, {"xhpv", "1.0"}};
  annotateServerStats(s, a);
  std::map<std::string, std::string> want = {
      {"xhpv", "1.0"},
      {"server.cpu_percent", "12.35"},
      {"server.mem_percent", "50.00"},
      {"server.load_avg", "0.01"},
      {"server.net.out", "18446744073709551615"},
      {"server.net.in", "42"},
      {"server.io.sda.read", "10"},
      {"server.io.sda.write", "20"},
      {"server.io.nvme0n1.read", "0"},
      {"server.io.nvme0n1.write", "0"},
  };
  EXPECT_EQ(a, want);
}

TEST(ServerStats, InitAndUpdateOverProcFixture) {
  TempDir t;
  t.write("/proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
  t.write("/proc/meminfo", "MemTotal: 2000 kB\nMemAvailable: 500 kB\n");
  t.write("/proc/loadavg", "1.25 0.5 0.25 1/100 42\n");
  t.write("/proc/diskstats", "8 0 sda 1 0 10 0 1 0 20 0 0 0 0\n8 1 sda1 1 0 4 0 1 0 4 0 0 0 0\n");
  // ext4 is listed without nodev, so the /dev/sda1 mount counts as a physical partition while the
  // proc mount does not.
  t.write("/proc/filesystems", "nodev\tproc\n\text4\n");
  t.write("/proc/self/mounts", "/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\n");
  // Two header lines are skipped; lo received 100 and sent 200 bytes.
  t.write("/proc/net/dev", "h1\nh2\n  lo: 100 0 0 0 0 0 0 0 200 0 0 0 0 0 0 0\n");
  ProcHostMetrics m(t.dir());
  LogCapture log(/*debug=*/false);
  ServerStats s;
  initServerStats(s, m);
  EXPECT_NE(log.text().find("Supported server stats: CPU [X]  Memory [X]  Load [X]  Disk [X]  "
                            "Network [X]"),
            std::string::npos);
  EXPECT_EQ(*s.partitions, std::set<std::string>{"sda1"});
  // The probe already read /proc/stat, so the first sample covers no new time.
  EXPECT_EQ(s.cpuPercent, 0);
  // (2000 total - 500 available) / 2000 = 75 percent.
  EXPECT_DOUBLE_EQ(s.memPercent, 75);
  EXPECT_DOUBLE_EQ(s.loadAvg1, 1.25);
  ASSERT_EQ(s.io.size(), 1u);
  // Sector counts (10 read, 20 written) times 512 bytes; sda1 is a mounted partition and not
  // tracked.
  EXPECT_EQ(s.io.at("sda").readDelta, 10u * 512);
  EXPECT_EQ(s.io.at("sda").writeDelta, 20u * 512);
  EXPECT_EQ(s.net.sentDelta, 200u);
  EXPECT_EQ(s.net.recvDelta, 100u);

  t.write("/proc/stat", "cpu  175 0 125 900 0 0 0 0 0 0\n");
  t.write("/proc/diskstats", "8 0 sda 1 0 12 0 1 0 20 0 0 0 0\n");
  updateServerStats(s, m);
  // Total jiffies go from 1000 to 1200 and busy from 100+100 to 175+125, so 100 of 200 gives 50.
  EXPECT_DOUBLE_EQ(s.cpuPercent, 50);
  // 12-10 sectors read gives 2*512; writes are unchanged, so 0.
  EXPECT_EQ(s.io.at("sda").readDelta, 2u * 512);
  EXPECT_EQ(s.io.at("sda").writeDelta, 0u);
}

TEST(LoadAvg, ReturnsFileTextUnchangedOrNotFound) {
  TempDir t;
  auto missing = loadAvg(t.dir());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "Could not find /proc/loadavg");

  t.write("/proc/loadavg", "0.52 0.58 0.59 1/1234 5678\n");
  auto r = loadAvg(t.dir());
  ASSERT_TRUE(r.ok()) << r.message();
  // The text comes back untouched, trailing line break included.
  EXPECT_EQ(*r, "0.52 0.58 0.59 1/1234 5678\n");
}

TEST(IsDocker, DockerenvOrDockerInInitCgroup) {
  struct Case {
    const char* name;
    bool dockerenv;
    std::optional<std::string> cgroup;
    bool want;
  } kCases[] = {
      {"nothing", false, std::nullopt, false},
      {"dockerenv", true, std::nullopt, true},
      {"dockerenv, plain cgroup", true, "0::/init.scope\n", true},
      {"cgroup of a container", false,
       "12:cpuset:/docker/3f4e5d6c7b8a\n11:memory:/docker/3f4e5d6c7b8a\n", true},
      {"docker anywhere in the text", false, "0::/system.slice/dockerd.service\n", true},
      {"capital Docker only", false, "0::/Docker/abc\n", false},
      {"host cgroup", false, "0::/init.scope\n", false},
  };
  for (const auto& c : kCases) {
    TempDir t;
    // An empty file is enough: only existence is checked.
    if (c.dockerenv) t.write("/.dockerenv", "");
    if (c.cgroup) t.write("/proc/1/cgroup", *c.cgroup);
    EXPECT_EQ(isDocker(t.dir()), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ombrexa
