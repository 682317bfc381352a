#include "backend/submission.h"

#include <algorithm>
#include <utility>

#include "aggregate/aggregated_measurements.h"
#include "backend/remote_config.h"
#include "backend/sender.h"
#include "core/crash_guard.h"
#include "core/diagnostics.h"
#include "core/log.h"
#include "core/record_json.h"
#include "core/self_metrics.h"
#include "core/submission_state.h"
#include "core/time.h"

namespace ombrexa {
namespace {

// Error text of a submission made before start-up created the sender.
constexpr const char* kNoSender = "no sender";

// The trace batch being filled.
struct PendingBatch {
  TraceMetadata metadata;
  std::map<std::string, std::string> traces;  // per application: JSON array of its traces
  int64_t numTraces = 0;

  explicit PendingBatch(const std::string& environment) { metadata.Environment = environment; }
};

int64_t batchSizeOf(const AggregatedMeasurementsMap& report, const std::string& apiKey) {
  auto it = report.tracesBatch.find(apiKey);
  // A batch size below 1 would never fill a batch; the registry never hands one
  // over, but the report is data and the loop below must end.
  if (it == report.tracesBatch.end() || it->second < 1) return kDefaultTracesBatch;
  return it->second;
}

// Fills and sends the trace batches of one report.
class Batcher {
 public:
  explicit Batcher(const std::string& environment)
      : environment_(environment), pending_(environment) {}

  int64_t numTraces() const { return pending_.numTraces; }

  // Adds `traces` of `apiKey` to the pending batch (counted by the caller).
  bool add(const std::string& apiKey, std::span<const Profile> traces) {
    Result<std::string> json = tracesJson(traces);
    if (!json.ok()) {
      logJsonError(json.message());
      return false;
    }
    pending_.metadata.appendApplication(apiKey, traces);
    pending_.traces[apiKey] = std::move(json).value();
    return true;
  }

  // Sends the pending batch and starts an empty one; false (logged) on failure.
  bool flush() {
    Status st = submitMultipartTraces(pending_.metadata, pending_.traces);
    if (!st.ok()) {
      logf("Failed to submit multipart traces: %s\n", st.message().c_str());
      return false;
    }
    pending_ = PendingBatch(environment_);
    return true;
  }

  // Adds one application's traces with batch size `batch`, sending every batch
  // that fills up. False when the submission is to end.
  bool addApplication(const std::string& apiKey, std::span<const Profile> traces, int64_t batch) {
    const int64_t length = static_cast<int64_t>(traces.size());
    if (length == 0) return true;
    // How many of the traces still fit the pending batch. Negative when the
    // pending batch already holds more than this application's batch size
    // (applications with different sizes): it is sent as it is, and this
    // application starts a new batch, so no trace is lost or sent twice.
    const int64_t startIdx = batch - pending_.numTraces;
    int64_t i = 0;
    if (startIdx < length) {
      if (startIdx > 0 && !add(apiKey, traces.first(static_cast<size_t>(startIdx)))) return false;
      if (!flush()) return false;
      i = std::max<int64_t>(startIdx, 0);
    }
    while (i < length) {
      const int64_t maxIdx = std::min(length, i + batch);
      if (!add(apiKey, traces.subspan(static_cast<size_t>(i), static_cast<size_t>(maxIdx - i)))) {
        return false;
      }
      pending_.numTraces += maxIdx - i;
      if (pending_.numTraces == batch && !flush()) return false;
      i += batch;
    }
    return true;
  }

