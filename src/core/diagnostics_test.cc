/*
 * Tests the daemon's debug counters: the JSON snapshot that writeDebugInfo writes, logJsonError's
 * counting and its debug-only logging, debugLogProfile's summary line, and joinMapKeys. Tests that
 * log switch the global conf.Debug through DebugSwitch and read what was logged from a LogCapture.
 */
#include "core/diagnostics.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/log.h"
#include "core/testing/log_capture.h"

namespace ombrexa {
namespace {

// Sets conf.Debug for one scope and restores the earlier value on destruction, so one test's
// setting does not leak into the next.
class DebugSwitch {
 public:
  explicit DebugSwitch(bool on) : old_(conf.Debug) { conf.Debug = on; }
  ~DebugSwitch() { conf.Debug = old_; }

 private:
  bool old_;
};

TEST(DebugInfo, JsonHasEveryCounterInFieldOrder) {
  DaemonDebugInfo info;
  info.StartupTime = 1700000000;
  info.HasSeenUdpTraffic.store(1);
  info.JsonErrors.fetch_add(3);
  info.JsonUdpErrors.fetch_add(2);
  info.OmbrexaBackendErrors.fetch_add(99);  // replaced by the sender's count
  info.Measurements.store(4294967295u);
  // Measurements starts at 4294967295, so adding 2 wraps the 32-bit counter to 1, which is the
  // value the expected text shows.
  info.Measurements.fetch_add(2);  // wraps around
  info.StrategyLimitOverflows.fetch_add(1);
  std::string out;
  JsonWriter w(out);
  writeDebugInfo(w, snapshotDebugInfo(info, 7));
  EXPECT_EQ(
      out,
      R"({"startup_time":1700000000,"has_seen_udp_traffic":1,"has_seen_socket_traffic":0,)"
      R"("json_errors":3,"json_socket_errors":0,"json_udp_errors":2,"ombrexa_backend_errors":7,)"
      R"("measurements":1,"profiles":0,"user_profiles":0,"discarded_profiles":0,"traces":0,)"
      R"("errors":0,"strategy_limit_overflows":1})");
}

TEST(DebugInfo, LogJsonErrorCountsAlwaysAndLogsOnlyInDebug) {
  LogCapture log(/*debug=*/false);
  // debugInfo is global and other tests may already have raised it, so the counts are checked
  // against this starting value.
  const uint32_t before = debugInfo.JsonErrors.load();
  {
    DebugSwitch off(false);
    logJsonError("json: unsupported value: NaN");
  }
  EXPECT_EQ(debugInfo.JsonErrors.load(), before + 1);
  EXPECT_EQ(log.text(), "");
  {
    DebugSwitch on(true);
    logJsonError("json: unsupported value: NaN");
  }
  EXPECT_EQ(debugInfo.JsonErrors.load(), before + 2);
  std::string line = log.text();
  EXPECT_NE(line.find(" Could not marshal JSON json: unsupported value: NaN\n"), std::string::npos)
      << line;
}

TEST(DebugInfo, DebugLogProfile) {
  LogCapture log(/*debug=*/false);
  Profile p;
  p.Operation = "op %s%n";  // client text is data, never a format
  // The largest uint64, to check that the trace id prints in full as an unsigned number.
  p.TraceId = 18446744073709551615ULL;
  p.RootTraceId = 2;
  p.ParentTraceId = 3;
  p.ParentSpanId = 4;
  p.Spans = std::vector<Span>(2);
  {
    DebugSwitch off(false);
    debugLogProfile("received", p);
  }
  EXPECT_EQ(log.text(), "");
  {
    DebugSwitch on(true);
    debugLogProfile("received", p);
  }
  std::string line = log.text();
  EXPECT_NE(line.find(" received log profile (spans 2, calls 0, vars 0, tid 18446744073709551615, "
                      "rid 2, pid 3, sid 4, op op %s%n).\n"),
            std::string::npos)
      << line;
}

TEST(DebugInfo, JoinMapKeys) {
  std::map<std::string, int64_t> two{{"A", 1}, {"B", 2}};
  std::string joined = joinMapKeys(&two, ", ");
  // Either order passes, so the check holds whatever order joinMapKeys walks the keys in.
  EXPECT_TRUE(joined == "A, B" || joined == "B, A") << joined;
  std::map<std::string, int64_t> one{{"Only", 0}};
  EXPECT_EQ(joinMapKeys(&one, ", "), "Only");
  std::map<std::string, int64_t> none;
  EXPECT_EQ(joinMapKeys(&none, ", "), "");
  // A null map pointer gives empty text, the same as an empty map.
  EXPECT_EQ(joinMapKeys(nullptr, ", "), "");
}

}  // namespace
}  // namespace ombrexa
