/*
 * Tests the registry: key masking and URL-safe base64, creation and lookup by exact key bytes, and
 * a new application's defaults. It also covers strategy switching, operation-config lookup,
 * SHA-256 key hashing with its cache, and the bounds on applications, idle forgetting and trace
 * clocks. Bound tests pass explicit time points from at() so that idle spans are exact. They read
 * drops as deltas of the global selfMetrics counters, which other tests also move.
 * KeyHashAlgorithmGuard restores the global conf.KeyHashAlgorithm when a test that sets it ends.
 */
#include "aggregate/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/self_metrics.h"
#include "core/testing/log_capture.h"

namespace ombrexa {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Restores conf.KeyHashAlgorithm after a test that changes it.
class KeyHashAlgorithmGuard {
 public:
  KeyHashAlgorithmGuard() : old_(conf.KeyHashAlgorithm) {}
  // The destructor runs however the test ends, so later tests see the old algorithm.
  ~KeyHashAlgorithmGuard() { conf.KeyHashAlgorithm = old_; }

 private:
  std::string old_;
};

TEST(AnonymizeApiKey, MasksAllButTheLastSixBytes) {
  struct Case {
    std::string key, want;
  };
  // Six bytes is the boundary: "abcdef" stays whole, and one byte more masks exactly the first.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"abcdef", "abcdef"},
      {"abcdefg", "*bcdefg"},
      {"0123456789", "****456789"},
      {std::string(26, 'x') + "ABCDEF", std::string(26, '*') + "ABCDEF"},
  };
  for (const Case& c : cases) EXPECT_EQ(anonymizeApiKey(c.key), c.want) << c.key;
}

TEST(Base64UrlEncode, UsesUrlAlphabetWithPadding) {
  struct Case {
    std::string in, want;
  };
  // The cases cover no padding, one and two '=', and the URL-safe digits '-' and '_' in place of
  // standard base64's '+' and '/'.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"\xfb\xff", "-_8="},
      {"\xff\xff\xff", "____"},
  };
  for (const Case& c : cases) EXPECT_EQ(base64UrlEncode(c.in), c.want) << c.in;
}

TEST(GetApplication, CreatesOnceAndLogsMaskedKey) {
  LogCapture log(/*debug=*/false);
  ApplicationMap apps;
  // Thirty-two bytes mask as 26 stars followed by the last six, as the expected log line shows.
  const std::string key = "0123456789abcdefghijklmnopqrstuv";  // 32 bytes
  Application& first = getApplication(key, apps);
  Application& again = getApplication(key, apps);
  // A second lookup returns the same node and writes no second log line.
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(first.ApiKey, key);
  EXPECT_THAT(log.lines(), ElementsAre("Starting to record data for new appplication with key '" +
                                       std::string(26, '*') + "qrstuv'"));
}

TEST(GetApplication, KeysDifferingInCaseAreTwoApplications) {
  LogCapture log(false);
  ApplicationMap apps;
  // Keys are compared as exact bytes, so a difference in case makes a separate entry.
  Application& lower = getApplication("abc", apps);
  Application& upper = getApplication("ABC", apps);
  EXPECT_NE(&lower, &upper);
  EXPECT_EQ(apps.m.size(), 2u);
  EXPECT_THAT(log.lines(),
              ElementsAre("Starting to record data for new appplication with key 'abc'",
                          "Starting to record data for new appplication with key 'ABC'"));
}

TEST(NewApplication, Defaults) {
  LogCapture log(false);
  Application app = newApplication("key");
  EXPECT_EQ(app.ApiKey, "key");
  EXPECT_THAT(app.LastProfiles, IsEmpty());
  EXPECT_THAT(app.CallIds, IsEmpty());
  const ApplicationConfig& c = app.Config;
  EXPECT_FALSE(c.Disabled);
  EXPECT_FALSE(c.ErrorsEnabled);
  EXPECT_FALSE(c.ErrorsCodeEnabled);
  EXPECT_TRUE(c.RealtimeEnabled);
  EXPECT_TRUE(c.TransactionDetailsEnabled);
  EXPECT_EQ(c.NumKeepTraces, 2);
  EXPECT_EQ(c.NumMaxSpans, 1510);
  EXPECT_TRUE(c.NoSpanSqlHttp);
  ASSERT_TRUE(c.Operations);
  EXPECT_THAT(*c.Operations, IsEmpty());
  EXPECT_FALSE(c.Services);
  EXPECT_FALSE(c.IgnoredExceptions);
  ASSERT_TRUE(c.Features);
  EXPECT_THAT(*c.Features, IsEmpty());
  EXPECT_EQ(c.TracesBatch, 25);
  EXPECT_EQ(c.MaxNumStacktraces, 5);
  EXPECT_FALSE(c.LowVolume);
  EXPECT_FALSE(c.isFetched);
  EXPECT_FALSE(c.usesTransactions);
  ASSERT_NE(app.Strategy, nullptr);
  EXPECT_STREQ(app.Strategy->name(), "KeepAll");
  // A fresh AggregatedMeasurements already holds the "web" service and no other.
  EXPECT_EQ(app.Current.Services.size(), 1u);
  EXPECT_EQ(app.Current.Services.count("web"), 1u);
  EXPECT_THAT(app.Current.Errors, IsEmpty());
  EXPECT_THAT(app.Current.held.traces, IsEmpty());
  EXPECT_EQ(app.Current.held.receivedTraces, 0);
  EXPECT_EQ(app.hashedApiKey, "");
  EXPECT_EQ(app.hashedAlgorithm, "");
}

