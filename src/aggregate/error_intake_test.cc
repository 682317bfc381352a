/*
 * Drives recordError against a fresh ApplicationMap in each test. enabledApp creates the
 * application of kKey and turns errors on, makeError builds a one-frame error, and LogCapture
 * collects the debug lines the tests search. Each test checks the return value, the logged reason
 * and what landed in Current.Errors and Current.Services. The drop counter in selfMetrics is
 * process-wide, so the bound test compares it before and after.
 */
#include "aggregate/error_intake.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "aggregate/aggregated_measurements.h"
#include "core/config.h"
#include "core/log.h"
#include "core/self_metrics.h"
#include "core/testing/log_capture.h"
#include "errors/normalize.h"

namespace ombrexa {
namespace {

constexpr const char* kKey = "key-123456789";

// Each error has the same Source, the single frame "f()" and no fingerprint, so one is computed
// during intake. The tests expect fingerprintOf of the class followed by "f", so class E lands
// under fingerprintOf("Ef") and distinct classes form distinct groups.
Error makeError(std::string type, std::string op, std::string message = "m") {
  Error e;
  e.ApiKey = kKey;
  e.Operation = std::move(op);
  e.Error.Type = type;
  e.Error.Message = std::move(message);
  e.Error.Source = "/app/a.php:3";
  ErrorTraceLine f;
  f.Function = "f()";
  e.Error.Trace = std::vector<ErrorTraceLine>{f};
  return e;
}

// The application of kKey, with errors enabled.
Application& enabledApp(ApplicationMap& apps) {
  // Needed because a new application has errors off; the other defaults let an error through.
  Application& app = getApplication(kKey, apps);
  app.Config.ErrorsEnabled = true;
  return app;
}

// Each case starts from a fresh map, adjusts the configuration and then the error, and expects an
// outcome and a log substring. When the error is accepted, it also expects the service that holds
// the single group.
TEST(RecordError, Filters) {
  struct Case {
    const char* name;
    std::function<void(ApplicationConfig&)> configure;
    std::function<void(Error&)> change;
    bool accepted;
    std::string logLine;  // expected in the log
    std::string service;  // service the group lands in when accepted
  };
  // "all" is treated as web, and a "groups" entry in Features admits another service even when its
  // value is false.
  const std::vector<Case> cases = {
      {"new application has errors off", [](ApplicationConfig& c) { c.ErrorsEnabled = false; },
       [](Error&) {}, false, "Discard error when errors are disabled.", ""},
      {"realtime off", [](ApplicationConfig& c) { c.RealtimeEnabled = false; }, [](Error&) {},
       false, "Discard error collection when realtime is disabled.", ""},
      {"ignored class",
       [](ApplicationConfig& c) {
         c.IgnoredExceptions = std::map<std::string, int64_t>{{"E", 1}};
       },
       [](Error&) {}, false, "Ignored exception E (E)", ""},
      {"ignored class listed with others",
       [](ApplicationConfig& c) {
         // The map's values play no part: E is ignored with a value of 0, and only the start of
         // the line is checked, not how the keys are joined.
         c.IgnoredExceptions = std::map<std::string, int64_t>{{"A", 1}, {"E", 0}};
       },
       [](Error&) {}, false, "Ignored exception E (", ""},
      {"numeric type is never ignored",
       [](ApplicationConfig& c) {
         // A numeric type skips the ignore check and leaves the class text empty, hence the two
         // spaces in the expected line; the "8" entry has no effect.
         c.IgnoredExceptions = std::map<std::string, int64_t>{{"8", 1}};
       },
       [](Error& e) { e.Error.Type = 8; }, true, "error detected  and fingerprinted 1_", "web"},
      {"service all is web", [](ApplicationConfig&) {}, [](Error& e) { e.Service = "all"; }, true,
       "error detected E and fingerprinted " + fingerprintOf("Ef"), "web"},
      {"other service without groups", [](ApplicationConfig&) {},
       [](Error& e) { e.Service = "worker"; }, false,
       "Discarding error, because its using service without being enabled feature: worker", ""},
      {"other service with groups", [](ApplicationConfig& c) { (*c.Features)["groups"] = false; },
       [](Error& e) { e.Service = "worker"; }, true, "error detected E", "worker"},
  };
  for (const Case& c : cases) {
    ApplicationMap apps;
    Application& app = enabledApp(apps);
    c.configure(app.Config);
    Error e = makeError("E", "op");
    c.change(e);
    LogCapture log;
    EXPECT_EQ(recordError(e, apps), c.accepted) << c.name;
    EXPECT_NE(log.text().find(c.logLine), std::string::npos) << c.name << "\n" << log.text();
    // The application exists afterwards either way, because it is admitted before any filter runs.
    Application& after = apps.m.at(kKey);
    EXPECT_EQ(after.Current.Errors.size(), c.accepted ? 1u : 0u) << c.name;
    if (c.accepted) {
      const AggregatedError& group = after.Current.Errors.begin()->second;
      EXPECT_EQ(group.Service, c.service) << c.name;
      EXPECT_EQ(after.Current.Services.count(c.service), 1u) << c.name;
      EXPECT_EQ(after.Current.Services.at(c.service).Operations.count("op"), 1u) << c.name;
      // The service's counts come from measurements, never from errors.
      EXPECT_EQ(after.Current.Services.at(c.service).Count, 0) << c.name;
      EXPECT_EQ(after.Current.Services.at(c.service).ErrorCount, 0) << c.name;
    }
  }
}

TEST(RecordError, DiscardedBeforeApplicationIsConfigured) {
  ApplicationMap apps;
  LogCapture log;
  EXPECT_FALSE(recordError(makeError("E", "op"), apps));
  ASSERT_EQ(apps.m.count(kKey), 1u);
  EXPECT_TRUE(apps.m.at(kKey).Current.Errors.empty());
  EXPECT_NE(log.text().find("Discard error when errors are disabled."), std::string::npos);
}

// Three errors of class E over operations A, B, A form one group with 3 occurrences and counts
// A:2, B:1; Other forms a second group.
TEST(RecordError, GroupsByFingerprint) {
  ApplicationMap apps;
  enabledApp(apps);
  EXPECT_TRUE(recordError(makeError("E", "A", "first"), apps));
  EXPECT_TRUE(recordError(makeError("E", "B", "second"), apps));
  EXPECT_TRUE(recordError(makeError("E", "A", "third"), apps));
  EXPECT_TRUE(recordError(makeError("Other", "A", "other"), apps));

  const AggregatedErrorMap& errors = apps.m.at(kKey).Current.Errors;
  ASSERT_EQ(errors.size(), 2u);
  const AggregatedError& group = errors.at(fingerprintOf("Ef"));
  EXPECT_EQ(group.Occurances, 3);
  EXPECT_EQ(group.Operations, (std::map<std::string, int64_t>{{"A", 2}, {"B", 1}}));
  // The latest occurrence's details, normalised.
  EXPECT_EQ(group.Error.Message, "third");
  EXPECT_EQ(group.Error.Fingerprint, fingerprintOf("Ef"));
  EXPECT_EQ(group.Service, "web");
  EXPECT_EQ(errors.at(fingerprintOf("Otherf")).Occurances, 1);
}


// After filling every allowed group slot with distinct classes, one more new class is dropped and
// counted once, while a known class is still added.
TEST(RecordError, ErrorGroupsAndOperationsPerApplicationAreBounded) {
  ApplicationMap apps;
  LogCapture log(false);
  enabledApp(apps);
  for (size_t i = 0; i < kMaxErrorGroupsPerApplication; ++i) {
    ASSERT_TRUE(recordError(makeError("E" + std::to_string(i), "op"), apps));
  }
  const uint64_t dropped = selfMetrics.droppedErrorGroupLimit.load();
  EXPECT_FALSE(recordError(makeError("NewClass", "op"), apps));
  EXPECT_TRUE(recordError(makeError("E0", "op"), apps));  // a known group still counts
  EXPECT_EQ(selfMetrics.droppedErrorGroupLimit.load() - dropped, 1u);
  EXPECT_EQ(apps.m.at(kKey).Current.Errors.size(), kMaxErrorGroupsPerApplication);

  // An operation name past the application's operation bound drops the error.
  apps.m.at(kKey).operationsThisInterval = kMaxOperationsPerApplication;
  EXPECT_FALSE(recordError(makeError("E1", "new-op"), apps));
  EXPECT_EQ(apps.m.at(kKey).Current.Errors.at(fingerprintOf("E1f")).Occurances, 1);
}

// Without a trace no fingerprint is computed, so both errors share the group keyed by Source and
// the later message wins. A fingerprint already set on the error is used as the key as is.
TEST(RecordError, GroupsBySourceWithoutFingerprint) {
  ApplicationMap apps;
  enabledApp(apps);
  for (const char* message : {"one", "two"}) {
    Error e = makeError("E", "op", message);
    e.Error.Trace.reset();
    EXPECT_TRUE(recordError(e, apps));
  }
  Error client = makeError("E", "op");
  client.Error.Fingerprint = "client-fp";
  EXPECT_TRUE(recordError(client, apps));

  const AggregatedErrorMap& errors = apps.m.at(kKey).Current.Errors;
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors.at("/app/a.php:3").Occurances, 2);
  EXPECT_EQ(errors.at("/app/a.php:3").Error.Message, "two");
  EXPECT_EQ(errors.at("client-fp").Occurances, 1);
}

TEST(RecordError, NormalisesWithApplicationCodeSetting) {
  ApplicationMap apps;
  enabledApp(apps);
  // With no trace, source or fingerprint given, intake is expected to cut the message to "boom"
  // and build the source from File and Line. It is also expected to read one frame from the trace
  // text and fingerprint by g.
  Error e = makeError("E", "op", "boom\nStack trace:\n#0 /nonexistent/x.php(4): g(1)\n#1 {main}");
  e.Error.Trace.reset();
  e.Error.Source.clear();
  e.Error.File = "/nonexistent/x.php";
  e.Error.Line = 4;
  ASSERT_TRUE(recordError(e, apps));
  const AggregatedErrorMap& errors = apps.m.at(kKey).Current.Errors;
  ASSERT_EQ(errors.count(fingerprintOf("Eg")), 1u);
  const ErrorData& d = errors.at(fingerprintOf("Eg")).Error;
  EXPECT_EQ(d.Message, "boom");
  EXPECT_EQ(d.Source, "/nonexistent/x.php:4");
  ASSERT_TRUE(d.Trace.has_value());
  EXPECT_EQ(d.Trace->size(), 1u);
}

}  // namespace
}  // namespace ombrexa
