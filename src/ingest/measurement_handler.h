// The UDP measurement protocol: one JSON document per datagram, measurement-
// shaped or trace-shaped, turned into a Measurement for the monitor loop.
// Called on the UDP listener's thread, one datagram at a time; the functions
// keep no state of their own (counters are the daemon-wide atomic debugInfo),
// so any thread may call them. The payload is only read, never kept.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace ombrexa {

// Decodes one datagram into a Measurement with a checked and cleaned
// operation name. A measurement whose "wt" and "mem" are both 0 is read again
// as a trace (API key, transaction, wall time and "mem" of the first span).
// nullopt when the datagram is dropped: undecodable (JsonErrors and
// JsonUdpErrors counted, debug line "JSON decode error measurement: ..." or
// "JSON decode error trace: ..."), the literal null (nothing counted or
// logged), or an operation name holding `"` or `{` (debug line only).
std::optional<Measurement> decodeMeasurementDatagram(std::string_view payload);

// The same into `out`, which may be a used measurement: every field is reset
// first, keeping the strings' memory, so a datagram decodes exactly as into a
// new one. Returns false when the datagram is dropped (`out` then holds no
// meaningful value).
bool decodeMeasurementDatagram(std::string_view payload, Measurement& out);

// The per-datagram task: decodeMeasurementDatagram under the crash guard of
// the site "measurementHandler"; a measurement it yields is appended to
// `batch`, which the caller hands to the measurement queue.
void measurementHandler(std::string_view payload, std::vector<Measurement>& batch);

// The same, decoding into the last of `spares` (used measurements) when there
// is one, so that no memory is allocated; a dropped datagram leaves the
// measurement in `spares`.
void measurementHandler(std::string_view payload, std::vector<Measurement>& batch,
                        std::vector<Measurement>& spares);

}  // namespace ombrexa
