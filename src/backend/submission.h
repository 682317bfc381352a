// Moving collected data to the backend: the aggregation report with its trace
// batches (and the pick-up of the configuration answer), trace batches, and single
// traces under the rate limit. Every function here is safe from any thread; they
// share only the daemon-wide sender(), the atomics of core/submission_state.h and
// the configuration queue. A submission owns the report or trace it is given and
// never reads the registry: batch sizes travel inside the report. Nothing is
// retried; failures are logged and the data dropped.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "aggregate/report.h"
#include "backend/config_response.h"
#include "core/json_bind.h"
#include "core/records.h"
#include "core/status.h"

namespace ombrexa {

// Backend endpoints of the submissions.
inline constexpr const char* kPerformancePath = "/api/performance/multipart";
inline constexpr const char* kTraceBatchPath = "/api/profile/create/multipart";
inline constexpr const char* kSingleTracePath = "/api/profile/create";

// One application of a trace batch.
struct TraceMetadataApplication {
  std::string ApiKey;            // "apiKey": the key as registered (raw)
  bool HasNonDefaultOp = false;  // "hasNonDefaultOp"
};

// The "metadata" field of a trace batch.
struct TraceMetadata {
  // "apps": one entry per application with traces in the batch, in the order
  // they were added; written as [] when empty, never null.
  std::vector<TraceMetadataApplication> Applications;
  std::string Environment;  // "env": the report's environment

  // Appends the entry of `apiKey`; HasNonDefaultOp is true when any of `traces`
  // has an operation other than exactly "default".
  void appendApplication(const std::string& apiKey, std::span<const Profile> traces);
};

template <>
struct JsonRecord<TraceMetadataApplication> {
  static constexpr std::string_view kName = "TraceMetadataApplication";
  static constexpr auto kFields =
      std::make_tuple(jsonField("apiKey", &TraceMetadataApplication::ApiKey),
                      jsonField("hasNonDefaultOp", &TraceMetadataApplication::HasNonDefaultOp));
};

template <>
struct JsonRecord<TraceMetadata> {
  static constexpr std::string_view kName = "TraceMetadata";
  static constexpr auto kFields = std::make_tuple(jsonField("apps", &TraceMetadata::Applications),
                                                  jsonField("env", &TraceMetadata::Environment));
};

// Marks the start of an aggregation submission: talkedHomeYet = 1 and
// requestsThisMinute = 0 (a new rate-limit period begins).
void markAggregationStarted();

// The whole aggregation submission, under the crash guard "submitAggregations":
// marks the start, then sendAggregations. Shutdown calls it directly (configIn
// null) for the last report and so waits for it.
void submitAggregations(AggregatedMeasurementsMap report, ConfigQueue* configIn);

// The aggregation submission without the start marking (for a caller that has
// already marked it when it handed the report over): full trace batches, the
// report to "/api/performance/multipart", the answer to fetchConfig, then the
// last partial batch. Not guarded.
void sendAggregations(const AggregatedMeasurementsMap& report, ConfigQueue* configIn);

// POSTs one trace batch to "/api/profile/create/multipart": field "metadata"
// (plain JSON), then per application its traces as gzip+base64 of a JSON array.
// The answer body is ignored.
Status submitMultipartTraces(const TraceMetadata& metadata,
                             const std::map<std::string, std::string>& traces);

// Decodes the backend's answer to a report and queues it (waiting for room).
// Not JSON, empty or null: an absent answer is queued. A partly wrong answer is
// queued with what decoded. Does nothing when `configIn` is null.
void fetchConfig(std::string_view data, ConfigQueue* configIn);

// One single trace, under the crash guard "submitProfile": dropped silently while
// the backend is down or the rate limit is reached, else POSTed gzip+base64 to
// "/api/profile/create". The trace's ApiKey must already be the hashed key.
// Takes the trace and frees it once encoded, before the request goes out.
void submitProfile(Profile profile);

}  // namespace ombrexa
