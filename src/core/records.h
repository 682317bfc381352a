// The records that flow through the daemon: measurements and traces from the PHP
// Client, profiles and errors on their way to the backend. Plain values without
// locks: each is changed by one thread at a time (its decoder, then the monitor
// loop after the queue hand-over); submission threads only read them.
//
// A std::optional map or list distinguishes "absent" (written as null) from
// "present but empty" (written as {} or []).
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"

namespace ombrexa {

using StringMap = std::map<std::string, std::string>;

// One request as reported over UDP. Read only, never written as JSON.
struct Measurement {
  std::string ApiKey;      // "apiKey"
  std::string Operation;   // "op"
  int64_t OperationType = 0;  // "ot"
  int64_t WallTime = 0;    // "wt", milliseconds
  int64_t Memory = 0;      // "mem"
  bool Error = false;      // "err"
  std::string Service;     // "service"
};

// Envelope of every stream-socket message. Payload is the undecoded JSON value.
struct SocketMessage {
  std::string Type;            // "type"
  boost::json::value Payload;  // "payload"
};

// One frame of a span's call stack.
struct Stack {
  std::string Function;  // "function"
  std::string Class;     // "class"
};

// Counters of one call edge of the profiler's call graph.
struct CallInfo {
  int64_t Ct = 0;   // "ct"
  int64_t Wt = 0;   // "wt", microseconds
  int64_t Mem = 0;  // "mu"
};

using CallGraph = std::map<std::string, CallInfo>;

// One span of a trace. Times are microseconds from the start of the request.
struct Span {
  std::string Name;                               // "n"
  std::optional<std::vector<int64_t>> Starts;     // "b"
  std::optional<std::vector<int64_t>> Stops;      // "e"
  std::optional<StringMap> Annotations;           // "a"
  uint64_t Id = 0;                                // "i"
  std::optional<std::vector<ombrexa::Stack>> Stack;  // "stack", omitted when empty
};

// The payload of a "trace" message as the client sends it. Read only.
struct Trace {
  uint64_t Id = 0;                            // "id"
  std::string ApiKey;                         // "apiKey"
  std::string Transaction;                    // "tx"
  std::optional<CallGraph> ProfilingData;     // "profdata"
  std::optional<std::vector<Span>> Spans;     // "spans"
  uint64_t ParentTraceId = 0;                 // "pid"
  uint64_t ParentSpanId = 0;                  // "sid"
  uint64_t RootTraceId = 0;                   // "rid"
  bool AlwaysKeep = false;                    // "keep"
  std::string Service;                        // "service"
};

// A trace inside the daemon and as submitted to the backend.
struct Profile {
  std::string UUID;                           // "uid", omitted when empty
  std::string ApiKey;                         // "apiKey"
  std::string Operation;                      // "op"
  std::optional<CallGraph> Data;              // "data"
  std::string Server;                         // "server"
  std::string Environment;                    // "env"
  int64_t WallTime = 0;                       // "wt", milliseconds
  int64_t Memory = 0;                         // "mem"
  bool Error = false;                         // "err"
  std::string Service;                        // "service"
  std::optional<std::vector<Span>> Spans;     // "spans"
  std::optional<StringMap> Variables;         // "vars", omitted when empty
  int64_t OperationType = 0;                  // "ot", omitted when empty
  std::string CorrelationId;                  // "cid", omitted when empty
  uint64_t TraceId = 0;                       // "id"
  uint64_t ParentTraceId = 0;                 // "pid", omitted when empty
  uint64_t ParentSpanId = 0;                  // "sid", omitted when empty
  uint64_t RootTraceId = 0;                   // "rid", omitted when empty
  // No JSON form:
  bool AlwaysKeep = false;
  double Wantness = 0;
  Time lastCollected = kZeroTime;
};

// One frame of an error's stack trace.
struct ErrorTraceLine {
  std::string Function;                              // "function"
  std::optional<std::vector<std::string>> Arguments; // "arguments"
  std::string File;                                  // "file"
  int64_t Line = 0;                                  // "line"
  std::string Code;                                  // "code"
};

// The details of an error; also the "error" member of an aggregated error.
struct ErrorData {
  std::string Source;                                // "source"
  std::string File;                                  // "file"
  int64_t Line = 0;                                  // "line"
  boost::json::value Type;                           // "type": any JSON value, kept as received
  std::optional<std::vector<ErrorTraceLine>> Trace;  // "trace"
  std::string Message;                               // "message"
  std::optional<StringMap> Annotations;              // "annotations"
  std::string Fingerprint;                           // "fingerprint", omitted when empty
  // No JSON form: stack-trace text still to be parsed; empty once parsed.
  std::string stringTrace;
};

// On whose behalf local files named by a record may be read (source
// excerpts). No JSON form. The socket handler sets it for every error it
// builds from client data: the Unix socket peer's user and groups, or
// world-readable files only for a TCP client. The default, the daemon's own
// rights, is for records the daemon makes itself.
struct FileReader {
  enum class Kind : uint8_t {
    kDaemon,     // no restriction beyond the daemon's own rights
    kWorldOnly,  // only what every local user may read
    kUser,       // what uid, gid and groups may read
  };
  Kind kind = Kind::kDaemon;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // supplementary groups, sorted
};

// An error or exception raised by a request.
struct Error {
  std::string ApiKey;     // "apiKey"
  std::string Operation;  // "op"
  ErrorData Error;        // "error"
  std::string Service;    // "service"
  // No JSON form: the exception class name when ErrorData.Type is a text.
  std::string Type;
  // No JSON form: whose rights source excerpts of this error are read with.
  FileReader reader;
};

}  // namespace ombrexa
