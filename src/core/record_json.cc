/*
 * Instantiates the generic JSON reader and writer of json_bind.h for each record type. Whole-text
 * decoders go through decodeJson, payload decoders bind either from a boost::json value or from a
 * position inside an already parsed document, and the writers go through writeJson.
 */
#include "core/record_json.h"

namespace ombrexa {

Status decodeMeasurement(std::string_view text, Measurement& out, JsonDecodeInfo* info) {
  return decodeJson(text, out, info);
}

Status decodeTrace(std::string_view text, Trace& out, JsonDecodeInfo* info) {
  return decodeJson(text, out, info);
}

Status decodeSocketMessage(std::string_view text, SocketMessage& out, JsonDecodeInfo* info) {
  return decodeJson(text, out, info);
}

Status decodeTracePayload(const boost::json::value& payload, Trace& out) {
  return bindJson(payload, out);
}

Status decodeProfilePayload(const boost::json::value& payload, Profile& out) {
  return bindJson(payload, out);
}

Status decodeErrorPayload(const boost::json::value& payload, Error& out) {
  return bindJson(payload, out);
}

namespace {

// Binds the payload in place from the document's tokens at its recorded position. An absent or
// null payload returns the text a JSON parser gives for empty input, so both decoding roads report
// it the same way.
template <class T>
Status bindPayload(const JsonDocument& doc, const SocketEnvelope& env, T& out) {
  if (!env.Payload.present()) return Status::Error("unexpected end of JSON input");
  return doc.bindAt(env.Payload.pos, out);
}

}  // namespace

// Binds only the type and the payload's position; the payload itself is not read here.
Status bindSocketEnvelope(const JsonDocument& doc, SocketEnvelope& out) { return doc.bind(out); }

Status decodeTracePayload(const JsonDocument& doc, const SocketEnvelope& env, Trace& out) {
  return bindPayload(doc, env, out);
}

Status decodeProfilePayload(const JsonDocument& doc, const SocketEnvelope& env, Profile& out) {
  return bindPayload(doc, env, out);
}

Status decodeErrorPayload(const JsonDocument& doc, const SocketEnvelope& env, Error& out) {
  return bindPayload(doc, env, out);
}

void writeProfile(JsonWriter& w, const Profile& p) { writeJson(w, p); }

void writeErrorData(JsonWriter& w, const ErrorData& e) { writeJson(w, e); }

}  // namespace ombrexa