 private:
  const std::string& environment_;
  PendingBatch pending_;
};

}  // namespace

void TraceMetadata::appendApplication(const std::string& apiKey, std::span<const Profile> traces) {
  TraceMetadataApplication entry;
  entry.ApiKey = apiKey;
  entry.HasNonDefaultOp = std::any_of(traces.begin(), traces.end(), [](const Profile& p) {
    return p.Operation != kDefaultOperation;
  });
  Applications.push_back(std::move(entry));
}

void markAggregationStarted() {
  talkedHomeYet.store(1);
  requestsThisMinute.store(0);
}

void submitAggregations(AggregatedMeasurementsMap report, ConfigQueue* configIn) {
  runGuarded("submitAggregations", [&] {
    markAggregationStarted();
    sendAggregations(report, configIn);
  });
}

namespace {

// The operator's view of the last report submission (counters and gauges).
void recordReportOutcome(bool sent) {
  (sent ? selfMetrics.reportsSent : selfMetrics.reportsFailed)
      .fetch_add(1, std::memory_order_relaxed);
  selfMetrics.lastReportOk.store(sent ? 1 : 0, std::memory_order_relaxed);
  selfMetrics.lastReportUnixSeconds.store(unixSeconds(UTCNow()), std::memory_order_relaxed);
}

}  // namespace

void sendAggregations(const AggregatedMeasurementsMap& report, ConfigQueue* configIn) {
  const std::string metadata = reportJson(report);
  Batcher batcher(report.Environment);
  std::map<std::string, std::string> parts;

  for (const auto& [apiKey, aggregates] : report.applications) {
    Result<std::string> body = applicationJson(apiKey, aggregates);
    if (!body.ok()) {
      logJsonError(body.message());
      recordReportOutcome(false);
      return;
    }
    parts[apiKey] = std::move(body).value();
    if (!batcher.addApplication(apiKey, aggregates.held.traces, batchSizeOf(report, apiKey))) {
      recordReportOutcome(false);  // the report is not sent after a failed batch
      return;
    }
  }

  Sender* s = sender();
  Result<std::string> answer = Status::Error(kNoSender);
  if (s != nullptr) {
    MultipartBody body = s->GenerateMultipartBody(metadata, parts, true);
    answer = s->Send(body.body, kPerformancePath, HeaderMap{{"Content-Type", body.contentType}});
  }
  recordReportOutcome(answer.ok());
  if (!answer.ok()) {
    logf("Could not send performance data: %s\n", answer.message().c_str());
    return;
  }
  fetchConfig(*answer, configIn);

  if (batcher.numTraces() > 0) batcher.flush();
}

Status submitMultipartTraces(const TraceMetadata& metadata,
                             const std::map<std::string, std::string>& traces) {
  std::string json;
  Status st = encodeJson(metadata, json);
  if (!st.ok()) {
    logJsonError(st.message());
    return st;
  }
  Sender* s = sender();
  if (s == nullptr) return Status::Error(kNoSender);
  MultipartBody body = s->GenerateMultipartBody(json, traces, true);
  Status sent =
      s->Send(body.body, kTraceBatchPath, HeaderMap{{"Content-Type", body.contentType}}).status();
  (sent.ok() ? selfMetrics.traceBatchesSent : selfMetrics.traceBatchesFailed)
      .fetch_add(1, std::memory_order_relaxed);
  return sent;
}

void fetchConfig(std::string_view data, ConfigQueue* configIn) {
  if (configIn == nullptr) return;
  ConfigResponse config;
  JsonDecodeInfo info;
  Status st = decodeJson(data, config, &info);
  if (!st.ok()) {
    debugLogMsg("Cannot unmarshal '%s', causing error: '%s'", std::string(data).c_str(),
                st.message().c_str());
  }
  // Not JSON at all, empty, or null: there is no answer to apply. A value of the
  // wrong kind somewhere still leaves everything else decoded.
  if (!info.parsed || info.isNull) {
    configIn->push(std::nullopt);
  } else {
    configIn->push(std::move(config));
  }
}

void submitProfile(Profile profile) {
  runGuarded("submitProfile", [&] {
    Sender* s = sender();
    if (s == nullptr) return;
    if (s->BackendDown()) {
      selfMetrics.droppedBackendDown.fetch_add(1, std::memory_order_relaxed);
      return;
    }

    std::string json;
    Status st = encodeJson(profile, json);
    if (!st.ok()) {
      logJsonError(st.message());
      return;
    }
    HeaderMap headers{{"Content-Type", "application/json+gzip"},
                      {"Content-Transfer-Encoding", "base64"},
                      {"X-Profiler-Key", profile.ApiKey},
                      {"X-Profiler-Op", profile.Operation}};
    // Only the encoded forms are needed from here on: a large trace is not held
    // three times over (record, JSON, body) while a slow backend takes it.
    profile = Profile();

    // The test and the increment are two separate atomic steps: tasks passing the
    // test together may all send, overshooting the limit by at most the number
    // of submission workers minus one. Both sides are compared as unsigned
    // 32-bit numbers, so a negative limit from the backend sets no limit.
    const int64_t limit = requestsRateLimit.load();
    if (requestsThisMinute.load() >= static_cast<uint32_t>(limit)) {
      selfMetrics.droppedRateLimit.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const uint32_t sent = requestsThisMinute.fetch_add(1) + 1;
    debugLogMsg("Sent %u requests this minute with a rate limit of %lld", sent,
                static_cast<long long>(limit));

    std::string body;
    Sender::Encode(body, json);
    std::string().swap(json);
    Result<std::string> answer = s->Send(body, kSingleTracePath, headers);
    (answer.ok() ? selfMetrics.singleTracesSent : selfMetrics.singleTracesFailed)
        .fetch_add(1, std::memory_order_relaxed);
    if (!answer.ok()) logf("Failed to send profile data: %s\n", answer.message().c_str());
  });
}

}  // namespace ombrexa
