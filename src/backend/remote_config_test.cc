/*
 * Tests for updateConfig, which takes a decoded configuration answer and an ApplicationMap and
 * returns the next report interval in seconds. When the answer is applied, it also writes the
 * revision, the rate limit, the key hash algorithm and the API key list into process-wide state,
 * and it replaces the settings of each application the answer names. The fixture saves and
 * restores that global state around each test, so one test's answer cannot leak into the next.
 * Every answer is built from JSON text through answer().
 */
#include "backend/remote_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "core/submission_state.h"
#include "core/testing/log_capture.h"

namespace ombrexa {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Decodes the JSON text as the backend's answer would be decoded. A decode failure fails the test
// but still returns the partly filled response, so the test's own expectations run as well.
ConfigResponse answer(const std::string& text) {
  ConfigResponse c;
  Status st = decodeJson(text, c);
  EXPECT_TRUE(st.ok()) << st.message();
  return c;
}

// Starts each test from a known baseline: algorithm sha256, the default rate limit, no API keys
// and revision 3. expectNothingApplied checks against that baseline.
class UpdateConfigTest : public ::testing::Test {
 protected:
  // Copies the global conf before changing it, so the destructor can put back whatever earlier
  // code had set.
  UpdateConfigTest() : oldConf_(conf) {
    conf.KeyHashAlgorithm = "sha256";
    requestsRateLimit.store(kDefaultRequestsRateLimit);
    setCurrentApiKeys({});
    apps_.LastRevision = 3;
  }
  // Restores the globals that updateConfig may have changed.
  ~UpdateConfigTest() override {
    conf = oldConf_;
    requestsRateLimit.store(kDefaultRequestsRateLimit);
    setCurrentApiKeys({});
  }

  void expectNothingApplied() {
    EXPECT_EQ(apps_.LastRevision, 3);
    EXPECT_EQ(requestsRateLimit.load(), kDefaultRequestsRateLimit);
    EXPECT_EQ(conf.KeyHashAlgorithm, "sha256");
    EXPECT_THAT(*currentApiKeys(), IsEmpty());
    EXPECT_TRUE(apps_.m.empty());
  }

