/*
 * Handles one stream-socket message: the envelope type picks the error, trace or profile handler,
 * which decodes the payload, cleans the operation name, gives errors the peer's FileReader and
 * pushes the records to the queues. A message comes either as a whole SocketMessage or as the
 * connection's token document, and PayloadSource hides which. convertTrace turns a trace into a
 * profile, plus an error when the root span carries an error message. Decode failures count
 * JsonErrors and JsonSocketErrors and log only a debug line.
 */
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

// Logged with logLine, outside debug mode too, when the envelope has no type.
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

// Where a message's payload is decoded from: a boost::json value (a
// SocketMessage handed in whole), or the connection's document itself (the
// cheap road: no intermediate value is built).
struct PayloadSource {
  const boost::json::value* value = nullptr;
  const JsonDocument* doc = nullptr;
  const SocketEnvelope* env = nullptr;

  // Exactly one road must be set: value wins when non-null, and otherwise doc and env are both
  // dereferenced unchecked. On the value road a null payload fails before the typed decoder runs.
  template <class T, class ByValue, class ByDoc>
  Status decode(T& out, ByValue byValue, ByDoc byDoc) const {
    if (value != nullptr) {
      Status st = requirePayload(*value);
      return st.ok() ? byValue(*value, out) : st;
    }
    return byDoc(*doc, *env, out);
  }
  Status decode(Error& out) const {
    return decode(
        out, [](const boost::json::value& v, Error& e) { return decodeErrorPayload(v, e); },
        [](const JsonDocument& d, const SocketEnvelope& en, Error& e) {
          return decodeErrorPayload(d, en, e);
        });
  }
  Status decode(Trace& out) const {
    return decode(
        out, [](const boost::json::value& v, Trace& t) { return decodeTracePayload(v, t); },
        [](const JsonDocument& d, const SocketEnvelope& en, Trace& t) {
          return decodeTracePayload(d, en, t);
        });
  }
  Status decode(Profile& out) const {
    return decode(
        out, [](const boost::json::value& v, Profile& p) { return decodeProfilePayload(v, p); },
        [](const JsonDocument& d, const SocketEnvelope& en, Profile& p) {
          return decodeProfilePayload(d, en, p);
        });
  }
  // The payload as JSON text (debug lines in development mode only).
  std::string text() const {
    if (value != nullptr) return boost::json::serialize(*value);
    // On the document road the whole document is bound again only to get a payload value. A failed
    // bind gives empty text.
    SocketMessage whole;
    if (!doc->bind(whole).ok()) return "";
    return boost::json::serialize(whole.Payload);
  }
};

// substr clamps to the string's length, so a string shorter than the prefix compares unequal.
bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

void handleError(const PayloadSource& payload, SocketQueues queues,
                 const ConnectionPeer& peer) {
  Error error;
  Status st = payload.decode(error);
  if (!st.ok()) {
    countSocketDecodeError();
    debugLogMsg("JSON decode error error: %s", st.message().c_str());
    return;
  }
  error.Operation = cleanOperationName(error.Operation);
  error.reader = fileReaderFor(peer);
  // Copied before the move, and only when debug lines are written, so the log can still name the
  // operation.
  std::string operation = conf.Debug ? error.Operation : std::string();
  queues.errors.push(std::move(error));
  debugLogMsg("Received error for operation '%s'", operation.c_str());
}