TEST(SetUsesTransactions, SwitchesStrategy) {
  LogCapture log(false);
  Application app = newApplication("key");
  // Without LowVolume, named transactions switch the strategy to PreferWantness; with LowVolume
  // set, the same call keeps KeepAll.
  app.setUsesTransactions();
  EXPECT_TRUE(app.Config.usesTransactions);
  EXPECT_STREQ(app.Strategy->name(), "PreferWantness");

  Application lowVolume = newApplication("key2");
  lowVolume.Config.LowVolume = true;
  lowVolume.setUsesTransactions();
  EXPECT_STREQ(lowVolume.Strategy->name(), "KeepAll");
}

TEST(GetOperationConfig, EntryOrDefaultsWithError) {
  LogCapture log(false);
  Application app = newApplication("key");
  OperationConfig configured;
  configured.Interval = 7;
  configured.Flags = 5;
  (*app.Config.Operations)["known"] = configured;

  OperationConfigLookup hit = getOperationConfig(app, "known");
  EXPECT_TRUE(hit.found);
  EXPECT_TRUE(hit.status().ok());
  EXPECT_EQ(hit.config.Interval, 7);
  EXPECT_EQ(hit.config.Flags, 5);

  // A name missing from the map (the lookup is case-sensitive) and a reset Operations map must
  // both give the defaults with the not-found status.
  for (bool absentMap : {false, true}) {
    if (absentMap) app.Config.Operations.reset();
    OperationConfigLookup miss = getOperationConfig(app, absentMap ? "known" : "Known");
    EXPECT_FALSE(miss.found);
    EXPECT_EQ(miss.status().message(), "operation not found");
    EXPECT_EQ(miss.config.Interval, 1);
    EXPECT_EQ(miss.config.BaseResponseTime, 10000);
    EXPECT_EQ(miss.config.WantnessFactor, 1.0);
    EXPECT_FALSE(miss.config.Ignore);
    EXPECT_EQ(miss.config.LastCollected, kZeroTime);
    EXPECT_EQ(miss.config.Flags, 2);
    EXPECT_TRUE(isDetailed(miss.config));
    EXPECT_FALSE(isIgnored(miss.config));
    EXPECT_FALSE(isNoAggregate(miss.config));
  }
}

TEST(HashApiKey, Sha256IsCachedPerAlgorithm) {
  KeyHashAlgorithmGuard guard;
  LogCapture log(false);
  Application app = newApplication("abc");

  conf.KeyHashAlgorithm = "sha256";
  // Under sha256 the result is the 44-character padded encoding, and the cache records the
  // algorithm.
  const std::string& first = hashApiKey(app);
  EXPECT_EQ(first, "unkUa21La-nTFIUbIv5fP5SLIrOEW2xmoFL_TaRGSj3=");
  EXPECT_EQ(first.size(), 44u);
  EXPECT_EQ(app.hashedAlgorithm, "sha256");
  const std::string& second = hashApiKey(app);
  EXPECT_EQ(&first, &second);  // served from the cache

  // Other algorithms give the raw key; the cache keeps the old hash.
  for (const char* algorithm : {"none", "", "md5", "SHA256"}) {
    conf.KeyHashAlgorithm = algorithm;
    EXPECT_EQ(hashApiKey(app), "abc") << algorithm;
  }
  EXPECT_EQ(app.hashedApiKey, "unkUa21La-nTFIUbIv5fP5SLIrOEW2xmoFL_TaRGSj3=");

  conf.KeyHashAlgorithm = "sha256";
  // Switching back is served from the hash the cache kept.
  EXPECT_EQ(hashApiKey(app), "unkUa21La-nTFIUbIv5fP5SLIrOEW2xmoFL_TaRGSj3=");
}

