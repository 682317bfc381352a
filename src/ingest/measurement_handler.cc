#include "ingest/measurement_handler.h"

#include <string>

#include "core/config.h"
#include "core/crash_guard.h"
#include "core/diagnostics.h"
#include "core/log.h"
#include "core/record_json.h"
#include "ingest/client_text.h"

namespace ombrexa {

namespace {

void countUdpDecodeError() {
  debugInfo.JsonErrors.fetch_add(1, std::memory_order_relaxed);
  debugInfo.JsonUdpErrors.fetch_add(1, std::memory_order_relaxed);
}

// Fills wall time, memory, key and operation of a trace-shaped datagram.
// Returns false when the payload does not decode as a trace.
bool readTraceShape(std::string_view payload, Measurement& m) {
  Trace trace;
  Status st = decodeTrace(payload, trace);
  if (!st.ok()) {
    countUdpDecodeError();
    if (conf.Debug) {
      if (conf.DevMode) {
        debugLogMsg("JSON decode error trace: %s %s", st.message().c_str(),
                    quoteString(payload).c_str());
      } else {
        debugLogMsg("JSON decode error trace: %s", st.message().c_str());
      }
    }
    return false;
  }
  m.ApiKey = std::move(trace.ApiKey);
  m.Operation = std::move(trace.Transaction);
  if (trace.Spans && !trace.Spans->empty()) {
    const Span& root = trace.Spans->front();
    if (root.Stops && !root.Stops->empty()) m.WallTime = root.Stops->front() / 1000;
    if (root.Annotations) {
      auto it = root.Annotations->find("mem");
      if (it != root.Annotations->end()) {
        m.Memory = parseDecimalInteger(it->second).value_or(0);
      }
    }
  }
  return true;
}

}  // namespace

std::optional<Measurement> decodeMeasurementDatagram(std::string_view payload) {
  Measurement m;
  JsonDecodeInfo info;
  Status st = decodeMeasurement(payload, m, &info);
  if (!st.ok()) {
    countUdpDecodeError();
    debugLogMsg("JSON decode error measurement: %s", st.message().c_str());
    return std::nullopt;
  }
  if (info.isNull) return std::nullopt;

  // Neither wall time nor memory: the client sent a trace-shaped document.
  // OperationType, Error and Service keep what the measurement read gave.
  if (m.WallTime == 0 && m.Memory == 0 && !readTraceShape(payload, m)) return std::nullopt;

  if (m.Operation.find_first_of("\"{") != std::string::npos) {
    debugLogMsg("Illegal operation name %s contains \" or {}", m.Operation.c_str());
    return std::nullopt;
  }
  m.Operation = cleanOperationName(m.Operation);
  return m;
}

void measurementHandler(std::string_view payload, std::vector<Measurement>& batch) {
  runGuarded("measurementHandler", [&] {
    if (std::optional<Measurement> m = decodeMeasurementDatagram(payload)) {
      batch.push_back(std::move(*m));
    }
  });
}

}  // namespace ombrexa
