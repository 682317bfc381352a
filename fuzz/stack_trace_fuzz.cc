// PHP stack-trace text as an error carries it: parsed into frames with and
// without argument removal, then fingerprinted; the same text as the error's
// message goes through the whole normalisation (no source excerpts: frames
// would name arbitrary files of this host).
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/records.h"
#include "errors/normalize.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrexa;
  fuzz::setUpOnce();
  const std::string text(fuzz::asText(data, size));

  for (bool removeArguments : {false, true}) {
    ErrorData d;
    d.stringTrace = text;
    parseTrace(d, /*getCode=*/false, removeArguments);
    computeFingerprint(d);
  }

  Error e;
  e.ApiKey = "key-1";
  e.Error.Message = text;
  e.Error.stringTrace = text;
  processError(e, /*errorsCodeEnabled=*/false);
  return 0;
}