TEST(HashApiKey, HashesTheBytesAsReceived) {
  LogCapture log(false);
  Application spaced = newApplication(" abc");
  Application plain = newApplication("abc");
  // A leading space changes the digest: keys are hashed exactly as received, with no trimming.
  EXPECT_NE(hashApiKey(spaced, "sha256"), hashApiKey(plain, "sha256"));
  Application empty = newApplication("");
  // SHA-256 of no bytes.
  EXPECT_EQ(hashApiKey(empty, "sha256"), "47PIRxc1QMVi-_MOdS-0XLbnPcGtz4KOeRXLP6aMiHH=");
}

// The registry's bounds. Time is injected: t0 plus whole seconds.
const RegistryClock::time_point t0 = RegistryClock::time_point{} + std::chrono::hours(1000);
// t0 lies far from the clock's epoch, so at(0) differs from the default lastActivity of a fresh
// Application.
RegistryClock::time_point at(int64_t seconds) { return t0 + std::chrono::seconds(seconds); }

std::string floodKey(size_t i) { return "flood-" + std::to_string(i); }

// Fills the registry with flood keys, each seen once at `when`.
void fillWithFloodKeys(ApplicationMap& apps, size_t first, RegistryClock::time_point when) {
  // Stops once the map holds kMaxApplications, whatever it held before; `first` only keeps the new
  // names apart from ones already used.
  for (size_t i = first; apps.m.size() < kMaxApplications; ++i) {
    ASSERT_NE(admitApplication(floodKey(i), apps, when), nullptr);
  }
}

// Matches by prefix, because the limit line carries an explanation after the count.
size_t countLines(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.starts_with(prefix) ? 1 : 0;
  return n;
}

TEST(AdmitApplication, FullRegistryDropsNewKeysCountedAndLoggedOncePerInterval) {
  LogCapture log(false);
  ApplicationMap apps;
  fillWithFloodKeys(apps, 0, at(0));
  const uint64_t dropped = selfMetrics.droppedApplicationLimit.load();
  // All of these new keys are refused. After the first failed search, noRoomUntilReport skips
  // further scans, yet every refusal is still counted.
  for (size_t i = 0; i < 3 * kMaxApplications; ++i) {
    EXPECT_EQ(admitApplication(floodKey(1000 + i), apps, at(1)), nullptr);
  }
  EXPECT_EQ(selfMetrics.droppedApplicationLimit.load() - dropped, 3 * kMaxApplications);
  EXPECT_EQ(apps.m.size(), kMaxApplications);
  EXPECT_EQ(selfMetrics.applicationsHeld.load(), static_cast<int64_t>(kMaxApplications));
  const std::string limitLine = "Holding 64 applications, the most allowed";
  EXPECT_EQ(countLines(log.lines(), limitLine), 1u);

  // After the report the flood keys hold nothing: new keys take their place,
  // and a new interval may log the limit once more. Each new key evicts one.
  endInterval(apps, at(2));
  // The old flood keys are now inactive, unfetched and seen in one interval only, so each
  // admission evicts one. Each new key is marked active, so it cannot be evicted in turn.
  for (size_t i = 0; i < kMaxApplications; ++i) {
    ASSERT_NE(admitApplication(floodKey(6000 + i), apps, at(3)), nullptr);
  }
  // All 64 held keys are active in this interval, so there is no victim: the extra key is refused
  // and the limit is logged for the new interval.
  EXPECT_EQ(admitApplication("one-too-many", apps, at(3)), nullptr);
  // Every old flood key, flood-0 among them, has been evicted.
  EXPECT_EQ(apps.m.count(floodKey(0)), 0u);
  EXPECT_EQ(apps.m.size(), kMaxApplications);
  EXPECT_EQ(countLines(log.lines(), limitLine), 2u);
}

