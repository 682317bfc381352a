// The "url" annotation of outgoing HTTP spans: three spans carrying the
// input (two of them identical, so that folding runs) are prepared under the
// default settings and under full details with per-host services.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/app_config.h"
#include "core/records.h"
#include "fuzz_support.h"
#include "traces/prepare_trace.h"

namespace {

using namespace ombrexa;

Span span(std::string name, int64_t begin, StringMap annotations) {
  Span s;
  s.Name = std::move(name);
  s.Starts = std::vector<int64_t>{begin};
  s.Stops = std::vector<int64_t>{begin + 5};
  s.Annotations = std::move(annotations);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUpOnce();
  const std::string url(fuzz::asText(data, size));
  (void)isInternalHost(url);

  Profile p;
  p.WallTime = 1;
  p.Spans.emplace();
  p.Spans->push_back(span("php", 0, {}));
  p.Spans->push_back(span(std::string(kHttpSpanName), 10, {{"url", url}, {"method", "GET"}}));
  p.Spans->push_back(span(std::string(kHttpSpanName), 20, {{"url", url}, {"method", "GET"}}));
  p.Spans->push_back(span(std::string(kHttpSpanName), 30, {{"url", url}}));

  static const ApplicationConfig kDefaults;
  static const ApplicationConfig kDetailed = fuzz::detailedConfig();
  Profile copy = p;
  prepareTrace(copy, kDefaults);
  prepareTrace(p, kDetailed);
  return 0;
}
