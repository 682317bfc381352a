// Sampling strategies: which traces that were not kept outright an application
// holds as summaries (spans only) for its next report. One strategy per
// application, owned by the application in the registry; monitor loop thread only.
// Held traces are the strategy's own copies; PreSubmission hands the report copies
// of them, so the report never shares a list or a Profile with the strategy.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/app_config.h"
#include "core/records.h"
#include "traces/held_traces.h"

namespace ombrexa {

// Least number of spans a trace needs to be worth holding as a summary.
inline constexpr size_t kMinSummarySpans = 2;
// PreferLeastRecentlyTraced: most operations with held traces (bounds memory per sampling period).
inline constexpr size_t kMaxTrackedOperations = 60;
// PreferLeastRecentlyTraced: traces held per tracked operation (its slowest and its fastest).
inline constexpr size_t kTracesPerOperation = 2;
// PreferLeastRecentlyTraced: most held traces of operations the backend does not track.
inline constexpr size_t kMaxExtraTraces = 10;
// Feature key that selects PreferLeastRecentlyTraced (its value is not looked at).
inline constexpr const char* kFeaturePreferLeastRecentlyTraced = "prefer_least_recently_traced";

class SamplingStrategy {
 public:
  virtual ~SamplingStrategy() = default;

  // Just before the report is built: `current.traces` becomes a list of its own
  // with copies of the traces to submit. The strategy keeps what it holds.
  virtual void PreSubmission(HeldTraces& current, const ApplicationConfig& config) = 0;

  // Offers one trace not kept outright; counts it in `current.receivedTraces`.
  // True: the strategy holds a copy of it (prepared, without call profile and
  // variables). `profile` itself may be emptied and prepared as well, held or not,
  // so the caller's log line shows what the strategy saw.
  virtual bool RecordSummary(Profile& profile, HeldTraces& current,
                             const ApplicationConfig& config) = 0;

  // "KeepAll", "PreferWantness" or "PreferLeastRecentlyTraced".
  virtual const char* name() const = 0;
};

// A fresh strategy for an application with `config` (its usesTransactions,
// LowVolume, Features and NumKeepTraces), with its debug line. The previous
// strategy and everything it held is simply dropped by the caller.
std::unique_ptr<SamplingStrategy> chooseStrategy(const ApplicationConfig& config);

// The first `limit` traces, in arrival order. `limit` is fixed at creation.
class KeepAll : public SamplingStrategy {
 public:
  explicit KeepAll(int64_t limit);
  void PreSubmission(HeldTraces& current, const ApplicationConfig& config) override;
  bool RecordSummary(Profile& profile, HeldTraces& current,
                     const ApplicationConfig& config) override;
  const char* name() const override { return "KeepAll"; }

 private:
  std::vector<Profile> traces_;
  int64_t limit_;
};

// The NumKeepTraces traces of tracked operations with the highest wantness
// (the operation's WantnessFactor plus a bonus for slow requests).
class PreferWantness : public SamplingStrategy {
 public:
  void PreSubmission(HeldTraces& current, const ApplicationConfig& config) override;
  bool RecordSummary(Profile& profile, HeldTraces& current,
                     const ApplicationConfig& config) override;
  const char* name() const override { return "PreferWantness"; }

  // Bonus by request wall time (ms): 3 from 5000, 2 from 1000, 1 from 500, else 0.
  static double slownessBonus(int64_t wallTimeMs);

 private:
  std::vector<Profile> traces_;  // sorted by descending Wantness
  double leastWantedTrace_ = 0;
};

// Up to two traces per tracked operation (drifting to its slowest and fastest),
// submitted least recently collected first, topped up with the slowest traces of
// untracked operations.
class PreferLeastRecentlyTraced : public SamplingStrategy {
 public:
  void PreSubmission(HeldTraces& current, const ApplicationConfig& config) override;
  bool RecordSummary(Profile& profile, HeldTraces& current,
                     const ApplicationConfig& config) override;
  const char* name() const override { return "PreferLeastRecentlyTraced"; }

 private:
  std::map<std::string, std::vector<Profile>> traces_;  // by operation, slot order
  std::vector<Profile> extraTraces_;
};

}  // namespace ombrexa