TEST(AdmitApplication, FloodOfOtherKeysNeverCostsAWellBehavedApplication) {
  LogCapture log(false);
  ApplicationMap apps;
  // A low-volume application: answered for by the backend, reporting every few
  // minutes (one report interval in three).
  admitApplication("real", apps, at(0))->Config.isFetched = true;
  // A new application still waiting for its first answer, active each interval.
  admitApplication("young", apps, at(0));
  size_t next = 0;
  for (int interval = 0; interval < 12; ++interval) {
    const int64_t start = 60 * interval;
    // The configured application reports only every third 60-second interval. Its 180-second gaps
    // stay far below the idle limit, and isFetched keeps it from eviction in between.
    if (interval % 3 == 0) {
      Application* real = admitApplication("real", apps, at(start));
      ASSERT_NE(real, nullptr);
      EXPECT_TRUE(real->Config.isFetched) << interval;
    }
    // "young" is protected by its activity in each interval, and after two reports intervalsActive
    // > 1 takes it out of the candidates for good.
    ASSERT_NE(admitApplication("young", apps, at(start)), nullptr) << interval;
    // Each interval sends 1000 fresh keys, far more than the 62 free slots. Most are refused, and
    // the admitted ones fill the registry back to the bound.
    for (int i = 0; i < 1000; ++i) admitApplication(floodKey(next++), apps, at(start + 1));
    EXPECT_EQ(apps.m.size(), kMaxApplications);
    endInterval(apps, at(start + 59));
  }
  EXPECT_EQ(apps.m.count("real"), 1u);
  EXPECT_EQ(apps.m.count("young"), 1u);
}

TEST(EndInterval, ForgetsApplicationsIdleForAnHour) {
  struct Case {
    int64_t idleSeconds;
    bool activeThisInterval;
    bool forgotten;
  };
  // The spans straddle kApplicationIdleLimit. 59 minutes stays and exactly 60 minutes goes.
  // Activity in the running interval protects even a three-hour gap.
  const Case cases[] = {
      {59 * 60, false, false},
      {60 * 60, false, true},
      {3 * 3600, false, true},
      {3 * 3600, true, false},  // holds data for the running interval
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idleSeconds);
    LogCapture log(false);
    ApplicationMap apps;
    Application* app = admitApplication("key", apps, at(0));
    // isFetched marks the old entry, so the readmission below shows whether the old application or
    // a new one answers.
    app->Config.isFetched = true;
    app->activeThisInterval = c.activeThisInterval;
    const uint64_t forgotten = selfMetrics.applicationsForgotten.load();
    EXPECT_EQ(endInterval(apps, at(c.idleSeconds)), c.forgotten ? 1u : 0u);
    EXPECT_EQ(apps.m.count("key"), c.forgotten ? 0u : 1u);
    EXPECT_EQ(selfMetrics.applicationsForgotten.load() - forgotten, c.forgotten ? 1u : 0u);
    // A forgotten application that comes back starts as new.
    Application* back = admitApplication("key", apps, at(c.idleSeconds + 1));
    EXPECT_EQ(back->Config.isFetched, !c.forgotten);
  }
}

TEST(EndInterval, LowVolumeApplicationKeepsItsConfiguration) {
  LogCapture log(false);
  ApplicationMap apps;
  admitApplication("key", apps, at(0))->Config.isFetched = true;
  // Six hours of one-minute reports with activity every fifth minute: each 300-second gap is under
  // the idle limit.
  for (int64_t t = 60; t <= 6 * 3600; t += 60) {
    if (t % 300 == 0) admitApplication("key", apps, at(t));  // every five minutes
    endInterval(apps, at(t));
  }
  ASSERT_EQ(apps.m.count("key"), 1u);
  EXPECT_TRUE(apps.m.at("key").Config.isFetched);
}

TEST(AdmitOperationName, TraceClocksAreBoundedAndTrimmedWhenFull) {
  LogCapture log(false);
  ApplicationMap apps;
  Application& app = *admitApplication("key", apps, at(0));
  // Fills the trace-clock table directly to exactly the bound.
  for (size_t i = 0; i < kMaxOperationsPerApplication; ++i) {
    app.LastProfiles.emplace("op" + std::to_string(i), kZeroTime);
  }
  const uint64_t dropped = selfMetrics.droppedOperationLimit.load();
  EXPECT_TRUE(admitOperationName(app, apps, "op7"));  // has its clock
  // At the bound a new name is refused and counted once in droppedOperationLimit.
  EXPECT_FALSE(admitOperationName(app, apps, "new"));
  EXPECT_EQ(selfMetrics.droppedOperationLimit.load() - dropped, 1u);

  // A full table keeps only the clocks the interval used.
  AggregatedMeasurements used;
  // A default AggregatedMeasurements has the "web" service, so at() finds it; op7 is the only
  // operation the interval used.
  used.Services.at("web").Operations.try_emplace("op7");
  trimTraceClocks(app, used);
  EXPECT_THAT(app.LastProfiles, ElementsAre(testing::Key("op7")));
  // Below the bound nothing is trimmed.
  trimTraceClocks(app, AggregatedMeasurements());
  EXPECT_EQ(app.LastProfiles.size(), 1u);
}

}  // namespace
}  // namespace ombrexa
