#include "ingest/socket_handler.h"

#include <boost/json/serialize.hpp>
#include <string>
#include <utility>

#include "core/config.h"
#include "core/diagnostics.h"
#include "core/log.h"
#include "core/record_json.h"
#include "ingest/client_text.h"

namespace ombrexa {

namespace {

constexpr const char* kIncompatibleClientWarning =
    "WARNING: Incompatible Ombrexa PHP Client and Daemon, update the Profiler PHP Client to the "
    "latest version.";

void countSocketDecodeError() {
  debugInfo.JsonErrors.fetch_add(1, std::memory_order_relaxed);
  debugInfo.JsonSocketErrors.fetch_add(1, std::memory_order_relaxed);
}

// A missing "payload" member and an explicit null both leave nothing to
// handle: the record would be empty, so the message counts as undecodable.
Status requirePayload(const boost::json::value& payload) {
  if (payload.is_null()) return Status::Error("unexpected end of JSON input");
  return Status::Ok();
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

void handleError(const boost::json::value& payload, SocketQueues queues,
                 const ConnectionPeer& peer) {
  Error error;
  Status st = requirePayload(payload);
  if (st.ok()) st = decodeErrorPayload(payload, error);
  if (!st.ok()) {
    countSocketDecodeError();
    debugLogMsg("JSON decode error error: %s", st.message().c_str());
    return;
  }
  error.Operation = cleanOperationName(error.Operation);
  error.reader = fileReaderFor(peer);
  std::string operation = conf.Debug ? error.Operation : std::string();
  queues.errors.push(std::move(error));
  debugLogMsg("Received error for operation '%s'", operation.c_str());
}

void handleTrace(const boost::json::value& payload, SocketQueues queues,
                 const ConnectionPeer& peer) {
  Trace trace;
  Status st = requirePayload(payload);
  if (st.ok()) st = decodeTracePayload(payload, trace);
  if (!st.ok()) {
    countSocketDecodeError();
    if (conf.Debug) {
      if (conf.DevMode) {
        debugLogMsg("JSON decode error trace: %s %s", st.message().c_str(),
                    quoteString(boost::json::serialize(payload)).c_str());
      } else {
        debugLogMsg("JSON decode error trace: %s", st.message().c_str());
      }
    }
    return;
  }
  ConvertedTrace converted = convertTrace(std::move(trace));
  if (converted.error) {
    converted.error->reader = fileReaderFor(peer);
    queues.errors.push(std::move(*converted.error));
  }
  if (converted.profile) {
    debugLogProfile("received", *converted.profile);
    queues.profiles.push(std::move(*converted.profile));
  }
}

void handleProfile(const boost::json::value& payload, SocketQueues queues) {
  Profile profile;
  Status st = requirePayload(payload);
  if (st.ok()) st = decodeProfilePayload(payload, profile);
  if (!st.ok()) {
    countSocketDecodeError();
    debugLogMsg("JSON decode error profile: %s", st.message().c_str());
    return;
  }
  profile.Operation = cleanOperationName(profile.Operation);
  std::string operation = conf.Debug ? profile.Operation : std::string();
  queues.profiles.push(std::move(profile));
  debugLogMsg("Received profile for operation '%s'", operation.c_str());
}

}  // namespace

ConvertedTrace convertTrace(Trace&& trace) {
  ConvertedTrace out;
  Profile p;
  p.ApiKey = std::move(trace.ApiKey);
  p.Operation = cleanOperationName(trace.Transaction);
  p.Data = std::move(trace.ProfilingData);
  p.Spans = std::move(trace.Spans);
  p.TraceId = trace.Id;
  p.ParentSpanId = trace.ParentSpanId;
  p.ParentTraceId = trace.ParentTraceId;
  p.RootTraceId = trace.RootTraceId;
  p.AlwaysKeep = trace.AlwaysKeep;
  p.Service = trace.Service;
  p.Variables = StringMap{};

  if (!p.Spans || p.Spans->empty()) {
    debugLogMsg("Trace has no spans and is skipped.");
    return out;
  }

  const Span& root = p.Spans->front();
  static const StringMap kNoAnnotations;
  const StringMap& annotations = root.Annotations ? *root.Annotations : kNoAnnotations;

  if (annotations.count("err_msg") > 0) {
    Error error;
    error.ApiKey = p.ApiKey;
    error.Operation = p.Operation;
    error.Service = p.Service;
    ErrorData& data = error.Error;
    data.Annotations = StringMap{};
    p.Error = true;
    for (const auto& [key, value] : annotations) {
      if (key == "err_msg") {
        data.Message = value;
      } else if (key == "err_trace") {
        data.stringTrace = value;
      } else if (key == "err_source") {
        data.Source = value;
      } else if (key == "err_exception") {
        data.Type = boost::json::string(value);
      } else if (key == "err_fingerprint") {
        data.Fingerprint = value;
      } else {
        (*data.Annotations)[key] = value;
      }
    }
    const boost::json::string* type = data.Type.if_string();
    bool memoryExhausted = type != nullptr && (*type == "EngineException" || *type == "Error") &&
                           hasPrefix(data.Message, "Allowed memory size of");
    out.error = std::move(error);
    // The request died of memory exhaustion: its trace is not worth keeping.
    if (memoryExhausted) return out;
  }

  if ((!p.Data || p.Data->empty()) && root.Stops && !root.Stops->empty()) {
    p.Data = CallGraph{{"main()", CallInfo{1, root.Stops->front(), 0}}};
  }
  if (auto it = annotations.find("mem"); it != annotations.end()) {
    p.Memory = parseDecimalInteger(it->second).value_or(0);
  }
  if (auto it = annotations.find("xhpv"); it != annotations.end()) {
    (*p.Variables)["xhpv"] = it->second;
  }
  if (auto it = annotations.find("php"); it != annotations.end()) {
    (*p.Variables)["php"] = it->second;
  }
  if (auto it = annotations.find("om.ref"); it != annotations.end()) {
    p.CorrelationId = it->second;
    debugInfo.UserProfiles.fetch_add(1, std::memory_order_relaxed);
  } else if (auto user = annotations.find("user"); user != annotations.end()) {
    p.CorrelationId = "user-" + user->second;
    debugInfo.UserProfiles.fetch_add(1, std::memory_order_relaxed);
  }
  out.profile = std::move(p);
  return out;
}

void handleSocketMessage(SocketMessage&& msg, SocketQueues queues, const ConnectionPeer& peer) {
  if (msg.Type.empty()) {
    logLine(kIncompatibleClientWarning);
  } else if (msg.Type == "error") {
    handleError(msg.Payload, queues, peer);
  } else if (msg.Type == "trace") {
    handleTrace(msg.Payload, queues, peer);
  } else if (msg.Type == "profile") {
    handleProfile(msg.Payload, queues);
  } else {
    debugLogMsg("Unknown type '%s'", msg.Type.c_str());
  }
}

void handleSocketStream(const JsonStreamDecoder& decoder, const Status& readStatus,
                        SocketQueues queues, const ConnectionPeer& peer) {
  Status st = readStatus;
  if (st.ok() && !decoder.done()) {
    st = decoder.failed() ? decoder.status() : Status::Error("unexpected EOF");
  }
  SocketMessage msg;
  if (st.ok()) {
    if (decoder.document().isNull()) return;  // the literal null: nothing to do
    st = decoder.document().bind(msg);
  }
  if (!st.ok()) {
    countSocketDecodeError();
    debugLogMsg("JSON decode error: %s", st.message().c_str());
    return;
  }
  handleSocketMessage(std::move(msg), queues, peer);
}

void handleSocketBytes(std::string_view stream, SocketQueues queues, size_t maxBytes,
                       const ConnectionPeer& peer) {
  JsonStreamDecoder decoder(maxBytes);
  decoder.write(stream);
  if (!decoder.done() && !decoder.failed()) decoder.finish();
  handleSocketStream(decoder, Status::Ok(), queues, peer);
}

}  // namespace ombrexa