void handleTrace(const PayloadSource& payload, SocketQueues queues,
                 const ConnectionPeer& peer) {
  Trace trace;
  Status st = payload.decode(trace);
  if (!st.ok()) {
    countSocketDecodeError();
    // The payload text is serialized only in development mode, since building it costs a second
    // pass.
    if (conf.Debug) {
      if (conf.DevMode) {
        debugLogMsg("JSON decode error trace: %s %s", st.message().c_str(),
                    quoteString(payload.text()).c_str());
      } else {
        debugLogMsg("JSON decode error trace: %s", st.message().c_str());
      }
    }
    return;
  }
  // A trace can yield an error, a profile, both or neither. Only the error takes the peer's
  // reader.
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

void handleProfile(const PayloadSource& payload, SocketQueues queues) {
  Profile profile;
  Status st = payload.decode(profile);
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

  // Without spans nothing is returned, so the caller pushes nothing.
  if (!p.Spans || p.Spans->empty()) {
    debugLogMsg("Trace has no spans and is skipped.");
    return out;
  }

  const Span& root = p.Spans->front();
  static const StringMap kNoAnnotations;
  // A root span without annotations is treated as having none, so the lookups below need no check.
  const StringMap& annotations = root.Annotations ? *root.Annotations : kNoAnnotations;

  // The five err_ keys fill the error's own fields. Every other annotation, including mem and
  // user, is copied into the error's annotations, and the profile is marked as an error.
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
    // Example: type "Error" with the message "Allowed memory size of 134217728 bytes exhausted"
    // returns only the error, and the profile is dropped.
    bool memoryExhausted = type != nullptr && (*type == "EngineException" || *type == "Error") &&
                           hasPrefix(data.Message, "Allowed memory size of");
    out.error = std::move(error);
    // The request died of memory exhaustion: its trace is not worth keeping.
    if (memoryExhausted) return out;
  }

  // A trace without a call graph gets a one-entry graph for main() built from the root span's
  // first stop value.
  if ((!p.Data || p.Data->empty()) && root.Stops && !root.Stops->empty()) {
    p.Data = CallGraph{{"main()", CallInfo{1, root.Stops->front(), 0}}};
  }
  if (auto it = annotations.find("mem"); it != annotations.end()) {
    // A mem value that does not parse as a decimal integer gives Memory 0.
    p.Memory = parseDecimalInteger(it->second).value_or(0);
  }
  if (auto it = annotations.find("xhpv"); it != annotations.end()) {
    (*p.Variables)["xhpv"] = it->second;
  }
  if (auto it = annotations.find("php"); it != annotations.end()) {
    (*p.Variables)["php"] = it->second;
  }
  // "om.ref" wins over "user"; a user value gets the "user-" prefix. Either counts one
  // UserProfiles.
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

namespace {

// Error and trace handlers get the peer for file readers; profiles carry none. An unknown type is
// only a debug line and counts no decode error.
void dispatch(const std::string& type, const PayloadSource& payload, SocketQueues queues,
              const ConnectionPeer& peer) {
  if (type.empty()) {
    logLine(kIncompatibleClientWarning);
  } else if (type == "error") {
    handleError(payload, queues, peer);
  } else if (type == "trace") {
    handleTrace(payload, queues, peer);
  } else if (type == "profile") {
    handleProfile(payload, queues);
  } else {
    debugLogMsg("Unknown type '%s'", type.c_str());
  }
}

}  // namespace

void handleSocketMessage(SocketMessage&& msg, SocketQueues queues, const ConnectionPeer& peer) {
  PayloadSource payload;
  payload.value = &msg.Payload;
  dispatch(msg.Type, payload, queues, peer);
}

void handleSocketStream(const JsonStreamDecoder& decoder, const Status& readStatus,
                        SocketQueues queues, const ConnectionPeer& peer) {
  Status st = readStatus;
  // A clean read whose decoder did not complete reports the decoder's own failure, or "unexpected
  // EOF" when it simply ran out of input.
  if (st.ok() && !decoder.done()) {
    st = decoder.failed() ? decoder.status() : Status::Error("unexpected EOF");
  }
  // The envelope is bound from the connection's document and the payload
  // decoded from the same tokens, without an intermediate JSON value.
  SocketEnvelope envelope;
  if (st.ok()) {
    // The literal null is dropped without counting an error or logging.
    if (decoder.document().isNull()) return;  // the literal null: nothing to do
    st = bindSocketEnvelope(decoder.document(), envelope);
  }
  if (!st.ok()) {
    countSocketDecodeError();
    debugLogMsg("JSON decode error: %s", st.message().c_str());
    return;
  }
  PayloadSource payload;
  payload.doc = &decoder.document();
  payload.env = &envelope;
  dispatch(envelope.Type, payload, queues, peer);
}

void handleSocketBytes(std::string_view stream, SocketQueues queues, size_t maxBytes,
                       const ConnectionPeer& peer) {
  JsonStreamDecoder decoder(maxBytes);
  decoder.write(stream);
  // Input that is neither complete nor failed is finished so that a cut message surfaces as the
  // decoder's failure. Input beyond maxBytes is left to the decoder.
  if (!decoder.done() && !decoder.failed()) decoder.finish();
  handleSocketStream(decoder, Status::Ok(), queues, peer);
}

}  // namespace ombrexa
