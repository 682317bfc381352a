/*
 * Tests ProcHostMetrics against fixture /proc files written into a temporary directory, so each
 * expected value follows from the test's own text and not from the host. Most tests are tables of
 * input and an expected value, with nullopt meaning the call fails. The CPU test instead reuses
 * one facility across steps, because cpuPercent keeps the previous reading. NoHostMetrics is
 * checked for the exact text that callers match to switch a metric off.
 */
#include "host/host_metrics.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/testing/temp_dir.h"

namespace ombrexa {
namespace {

// The trailing-slash case shows that a doubled separator is dropped: "/tmp/x/" joined with
// "/proc/stat" gives "/tmp/x/proc/stat".
TEST(HostPath, JoinsRootAndAbsolutePath) {
  struct Case {
    std::string root, path, want;
  } kCases[] = {
      {"/", "/proc/stat", "/proc/stat"},
      {"", "/proc/stat", "/proc/stat"},
      {"/tmp/x", "/proc/stat", "/tmp/x/proc/stat"},
      {"/tmp/x/", "/proc/stat", "/tmp/x/proc/stat"},
  };
  for (const auto& c : kCases) EXPECT_EQ(hostPath(c.root, c.path), c.want) << c.root;
}

// Each step rewrites /proc/stat and samples once more on the same facility.
TEST(ProcHostMetrics, CpuPercentMeasuresAgainstPreviousCall) {
  // Each step expects the busy-tick delta over the total-tick delta against the step before. Step
  // one: busy 100+100 of 1000 gives 20. Step three: total 150+150+900+80+20=1300 and busy
  // 150+150+20=320, against 1200 and 300, gives 20 of 100. Step four adds guest 100 only through
  // user, so both deltas are 100 and the result is 100.
  struct Step {
    const char* name;
    std::string stat;
    std::optional<double> want;  // nullopt: the call fails
  } kSteps[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice
      {"first call measures since boot", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4\n", 20},
      {"busy half of the interval", "cpu  150 0 150 900 0 0 0 0 0 0\n", 50},
      {"iowait counts as idle, steal as busy", "cpu  150 0 150 900 80 0 0 20 0 0\n", 20},
      {"guest is part of user and not counted twice", "cpu  250 0 150 900 80 0 0 20 100 0\n", 100},
      {"no time passed", "cpu  250 0 150 900 80 0 0 20 100 0\n", 0},
      {"counters went down (CPU offline)", "cpu  10 0 10 10 0 0 0 0 0 0\n", 0},
      {"old kernel with four fields", "cpu  20 0 10 20\n", 50},
      {"no cpu line", "intr 1 2 3\n", std::nullopt},
      {"malformed number", "cpu  1x 0 0 0\n", std::nullopt},
      {"too few fields", "cpu  1 2 3\n", std::nullopt},
  };
  TempDir t;
  // One facility serves every step. Step seven's 50 is 30 busy of 50 total against step six's 20
  // of 30. So a reading whose counters went down still becomes the new baseline, even though it
  // reports 0.
  ProcHostMetrics m(t.dir());
  for (const auto& s : kSteps) {
    t.write("/proc/stat", s.stat);
    auto r = m.cpuPercent();
    if (!s.want) {
      EXPECT_FALSE(r.ok()) << s.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << s.name << ": " << r.message();
    EXPECT_DOUBLE_EQ(*r, *s.want) << s.name;
  }
}

TEST(ProcHostMetrics, CpuPercentFailsWithoutProcStat) {
  TempDir t;
  ProcHostMetrics m(t.dir());
  EXPECT_FALSE(m.cpuPercent().ok());
}

// With MemAvailable present, MemFree, Buffers and Cached are ignored: (1000-250)/1000 gives 75.
// Without it, 100+50+100=250 is available, again 75. Available above total clamps to 0, and a zero
// or absent MemTotal fails instead of dividing.
TEST(ProcHostMetrics, UsedMemoryPercent) {
  struct Case {
    const char* name;
    std::string meminfo;
    std::optional<double> want;
  } kCases[] = {
      {"total minus available",
       "MemTotal:        1000 kB\nMemFree:          100 kB\nMemAvailable:     250 kB\n"
       "Buffers:           10 kB\nCached:            20 kB\n",
       75},
      {"old kernel: free + buffers + cached",
       "MemTotal:        1000 kB\nMemFree:          100 kB\nBuffers:           50 kB\n"
       "Cached:           100 kB\n",
       75},
      {"available above total", "MemTotal: 1000 kB\nMemAvailable: 2000 kB\n", 0},
      {"nothing used", "MemTotal: 1000 kB\nMemAvailable: 1000 kB\n", 0},
      {"no total", "MemFree: 100 kB\nMemAvailable: 250 kB\n", std::nullopt},
      {"zero total", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", std::nullopt},
  };
  for (const auto& c : kCases) {
    TempDir t;
    t.write("/proc/meminfo", c.meminfo);
    auto r = ProcHostMetrics(t.dir()).usedMemoryPercent();
    if (!c.want) {
      EXPECT_FALSE(r.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.message();
    EXPECT_DOUBLE_EQ(*r, *c.want) << c.name;
  }
}

// Only the first field of the first line is read; an empty file, a blank first line, text or a
// negative value fails.
TEST(ProcHostMetrics, LoadAverage1) {
  struct Case {
    std::string loadavg;
    std::optional<double> want;
  } kCases[] = {
      {"0.52 0.58 0.59 1/1234 5678\n", 0.52},
      {"12.25 1.00 1.00 1/1 1", 12.25},
      {"", std::nullopt},
      {"\n0.5 0.5 0.5\n", std::nullopt},
      {"abc 0.58 0.59\n", std::nullopt},
      {"-1 0 0\n", std::nullopt},
  };
  for (const auto& c : kCases) {
    TempDir t;
    t.write("/proc/loadavg", c.loadavg);
    auto r = ProcHostMetrics(t.dir()).loadAverage1();
    if (!c.want) {
      EXPECT_FALSE(r.ok()) << c.loadavg;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.loadavg << ": " << r.message();
    EXPECT_DOUBLE_EQ(*r, *c.want) << c.loadavg;
  }
}

// The third and seventh counters after the name are sectors read and written, times 512: sda's
// 2048 and 4096 give 1048576 and 2097152 bytes. Short lines, non-numeric lines and blank lines are
// skipped without failing the call, and the devices keep file order.
TEST(ProcHostMetrics, DiskIOCountersInBytesOf512ByteSectors) {
  TempDir t;
  t.write("/proc/diskstats",
          "   8       0 sda 100 0 2048 10 50 0 4096 20 0 30 40\n"
          "   8       1 sda1 10 0 8 1 5 0 16 2 0 3 4 0 0 0 0\n"
          "   7       0 loop0 0 0 0 0 0 0 0 0 0 0 0\n"
          " 259       0 nvme0n1 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n"
          "   1       2 short 1 2 3\n"
          "   8      16 sdb 1 0 x 1 1 0 1 1 0 1 1\n"
          "\n");
  auto r = ProcHostMetrics(t.dir()).diskIOCounters();
  ASSERT_TRUE(r.ok()) << r.message();
  struct Want {
    std::string name;
    uint64_t read, write;
  } kWant[] = {
      {"sda", 2048 * 512, 4096 * 512},
      {"sda1", 8 * 512, 16 * 512},
      {"loop0", 0, 0},
      {"nvme0n1", 3 * 512, 7 * 512},
  };
  ASSERT_EQ(r->size(), std::size(kWant));
  for (size_t i = 0; i < std::size(kWant); ++i) {
    EXPECT_EQ((*r)[i].name, kWant[i].name);
    EXPECT_EQ((*r)[i].readBytes, kWant[i].read) << kWant[i].name;
    EXPECT_EQ((*r)[i].writeBytes, kWant[i].write) << kWant[i].name;
  }
  EXPECT_FALSE(ProcHostMetrics(t.path("/missing")).diskIOCounters().ok());
}

constexpr const char* kFilesystems =
    "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\n\text3\n\text4\nnodev\toverlay\n\txfs\n";

// Mounts typed sysfs, proc, tmpfs or overlay never qualify. The ext4 mount of "none" is dropped
// too, so the type alone is not enough. /dev/sda1 appears twice, and the mount table's \040 escape
// becomes a blank.
TEST(ProcHostMetrics, PhysicalPartitionsAreBlockDeviceFilesystems) {
  TempDir t;
  t.write("/proc/filesystems", kFilesystems);
  t.write("/proc/self/mounts",
          "sysfs /sys sysfs rw,nosuid 0 0\n"
          "proc /proc proc rw 0 0\n"
          "/dev/sda1 / ext4 rw,relatime 0 0\n"
          "tmpfs /run tmpfs rw 0 0\n"
          "/dev/sda2 /home xfs rw 0 0\n"
          "overlay /var/lib/docker/x overlay rw 0 0\n"
          "none /mnt ext4 rw 0 0\n"
          "/dev/sda1 /srv/bind ext4 rw 0 0\n"
          "/dev/disk\\040one /media/a\\040b ext3 rw 0 0\n");
  auto r = ProcHostMetrics(t.dir()).physicalPartitions();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, (std::vector<std::string>{"/dev/sda1", "/dev/sda2", "/dev/sda1", "/dev/disk one"}));
}

// /proc/mounts is used because /proc/self/mounts is absent here; with neither file the call fails.
TEST(ProcHostMetrics, PhysicalPartitionsFallBackToProcMounts) {
  TempDir t;
  t.write("/proc/filesystems", kFilesystems);
  t.write("/proc/mounts", "/dev/vda1 / ext4 rw 0 0\n");
  auto r = ProcHostMetrics(t.dir()).physicalPartitions();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, std::vector<std::string>{"/dev/vda1"});

  TempDir empty;
  EXPECT_FALSE(ProcHostMetrics(empty.dir()).physicalPartitions().ok());
}

// The loopback interface is summed too: sent 1000+7000=8000, received 1000+5000=6000. The first
// two lines are skipped as headers whatever they hold. The counters may start right after the
// colon, and the ninth counter is bytes sent. Headers alone or a line with too few counters fail.
TEST(ProcHostMetrics, NetIOTotalsSumAllInterfaces) {
  struct Case {
    const char* name;
    std::string dev;
    std::optional<NetIOCounters> want;
  } kCases[] = {
      {"two interfaces",
       "Inter-|   Receive                                                |  Transmit\n"
       " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
       "drop fifo colls carrier compressed\n"
       "    lo:  1000      10    0    0    0     0          0         0     1000      10    0    "
       "0    0     0       0          0\n"
       "  eth0: 5000      50    0    0    0     0          0         0     7000      70    0    "
       "0    0     0       0          0\n",
       NetIOCounters{8000, 6000}},
      {"old kernel without blank after the colon", "h1\nh2\neth0:5 0 0 0 0 0 0 0 9 0 0 0 0 0 0 0\n",
       NetIOCounters{9, 5}},
      {"headers only", "h1 |\nh2 |\n", std::nullopt},
      {"truncated line", "h1\nh2\neth0: 1 2 3\n", std::nullopt},
  };
  for (const auto& c : kCases) {
    TempDir t;
    t.write("/proc/net/dev", c.dev);
    auto r = ProcHostMetrics(t.dir()).netIOTotals();
    if (!c.want) {
      EXPECT_FALSE(r.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.message();
    EXPECT_EQ(r->bytesSent, c.want->bytesSent) << c.name;
    EXPECT_EQ(r->bytesRecv, c.want->bytesRecv) << c.name;
  }
}

// The literal is spelled out rather than taken from kNotImplementedYet, so a change to the
// constant's text fails here.
TEST(NoHostMetrics, EveryOperationIsNotImplemented) {
  NoHostMetrics m;
  EXPECT_EQ(m.cpuPercent().message(), "not implemented yet");
  EXPECT_EQ(m.usedMemoryPercent().message(), "not implemented yet");
  EXPECT_EQ(m.loadAverage1().message(), "not implemented yet");
  EXPECT_EQ(m.diskIOCounters().message(), "not implemented yet");
  EXPECT_EQ(m.physicalPartitions().message(), "not implemented yet");
  EXPECT_EQ(m.netIOTotals().message(), "not implemented yet");
}

}  // namespace
}  // namespace ombrexa
