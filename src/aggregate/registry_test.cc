#include "aggregate/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/testing/log_capture.h"

namespace ombrexa {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Restores conf.KeyHashAlgorithm after a test that changes it.
class KeyHashAlgorithmGuard {
 public:
  KeyHashAlgorithmGuard() : old_(conf.KeyHashAlgorithm) {}
  ~KeyHashAlgorithmGuard() { conf.KeyHashAlgorithm = old_; }

 private:
  std::string old_;
};

TEST(AnonymizeApiKey, MasksAllButTheLastSixBytes) {
  struct Case {
    std::string key, want;
  };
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
  const std::string key = "0123456789abcdefghijklmnopqrstuv";  // 32 bytes
  Application& first = getApplication(key, apps);
  Application& again = getApplication(key, apps);
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(first.ApiKey, key);
  EXPECT_THAT(log.lines(), ElementsAre("Starting to record data for new appplication with key '" +
                                       std::string(26, '*') + "qrstuv'"));
}

TEST(GetApplication, KeysDifferingInCaseAreTwoApplications) {
  LogCapture log(false);
  ApplicationMap apps;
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
  const std::string& first = hashApiKey(app);
  EXPECT_EQ(first, "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0=");
  EXPECT_EQ(first.size(), 44u);
  EXPECT_EQ(app.hashedAlgorithm, "sha256");
  const std::string& second = hashApiKey(app);
  EXPECT_EQ(&first, &second);  // served from the cache

  // Other algorithms give the raw key; the cache keeps the old hash.
  for (const char* algorithm : {"none", "", "md5", "SHA256"}) {
    conf.KeyHashAlgorithm = algorithm;
    EXPECT_EQ(hashApiKey(app), "abc") << algorithm;
  }
  EXPECT_EQ(app.hashedApiKey, "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0=");

  conf.KeyHashAlgorithm = "sha256";
  EXPECT_EQ(hashApiKey(app), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0=");
}

TEST(HashApiKey, HashesTheBytesAsReceived) {
  LogCapture log(false);
  Application spaced = newApplication(" abc");
  Application plain = newApplication("abc");
  EXPECT_NE(hashApiKey(spaced, "sha256"), hashApiKey(plain, "sha256"));
  Application empty = newApplication("");
  // SHA-256 of no bytes.
  EXPECT_EQ(hashApiKey(empty, "sha256"), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU=");
}

}  // namespace
}  // namespace ombrexa
