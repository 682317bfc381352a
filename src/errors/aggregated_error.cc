#include "errors/aggregated_error.h"

namespace ombrexa {

// A client-sent "type" can only hold finite numbers (JSON has no others), so
// encoding cannot fail here; a failed encoding would still be valid JSON text
// with null in place of the value.
std::string aggregatedErrorJson(const AggregatedError& e) {
  std::string out;
  JsonWriter w(out);
  writeJson(w, e);
  return out;
}

std::string aggregatedErrorMapJson(const AggregatedErrorMap& m) {
  std::string out;
  JsonWriter w(out);
  writeJson(w, m);
  return out;
}

}  // namespace ombrexa
