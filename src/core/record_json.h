// JSON forms of the core records (records.h) and of the per-application
// configuration (app_config.h): one description per record, used by the
// generic reader and writer of json_bind.h. Members are listed in the order
// they are written. All functions are safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "core/app_config.h"
#include "core/json_bind.h"
#include "core/records.h"

namespace ombrexa {

template <>
struct JsonRecord<Measurement> {
  static constexpr std::string_view kName = "Measurement";
  static constexpr auto kFields = std::make_tuple(
      jsonField("apiKey", &Measurement::ApiKey), jsonField("op", &Measurement::Operation),
      jsonField("ot", &Measurement::OperationType), jsonField("wt", &Measurement::WallTime),
      jsonField("mem", &Measurement::Memory), jsonField("err", &Measurement::Error),
      jsonField("service", &Measurement::Service));
};

template <>
struct JsonRecord<SocketMessage> {
  static constexpr std::string_view kName = "SocketMessage";
  static constexpr auto kFields = std::make_tuple(jsonField("type", &SocketMessage::Type),
                                                  jsonField("payload", &SocketMessage::Payload));
};

// A SocketMessage whose payload stays in the connection's document (see
// bindSocketEnvelope below).
struct SocketEnvelope {
  std::string Type;
  // Absent for a missing "payload" member and for null.
  JsonValuePosition Payload;
};

template <>
struct JsonRecord<SocketEnvelope> {
  static constexpr std::string_view kName = "SocketMessage";  // for error texts
  static constexpr auto kFields = std::make_tuple(jsonField("type", &SocketEnvelope::Type),
                                                  jsonField("payload", &SocketEnvelope::Payload));
};

template <>
struct JsonRecord<Stack> {
  static constexpr std::string_view kName = "Stack";
  static constexpr auto kFields =
      std::make_tuple(jsonField("function", &Stack::Function), jsonField("class", &Stack::Class));
};

template <>
struct JsonRecord<CallInfo> {
  static constexpr std::string_view kName = "CallInfo";
  static constexpr auto kFields =
      std::make_tuple(jsonField("ct", &CallInfo::Ct), jsonField("wt", &CallInfo::Wt),
                      jsonField("mu", &CallInfo::Mem));
};

template <>
struct JsonRecord<Span> {
  static constexpr std::string_view kName = "Span";
  static constexpr auto kFields =
      std::make_tuple(jsonField("n", &Span::Name), jsonField("b", &Span::Starts),
                      jsonField("e", &Span::Stops), jsonField("a", &Span::Annotations),
                      jsonField("i", &Span::Id), jsonField("stack", &Span::Stack, kJsonOmitEmpty));
};

template <>
struct JsonRecord<Trace> {
  static constexpr std::string_view kName = "Trace";
  static constexpr auto kFields = std::make_tuple(
      jsonField("id", &Trace::Id), jsonField("apiKey", &Trace::ApiKey),
      jsonField("tx", &Trace::Transaction), jsonField("profdata", &Trace::ProfilingData),
      jsonField("spans", &Trace::Spans), jsonField("pid", &Trace::ParentTraceId, kJsonOmitEmpty),
      jsonField("sid", &Trace::ParentSpanId, kJsonOmitEmpty),
      jsonField("rid", &Trace::RootTraceId, kJsonOmitEmpty),
      jsonField("keep", &Trace::AlwaysKeep, kJsonOmitEmpty),
      jsonField("service", &Trace::Service, kJsonOmitEmpty));
};

// AlwaysKeep, Wantness and lastCollected have no JSON form.
template <>
struct JsonRecord<Profile> {
  static constexpr std::string_view kName = "Profile";
  static constexpr auto kFields = std::make_tuple(
      jsonField("uid", &Profile::UUID, kJsonOmitEmpty), jsonField("apiKey", &Profile::ApiKey),
      jsonField("op", &Profile::Operation), jsonField("data", &Profile::Data),
      jsonField("server", &Profile::Server), jsonField("env", &Profile::Environment),
      jsonField("wt", &Profile::WallTime), jsonField("mem", &Profile::Memory),
      jsonField("err", &Profile::Error), jsonField("service", &Profile::Service),
      jsonField("spans", &Profile::Spans), jsonField("vars", &Profile::Variables, kJsonOmitEmpty),
      jsonField("ot", &Profile::OperationType, kJsonOmitEmpty),
      jsonField("cid", &Profile::CorrelationId, kJsonOmitEmpty), jsonField("id", &Profile::TraceId),
      jsonField("pid", &Profile::ParentTraceId, kJsonOmitEmpty),
      jsonField("sid", &Profile::ParentSpanId, kJsonOmitEmpty),
      jsonField("rid", &Profile::RootTraceId, kJsonOmitEmpty));
};

template <>
struct JsonRecord<ErrorTraceLine> {
  static constexpr std::string_view kName = "ErrorTraceLine";
  static constexpr auto kFields = std::make_tuple(
      jsonField("function", &ErrorTraceLine::Function),
      jsonField("arguments", &ErrorTraceLine::Arguments), jsonField("file", &ErrorTraceLine::File),
      jsonField("line", &ErrorTraceLine::Line), jsonField("code", &ErrorTraceLine::Code));
};

// stringTrace has no JSON form. "type" is any JSON value, written back as
// received (a number as a double).
template <>
struct JsonRecord<ErrorData> {
  static constexpr std::string_view kName = "ErrorData";
  static constexpr auto kFields = std::make_tuple(
      jsonField("source", &ErrorData::Source), jsonField("file", &ErrorData::File),
      jsonField("line", &ErrorData::Line), jsonField("type", &ErrorData::Type),
      jsonField("trace", &ErrorData::Trace), jsonField("message", &ErrorData::Message),
      jsonField("annotations", &ErrorData::Annotations),
      jsonField("fingerprint", &ErrorData::Fingerprint, kJsonOmitEmpty));
};

// Error.Type has no JSON form.
template <>
struct JsonRecord<Error> {
  static constexpr std::string_view kName = "Error";
  static constexpr auto kFields =
      std::make_tuple(jsonField("apiKey", &Error::ApiKey), jsonField("op", &Error::Operation),
                      jsonField("error", &Error::Error), jsonField("service", &Error::Service));
};

// "lc" is RFC 3339 text.
template <>
struct JsonRecord<OperationConfig> {
  static constexpr std::string_view kName = "OperationConfig";
  static constexpr auto kFields = std::make_tuple(
      jsonField("i", &OperationConfig::Interval),
      jsonField("t", &OperationConfig::BaseResponseTime),
      jsonField("w", &OperationConfig::WantnessFactor), jsonField("ign", &OperationConfig::Ignore),
      jsonField("lc", &OperationConfig::LastCollected), jsonField("f", &OperationConfig::Flags));
};

// isFetched and usesTransactions are never read from JSON. Inside a map (the
// configuration answer) each ApplicationConfig starts from zero values, not
// from the daemon's defaults: an absent key gives false, 0 or an absent map.
template <>
struct JsonRecord<ApplicationConfig> {
  static constexpr std::string_view kName = "ApplicationConfig";
  static constexpr auto kFields =
      std::make_tuple(jsonField("disabled", &ApplicationConfig::Disabled),
                      jsonField("errors", &ApplicationConfig::ErrorsEnabled),
                      jsonField("errorsCode", &ApplicationConfig::ErrorsCodeEnabled),
                      jsonField("realtime", &ApplicationConfig::RealtimeEnabled),
                      jsonField("tx_details", &ApplicationConfig::TransactionDetailsEnabled),
                      jsonField("num_keep_traces", &ApplicationConfig::NumKeepTraces),
                      jsonField("num_max_spans", &ApplicationConfig::NumMaxSpans),
                      jsonField("no_span_sql_http", &ApplicationConfig::NoSpanSqlHttp),
                      jsonField("ops", &ApplicationConfig::Operations),
                      jsonField("services", &ApplicationConfig::Services),
                      jsonField("ignored_exceptions", &ApplicationConfig::IgnoredExceptions),
                      jsonField("features", &ApplicationConfig::Features),
                      jsonField("traces_batch", &ApplicationConfig::TracesBatch),
                      jsonField("max_num_stacktraces", &ApplicationConfig::MaxNumStacktraces),
                      jsonField("low_volume", &ApplicationConfig::LowVolume));
};

// Whole-buffer decoders for datagrams and stream messages: `text` must be one
// JSON value with nothing but white space around it. On a binding error the
// record still holds every field that could be bound; callers drop it. A text
// that is the literal null leaves the record untouched and succeeds: check
// `info->isNull` to tell it apart.
Status decodeMeasurement(std::string_view text, Measurement& out, JsonDecodeInfo* info = nullptr);
Status decodeTrace(std::string_view text, Trace& out, JsonDecodeInfo* info = nullptr);
Status decodeSocketMessage(std::string_view text, SocketMessage& out,
                           JsonDecodeInfo* info = nullptr);

// Decoders of a SocketMessage's payload, by its type.
Status decodeTracePayload(const boost::json::value& payload, Trace& out);
Status decodeProfilePayload(const boost::json::value& payload, Profile& out);
Status decodeErrorPayload(const boost::json::value& payload, Error& out);

// The cheap road for stream messages: the envelope is bound straight from the
// connection's document and the payload decoded from that same document's
// tokens, without building the boost::json value that SocketMessage.Payload
// holds (nor walking it again). The document must outlive these calls.
//
//   SocketEnvelope env;
//   Status st = bindSocketEnvelope(decoder.document(), env);
//   if (st.ok() && env.Type == "trace") {
//     Trace trace;
//     st = decodeTracePayload(decoder.document(), env, trace);
//   }
//
// Results and error texts are those of bind(SocketMessage) followed by the
// decoders above, with one difference, in Go's favour: a value inside the
// payload that no field reads is not looked at (the raw value would turn a
// number out of double range there into an error). A missing or null payload
// gives "unexpected end of JSON input", as the socket handler reports it.
Status bindSocketEnvelope(const JsonDocument& doc, SocketEnvelope& out);
Status decodeTracePayload(const JsonDocument& doc, const SocketEnvelope& env, Trace& out);
Status decodeProfilePayload(const JsonDocument& doc, const SocketEnvelope& env, Profile& out);
Status decodeErrorPayload(const JsonDocument& doc, const SocketEnvelope& env, Error& out);

// Writers of the records the daemon sends.
void writeProfile(JsonWriter& w, const Profile& p);
void writeErrorData(JsonWriter& w, const ErrorData& e);

}  // namespace ombrexa
