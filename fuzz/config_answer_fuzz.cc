// The backend's answer to a report: decoded as a configuration answer and,
// when it decodes, applied to a registry that already holds an application.
#include <cstddef>
#include <cstdint>

#include "aggregate/registry.h"
#include "backend/config_response.h"
#include "backend/remote_config.h"
#include "backend/submission.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrexa;
  fuzz::setUpOnce();
  ConfigQueue queue(2);
  fetchConfig(fuzz::asText(data, size), &queue);
  ConfigAnswer answer;
  while (queue.tryPop(answer)) {
    if (!answer) continue;
    ApplicationMap apps;
    getApplication("key-1", apps);
    updateConfig(*answer, apps);
    // A second answer over the applied one, as the next report would bring.
    updateConfig(*answer, apps);
  }
  return 0;
}
