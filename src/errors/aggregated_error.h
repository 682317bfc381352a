// AggregatedError: one group of equal errors of one application in one report
// interval, keyed by fingerprint (or source) in AggregatedErrorMap. Plain values
// owned by the monitor loop until the report moves them to a submission thread,
// which only reads them (writes their JSON).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json_bind.h"
#include "core/record_json.h"
#include "core/records.h"

namespace ombrexa {

struct AggregatedError {
  ErrorData Error;                            // "error": details of the latest occurrence
  std::map<std::string, int64_t> Operations;  // "ops": occurrences per operation name
  int64_t Occurances = 0;                     // "num": occurrences in the interval
  std::string Service;                        // "service", omitted when empty
};

// Grouping key (fingerprint, else source) -> group. Ordered: JSON writes keys ascending.
using AggregatedErrorMap = std::map<std::string, AggregatedError>;

// JSON form, for writeJson / encodeJson: "ops" is always an object, never null.
template <>
struct JsonRecord<AggregatedError> {
  static constexpr std::string_view kName = "AggregatedError";
  static constexpr auto kFields = std::make_tuple(
      jsonField("error", &AggregatedError::Error), jsonField("ops", &AggregatedError::Operations),
      jsonField("num", &AggregatedError::Occurances),
      jsonField("service", &AggregatedError::Service, kJsonOmitEmpty));
};

// The JSON object {"error":{...},"ops":{...},"num":N[,"service":"..."]}.
std::string aggregatedErrorJson(const AggregatedError& e);

// The JSON object of a whole map, keys ascending: {"<key>":{...},...}.
std::string aggregatedErrorMapJson(const AggregatedErrorMap& m);

}  // namespace ombrexa