  Config oldConf_;
  LogCapture log_{false};
  ApplicationMap apps_;
};

// From the table: an answer that lacks "ok":true, or has an empty or absent config, is not
// applied. It returns its submit_interval, or 60 without one. An applied answer returns 900 when
// no application is realtime or when it is disabled. Otherwise it returns a positive
// submit_interval with no upper cap, or 60.
TEST_F(UpdateConfigTest, ReportIntervalTable) {
  struct Case {
    const char* name;
    const char* text;
    int64_t seconds;
    bool applied;
  };
  const Case kCases[] = {
      {"not ok", R"({"ok":false,"rev":8,"config":{"k":{"realtime":true}}})", 60, false},
      {"not ok with interval", R"({"ok":false,"submit_interval":30})", 30, false},
      {"ok absent", R"({"submit_interval":45,"config":{"k":{"realtime":true}}})", 45, false},
      {"config empty", R"({"ok":true,"rev":8,"rateLimit":5,"config":{},"submit_interval":30})", 60,
       false},
      {"config absent", R"({"ok":true,"submit_interval":30,"key_hash_algorithm":"none"})", 60,
       false},
      {"no realtime application",
       R"({"ok":true,"config":{"a":{"realtime":false},"b":{}},"submit_interval":30})", 900, true},
      {"one realtime application",
       R"({"ok":true,"config":{"a":{"realtime":false},"b":{"realtime":true}},"submit_interval":30})",
       30, true},
      {"disabled",
       R"({"ok":true,"disabled":true,"config":{"b":{"realtime":true}},"submit_interval":30})", 900,
       true},
      {"no interval", R"({"ok":true,"config":{"b":{"realtime":true}}})", 60, true},
      {"negative interval", R"({"ok":true,"config":{"b":{"realtime":true}},"submit_interval":-5})",
       60, true},
      {"no upper bound", R"({"ok":true,"config":{"b":{"realtime":true}},"submit_interval":86400})",
       86400, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh map per case, so "applied" reflects only this case's answer.
    ApplicationMap apps;
    apps.LastRevision = 3;
    // Reset so the unchanged-algorithm check below starts from sha256, whatever earlier cases did.
    conf.KeyHashAlgorithm = "sha256";
    EXPECT_EQ(updateConfig(answer(c.text), apps), c.seconds);
    // Whether an answer was applied is judged by whether any application was created.
    EXPECT_EQ(!apps.m.empty(), c.applied);
    if (!c.applied) {
      EXPECT_EQ(apps.LastRevision, 3);
      EXPECT_EQ(conf.KeyHashAlgorithm, "sha256");
    }
  }
}

TEST_F(UpdateConfigTest, EmptyConfigChangesNothing) {
  // An empty config object blocks even the daemon-wide values: the rate limit 5 and algorithm
  // "none" must not be taken.
  EXPECT_EQ(updateConfig(answer(R"({"ok":true,"rev":8,"rateLimit":5,"config":{},)"
                                R"("key_hash_algorithm":"none"})"),
                         apps_),
            60);
  expectNothingApplied();
  // With "ok":false the interval 30 is still returned, but rev, rateLimit and config are ignored.
  EXPECT_EQ(updateConfig(answer(R"({"ok":false,"rev":8,"rateLimit":5,"submit_interval":30,)"
                                R"("config":{"k":{"realtime":true}}})"),
                         apps_),
            30);
  expectNothingApplied();
}

TEST_F(UpdateConfigTest, AppliedAnswerSetsDaemonWideValues) {
  updateConfig(answer(R"({"ok":true,"rev":12,"rateLimit":7,"key_hash_algorithm":"",)"
                      R"("config":{"key-one":{"realtime":true},"key-two":{}}})"),
               apps_);
  EXPECT_EQ(apps_.LastRevision, 12);
  EXPECT_EQ(requestsRateLimit.load(), 7);
  EXPECT_EQ(conf.KeyHashAlgorithm, "");  // also when empty
  EXPECT_THAT(*currentApiKeys(), UnorderedElementsAre("key-one", "key-two"));
  // currentApiKeys hands out a snapshot; a later update installs a new list instead of changing
  // the one a reader already holds.
  auto before = currentApiKeys();
  updateConfig(answer(R"({"ok":true,"config":{"key-three":{}}})"), apps_);
  EXPECT_THAT(*currentApiKeys(), ElementsAre("key-three"));
  EXPECT_THAT(*before, UnorderedElementsAre("key-one", "key-two"));  // readers keep their list
}

TEST_F(UpdateConfigTest, ApplicationSettingsAreReplaced) {
  // getApplication creates the entry when the key is absent, so both applications exist before the
  // update.
  Application& existing = getApplication("key-existing", apps_);
  existing.Config.usesTransactions = true;
  existing.Config.Operations->emplace("old-op", OperationConfig{});
  existing.Config.Services.emplace();
  (*existing.Config.Services)["api.example.com"] = kServiceKeepPath;
  Application& untouched = getApplication("key-untouched", apps_);
  untouched.Config.NumKeepTraces = 11;
  // Kept to show that applying settings builds a new sampling strategy object.
  const SamplingStrategy* oldStrategy = existing.Strategy.get();

  // "disabled" and the services are sent but not taken. usesTransactions is not in the answer and
  // must survive.
  updateConfig(
      answer(
          R"({"ok":true,"config":{)"
          R"("key-existing":{"errors":true,"errorsCode":true,"realtime":true,"tx_details":false,)"
          R"("num_keep_traces":4,"num_max_spans":100,"no_span_sql_http":false,)"
          R"("ignored_exceptions":{"E":1},"features":{"groups":true},"traces_batch":7,)"
          R"("max_num_stacktraces":9,"low_volume":true,"disabled":true,)"
          R"("ops":{"new-op":{"i":5,"lc":"2024-01-02T03:04:05Z"}}},)"
          R"("key-new":{}}})"),
      apps_);

  const ApplicationConfig& c = existing.Config;
  EXPECT_TRUE(c.ErrorsEnabled);
  EXPECT_TRUE(c.ErrorsCodeEnabled);
  EXPECT_TRUE(c.RealtimeEnabled);
  EXPECT_FALSE(c.TransactionDetailsEnabled);
  EXPECT_EQ(c.NumKeepTraces, 4);
  EXPECT_EQ(c.NumMaxSpans, 100);
  EXPECT_FALSE(c.NoSpanSqlHttp);
  ASSERT_TRUE(c.IgnoredExceptions.has_value());
  EXPECT_EQ(c.IgnoredExceptions->count("E"), 1u);
  EXPECT_TRUE(c.hasFeature("groups"));
  EXPECT_EQ(c.TracesBatch, 7);
  EXPECT_EQ(c.MaxNumStacktraces, 9);
  EXPECT_TRUE(c.LowVolume);
  EXPECT_TRUE(c.isFetched);
  EXPECT_TRUE(c.usesTransactions);  // kept
  EXPECT_FALSE(c.Disabled);         // not taken
  ASSERT_TRUE(c.Services.has_value());
  EXPECT_EQ(c.Services->size(), 1u);  // not taken
  ASSERT_TRUE(c.Operations.has_value());
  // The operations map is replaced as a whole, not merged.
  ASSERT_EQ(c.Operations->size(), 1u);  // the old operation is gone
  const OperationConfig& op = c.Operations->at("new-op");
  EXPECT_EQ(op.Interval, 5);
  EXPECT_EQ(op.Flags, 0);  // taken as received: zero, not the lookup default
  // The "lc" timestamp was parsed, since a zero time would mean it was dropped.
  EXPECT_NE(op.LastCollected, kZeroTime);
  EXPECT_NE(existing.Strategy.get(), oldStrategy);

  // A new application named only by key: zero values, batch size 25, empty operations.
  ASSERT_EQ(apps_.m.count("key-new"), 1u);
  const ApplicationConfig& n = apps_.m.at("key-new").Config;
  EXPECT_TRUE(n.isFetched);
  EXPECT_FALSE(n.RealtimeEnabled);
  EXPECT_FALSE(n.TransactionDetailsEnabled);
  EXPECT_EQ(n.NumKeepTraces, 0);
  EXPECT_EQ(n.TracesBatch, kDefaultTracesBatch);
  EXPECT_FALSE(n.Features.has_value());
  EXPECT_FALSE(n.IgnoredExceptions.has_value());
  ASSERT_TRUE(n.Operations.has_value());
  EXPECT_TRUE(n.Operations->empty());

  // Applications not in the answer keep their settings.
  EXPECT_EQ(untouched.Config.NumKeepTraces, 11);
  EXPECT_FALSE(untouched.Config.isFetched);
}

// Reuses apps_ across cases; each case overwrites application "k". Zero and negative sizes fall
// back to the default, as a missing one does.
TEST_F(UpdateConfigTest, TracesBatchDefaultsTo25) {
  struct Case {
    const char* batch;  // JSON member text or ""
    int64_t expected;
  };
  const Case kCases[] = {{"", 25},
                         {R"(,"traces_batch":0)", 25},
                         {R"(,"traces_batch":-3)", 25},
                         {R"(,"traces_batch":7)", 7}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.batch);
    updateConfig(
        answer(std::string(R"({"ok":true,"config":{"k":{"realtime":true)") + c.batch + "}}}"),
        apps_);
    EXPECT_EQ(apps_.m.at("k").Config.TracesBatch, c.expected);
  }
}

TEST_F(UpdateConfigTest, KeyHashAlgorithmSwitchIsFollowedByHashApiKey) {
  // Created before the update so that app refers to the entry the answers then configure.
  Application& app = getApplication("raw-key-123", apps_);
  updateConfig(answer(R"({"ok":true,"key_hash_algorithm":"sha256","config":{"raw-key-123":{}}})"),
               apps_);
  // hashApiKey reads the current global algorithm at call time. With sha256 the key differs from
  // its raw text, and with "none" it is returned unchanged.
  EXPECT_NE(hashApiKey(app), "raw-key-123");
  updateConfig(answer(R"({"ok":true,"key_hash_algorithm":"none","config":{"raw-key-123":{}}})"),
               apps_);
  EXPECT_EQ(hashApiKey(app), "raw-key-123");
}

TEST_F(UpdateConfigTest, DebugLinesNameTheRevisionsAndEachApplication) {
  // A debug-enabled capture, separate from the fixture's, so the debug lines of updateConfig are
  // recorded.
  LogCapture log(true);
  updateConfig(
      answer(R"({"ok":true,"rev":8,"rateLimit":40,"key_hash_algorithm":"sha256",)"
             R"("config":{"abcdefghij":{"errors":true,"realtime":true,"num_keep_traces":3,)"
             R"("low_volume":true,"ignored_exceptions":{"B":1,"A":2}}}})"),
      apps_);
  std::vector<std::string> ours;
  for (const std::string& line : log.lines()) {
    // rfind at position 0 is a starts-with test; other debug lines are dropped.
    if (line.rfind("Updating configuration", 0) == 0) ours.push_back(line);
  }
  // The application key is masked to its last six characters. The ignored exceptions are listed
  // sorted (A, B), although the answer gives B first.
  EXPECT_THAT(ours,
              ElementsAre("Updating configuration, requested starting with revision 3 and now "
                          "at revision 8. Enforce ratelimit 40. Use key hash algorithm sha256",
                          "Updating configuration for ****efghij: [true, false, true, false, "
                          "3, false, true (A, B)]."));
}

}  // namespace
}  // namespace ombrexa
