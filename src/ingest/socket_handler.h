// The stream-socket message protocol: one SocketMessage JSON envelope per
// connection, of type "trace", "error" or "profile", turned into profiles and
// errors for the monitor loop. The functions keep no state of their own and
// may run on any thread (the socket workers call them); counters are the
// daemon-wide atomic debugInfo. A record put on a queue belongs to the queue's
// consumer from then on. Pushing onto a full queue waits for room.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/bounded_queue.h"
#include "core/json_bind.h"
#include "core/records.h"
#include "core/status.h"
#include "ingest/peer_user.h"

namespace ombrexa {

// Largest message accepted on one connection, in bytes. Real traces are a few
// hundred KiB at most; the cap keeps one client from making the daemon buffer
// without bound. A longer message counts as a decode error.
inline constexpr size_t kMaxSocketMessageBytes = 64 * 1024 * 1024;

// The queues a socket message can end in (owned by the daemon, not by us).
struct SocketQueues {
  BoundedQueue<Profile>& profiles;
  BoundedQueue<Error>& errors;
};

// What a "trace" payload turns into.
struct ConvertedTrace {
  // Absent when the trace has no span ("Trace has no spans and is skipped."
  // in debug mode) or when its error is a memory exhaustion.
  std::optional<Profile> profile;
  // Present when the root span carries "err_msg" (even empty).
  std::optional<Error> error;
};

// Converts a trace as the client sent it: cleaned operation name, error
// annotations moved into an Error, a "main()" call graph when none was sent
// and the root span has an end time, "mem", "xhpv", "php", and the
// correlation id from "om.ref" or "user-" + "user" (each such trace counts one
// UserProfiles).
ConvertedTrace convertTrace(Trace&& trace);

// Dispatches one decoded envelope by its type and queues what it yields.
// Payload decode failures count JsonErrors and JsonSocketErrors. An empty type
// writes the compatibility warning in every mode. Every error queued carries
// the FileReader of `peer` (world-readable files only for a TCP client).
void handleSocketMessage(SocketMessage&& msg, SocketQueues queues,
                         const ConnectionPeer& peer = ConnectionPeer{});

// Handles what one connection delivered. `readStatus` is not ok when reading
// failed (a connection error, the idle time-out, too many bytes): that counts
// as a decode error with its text. Otherwise `decoder` must be done() or
// failed() (call finish() at the end of the stream first); a failed decoder
// counts a decode error, a complete value is bound as a SocketMessage and
// handled. The literal null is dropped without counting.
void handleSocketStream(const JsonStreamDecoder& decoder, const Status& readStatus,
                        SocketQueues queues, const ConnectionPeer& peer = ConnectionPeer{});

// A whole connection's bytes at once: decodes the first JSON value (bytes
// after it are ignored) and handles it as above. For tests and fuzzing.
void handleSocketBytes(std::string_view stream, SocketQueues queues,
                       size_t maxBytes = kMaxSocketMessageBytes,
                       const ConnectionPeer& peer = ConnectionPeer{});

}  // namespace ombrexa
