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

// Whether `name` holds `"` or `{`. One pass over the name: find_first_of with
// a set calls memchr once per character, a cost seen per datagram.
bool hasQuoteOrBrace(std::string_view name) {
  for (char c : name) {
    if (c == '"' || c == '{') return true;
  }
  return false;
}

}  // namespace

bool decodeMeasurementDatagram(std::string_view payload, Measurement& m) {
  // The decoder leaves a field that is absent or null as it was: start from
  // the values of a new measurement, keeping the strings' memory.
  m.ApiKey.clear();
  m.Operation.clear();
  m.OperationType = 0;
  m.WallTime = 0;
  m.Memory = 0;
  m.Error = false;
  m.Service.clear();
  JsonDecodeInfo info;
  Status st = decodeMeasurement(payload, m, &info);
  if (!st.ok()) {
    countUdpDecodeError();
    debugLogMsg("JSON decode error measurement: %s", st.message().c_str());
    return false;
  }
  if (info.isNull) return false;

  // Neither wall time nor memory: the client sent a trace-shaped document.
  // OperationType, Error and Service keep what the measurement read gave.
  if (m.WallTime == 0 && m.Memory == 0 && !readTraceShape(payload, m)) return false;

  if (hasQuoteOrBrace(m.Operation)) {
    debugLogMsg("Illegal operation name %s contains \" or {}", m.Operation.c_str());
    return false;
  }
  cleanOperationNameInPlace(m.Operation);
  return true;
}

std::optional<Measurement> decodeMeasurementDatagram(std::string_view payload) {
  Measurement m;
  if (!decodeMeasurementDatagram(payload, m)) return std::nullopt;
  return m;
}

void measurementHandler(std::string_view payload, std::vector<Measurement>& batch) {
  runGuarded("measurementHandler", [&] {
    if (std::optional<Measurement> m = decodeMeasurementDatagram(payload)) {
      batch.push_back(std::move(*m));
    }
  });
}

void measurementHandler(std::string_view payload, std::vector<Measurement>& batch,
                        std::vector<Measurement>& spares) {
  if (spares.empty()) spares.emplace_back();
  runGuarded("measurementHandler", [&] {
    if (decodeMeasurementDatagram(payload, spares.back())) {
      batch.push_back(std::move(spares.back()));
      spares.pop_back();
    }
  });
}

}  // namespace ombrexa
