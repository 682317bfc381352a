// Per-application settings as the backend sends them in its configuration
// answers, with the daemon's defaults. Owned by the monitor loop through the
// registry; other threads get copies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/status.h"
#include "core/time.h"

namespace ombrexa {

// Bit set per host of outgoing HTTP calls: which parts of the URL are kept.
using ServiceType = int64_t;
inline constexpr ServiceType kServiceKeepPath = 1;
inline constexpr ServiceType kServiceKeepQuery = 2;

struct OperationConfig {
  int64_t Interval = 1;             // "i", minutes between traces kept outright
  int64_t BaseResponseTime = 10000; // "t"
  double WantnessFactor = 1.0;      // "w"
  bool Ignore = false;              // "ign"
  Time LastCollected = kZeroTime;   // "lc", RFC 3339 text
  int64_t Flags = 2;                // "f"
};

inline bool isIgnored(const OperationConfig& c) { return (c.Flags & 1) != 0; }
inline bool isDetailed(const OperationConfig& c) { return (c.Flags & 2) != 0; }
inline bool isNoAggregate(const OperationConfig& c) { return (c.Flags & 4) != 0; }

struct ApplicationConfig {
  bool Disabled = false;                                    // "disabled"
  bool ErrorsEnabled = false;                               // "errors"
  bool ErrorsCodeEnabled = false;                           // "errorsCode"
  bool RealtimeEnabled = true;                              // "realtime"
  bool TransactionDetailsEnabled = true;                    // "tx_details"
  int64_t NumKeepTraces = 2;                                // "num_keep_traces"
  int64_t NumMaxSpans = 1510;                               // "num_max_spans"
  bool NoSpanSqlHttp = true;                                // "no_span_sql_http"
  std::optional<std::map<std::string, OperationConfig>> Operations{std::in_place};  // "ops"
  std::optional<std::map<std::string, ServiceType>> Services;        // "services"
  std::optional<std::map<std::string, int64_t>> IgnoredExceptions;   // "ignored_exceptions"
  std::optional<std::map<std::string, bool>> Features{std::in_place};  // "features"
  int64_t TracesBatch = 25;                                 // "traces_batch"
  int64_t MaxNumStacktraces = 5;                            // "max_num_stacktraces"
  bool LowVolume = false;                                   // "low_volume"
  // Never read from JSON:
  bool isFetched = false;
  bool usesTransactions = false;

  bool hasFeature(const std::string& name) const { return Features && Features->count(name) > 0; }
};

}  // namespace ombrexa
