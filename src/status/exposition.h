// Writing the Prometheus text exposition format (version 0.0.4): one family
// at a time, its "# HELP" and "# TYPE" lines, then its samples. A plain
// builder owned by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ombrexa {

inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { kCounter, kGauge };

class ExpositionWriter {
 public:
  // Starts a family. `name` must match [a-zA-Z_:][a-zA-Z0-9_:]*; counters
  // end in "_total". Help text is escaped as the format wants.
  void family(std::string_view name, MetricType type, std::string_view help);

  // One sample of the current family; `labelName` empty for none. Label
  // values are escaped.
  void sample(std::string_view name, uint64_t value, std::string_view labelName = {},
              std::string_view labelValue = {});
  void sample(std::string_view name, int64_t value, std::string_view labelName = {},
              std::string_view labelValue = {});
  void sample(std::string_view name, double value, std::string_view labelName = {},
              std::string_view labelValue = {});

  const std::string& text() const { return out_; }

 private:
  void sampleText(std::string_view name, std::string_view value, std::string_view labelName,
                  std::string_view labelValue);
  std::string out_;
};

}  // namespace ombrexa
