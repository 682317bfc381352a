// The bytes of one stream-socket connection: the envelope is decoded, its
// "trace", "error" or "profile" payload converted and queued; the profiles
// then go through trace preparation under two configurations (defaults, and
// full SQL/HTTP details with per-host services) and the errors through error
// normalisation and intake.
#include <cstddef>
#include <cstdint>
#include <string>

#include "aggregate/error_intake.h"
#include "aggregate/registry.h"
#include "core/app_config.h"
#include "core/bounded_queue.h"
#include "errors/normalize.h"
#include "fuzz_support.h"
#include "ingest/socket_handler.h"
#include "traces/prepare_trace.h"

using namespace ombrexa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUpOnce();
  // One connection yields at most one profile and one error.
  BoundedQueue<Profile> profiles(4);
  BoundedQueue<Error> errors(4);
  handleSocketBytes(fuzz::asText(data, size), SocketQueues{profiles, errors});

  static const ApplicationConfig kDefaults;
  static const ApplicationConfig kDetailed = fuzz::detailedConfig();
  Profile p;
  while (profiles.tryPop(p)) {
    Profile copy = p;
    prepareTrace(copy, kDefaults);
    prepareTrace(p, kDetailed);
  }
  Error e;
  while (errors.tryPop(e)) {
    // Without excerpts: stack frames would name arbitrary files of this host.
    Error copy = e;
    processError(copy, /*errorsCodeEnabled=*/false);
    ApplicationMap apps;
    Application& app = getApplication(e.ApiKey, apps);
    app.Config.ErrorsEnabled = true;
    recordError(std::move(e), apps);
  }
  return 0;
}
