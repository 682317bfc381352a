// One UDP datagram as the PHP Client (or anyone on the host) may send it:
// decoded into a measurement, which is then aggregated as the monitor loop
// would.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "aggregate/aggregated_measurements.h"
#include "aggregate/registry.h"
#include "fuzz_support.h"
#include "ingest/measurement_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrexa;
  fuzz::setUpOnce();
  std::vector<Measurement> batch;
  measurementHandler(fuzz::asText(data, size), batch);
  ApplicationMap apps;
  for (const Measurement& m : batch) recordMeasurement(m, apps);
  return 0;
}
