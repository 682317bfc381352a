#include "traces/sampling_strategy.h"

#include <algorithm>
#include <cinttypes>

#include "core/config.h"
#include "core/diagnostics.h"
#include "core/log.h"
#include "traces/go_format.h"
#include "traces/prepare_trace.h"

namespace ombrexa {

namespace {

// NumKeepTraces comes from the backend; a negative value has no meaning for a
// list length, so it is treated as 0 (hold nothing).
size_t keepCount(const ApplicationConfig& config) {
  return config.NumKeepTraces > 0 ? static_cast<size_t>(config.NumKeepTraces) : 0;
}

// The opening every RecordSummary shares: count the offer, refuse traces that are
// too small to be worth a summary and applications without realtime data.
bool acceptsSummaries(const Profile& profile, HeldTraces& current,
                      const ApplicationConfig& config) {
  current.receivedTraces++;
  const size_t spans = profile.Spans ? profile.Spans->size() : 0;
  if (spans < kMinSummarySpans) return false;
  return config.RealtimeEnabled;
}

// A summary carries spans only: no call profile, no variables.
void emptyProfile(Profile& profile) {
  profile.Data.emplace();
  profile.Variables.emplace();
}

const OperationConfig* trackedOperation(const ApplicationConfig& config,
                                        const std::string& operation) {
  if (!config.Operations) return nullptr;
  const auto it = config.Operations->find(operation);
  return it == config.Operations->end() ? nullptr : &it->second;
}

bool bySlowness(const Profile& a, const Profile& b) { return a.WallTime > b.WallTime; }
bool byWantness(const Profile& a, const Profile& b) { return a.Wantness > b.Wantness; }
bool byLeastRecentlyTraced(const Profile& a, const Profile& b) {
  return a.lastCollected < b.lastCollected;
}

}  // namespace

std::unique_ptr<SamplingStrategy> chooseStrategy(const ApplicationConfig& config) {
  if (!config.usesTransactions) {
    debugLogMsg("Setting application strategy to KeepAll, due to not using transactions");
    return std::make_unique<KeepAll>(config.NumKeepTraces);
  }
  if (config.LowVolume) {
    debugLogMsg("Setting application strategy to KeepAll, due to low request volume");
    return std::make_unique<KeepAll>(config.NumKeepTraces);
  }
  if (config.hasFeature(kFeaturePreferLeastRecentlyTraced)) {
    debugLogMsg("Setting application strategy to PreferLeastRecentlyTraced");
    return std::make_unique<PreferLeastRecentlyTraced>();
  }
  debugLogMsg("Setting application strategy to PreferWantness");
  return std::make_unique<PreferWantness>();
}

// KeepAll

// A negative limit from the backend is treated as 0: such a strategy holds nothing
// (rather than never counting as full).
KeepAll::KeepAll(int64_t limit) : limit_(limit > 0 ? limit : 0) {}

void KeepAll::PreSubmission(HeldTraces& current, const ApplicationConfig&) {
  current.traces = traces_;  // copies: the strategy hands the same traces to later reports
}

bool KeepAll::RecordSummary(Profile& profile, HeldTraces& current,
                            const ApplicationConfig& config) {
  if (!acceptsSummaries(profile, current, config)) return false;
  if (limit_ == 0 || static_cast<int64_t>(traces_.size()) >= limit_) return false;
  emptyProfile(profile);
  debugLogMsg("[KeepAll]: Summarize Trace for %s, currently %zu/%" PRId64 " traces",
              profile.Operation.c_str(), traces_.size(), limit_);
  prepareTrace(profile, config);
  traces_.push_back(profile);
  return true;
}

// PreferWantness

double PreferWantness::slownessBonus(int64_t wallTimeMs) {
  if (wallTimeMs >= 5000) return 3;
  if (wallTimeMs >= 1000) return 2;
  if (wallTimeMs >= 500) return 1;
  return 0;
}

void PreferWantness::PreSubmission(HeldTraces& current, const ApplicationConfig&) {
  current.traces = traces_;  // the report's own copy; ours stays sorted and in use
}

bool PreferWantness::RecordSummary(Profile& profile, HeldTraces& current,
                                   const ApplicationConfig& config) {
  if (!acceptsSummaries(profile, current, config)) return false;
  const size_t keep = keepCount(config);
  if (keep == 0) return false;
  const OperationConfig* op = trackedOperation(config, profile.Operation);
  if (op == nullptr) return false;

  profile.Wantness = op->WantnessFactor + slownessBonus(profile.WallTime);
  emptyProfile(profile);
  if (conf.Debug) {
    logf(
        "[PreferWantness]: Summarize Trace for %s with wantness %s, current %zu/%zu traces, "
        "least wanted: %s",
        profile.Operation.c_str(), formatFloat(profile.Wantness, 5, 2).c_str(), traces_.size(),
        keep, formatFloat(leastWantedTrace_, 5, 2).c_str());
  }
  // While the list is not full every tracked trace is taken, whatever its wantness.
  if (profile.Wantness <= leastWantedTrace_ && traces_.size() >= keep) return false;

  prepareTrace(profile, config);
  // Inserting at its sorted place equals appending and sorting by descending wantness.
  const auto at = std::upper_bound(traces_.begin(), traces_.end(), profile, byWantness);
  traces_.insert(at, profile);
  if (conf.Debug) {
    for (size_t i = 0; i < traces_.size(); i++) {
      logf("Sorted Summarize Trace %zu for %s with wantness: %s", i, traces_[i].Operation.c_str(),
           formatFloat(traces_[i].Wantness, 5, 2).c_str());
    }
  }
  if (traces_.size() > keep) traces_.resize(keep);
  leastWantedTrace_ = traces_.back().Wantness;
  return true;
}

// PreferLeastRecentlyTraced

void PreferLeastRecentlyTraced::PreSubmission(HeldTraces& current,
                                              const ApplicationConfig& config) {
  std::vector<Profile> all;
  for (const auto& [operation, held] : traces_) all.insert(all.end(), held.begin(), held.end());
  // Stable, so equal collection times keep operation and slot order (any order would do).
  std::stable_sort(all.begin(), all.end(), byLeastRecentlyTraced);

  const size_t wanted = keepCount(config);
  const size_t keep = std::min(wanted, all.size());
  all.resize(keep);
  if (keep < wanted && !extraTraces_.empty()) {
    std::stable_sort(extraTraces_.begin(), extraTraces_.end(), bySlowness);
    const size_t extra = std::min(wanted - keep, extraTraces_.size());
    all.insert(all.end(), extraTraces_.begin(),
               extraTraces_.begin() + static_cast<ptrdiff_t>(extra));
  }
  current.traces = std::move(all);
}

bool PreferLeastRecentlyTraced::RecordSummary(Profile& profile, HeldTraces& current,
                                              const ApplicationConfig& config) {
  if (!acceptsSummaries(profile, current, config)) return false;
  if (keepCount(config) == 0) return false;
  if (traces_.size() >= kMaxTrackedOperations) {
    debugInfo.StrategyLimitOverflows.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  emptyProfile(profile);

  const OperationConfig* op = trackedOperation(config, profile.Operation);
  if (op == nullptr) {
    debugLogMsg(
        "[PreferLeastRecentlyTraced]: Summarize extra trace for non-tracked operation %s, "
        "currently %zu operations with traces, %zu extra traces",
        profile.Operation.c_str(), traces_.size(), extraTraces_.size());
    prepareTrace(profile, config);
    extraTraces_.push_back(profile);
    if (extraTraces_.size() > kMaxExtraTraces) {
      std::stable_sort(extraTraces_.begin(), extraTraces_.end(), bySlowness);
      extraTraces_.resize(kMaxExtraTraces);  // the fastest falls out, maybe the new one
    }
    return true;
  }

  std::vector<Profile>& held = traces_[profile.Operation];  // counts toward the limit from now on
  profile.lastCollected = op->LastCollected;
  if (conf.Debug) {
    logf(
        "[PreferLeastRecentlyTraced]: Summarize Trace for %s last collected at %s, current %zu "
        "operations with traces, %zu in current operation",
        profile.Operation.c_str(), timeText(profile.lastCollected).c_str(), traces_.size(),
        held.size());
  }
  prepareTrace(profile, config);
  if (held.size() < kTracesPerOperation) {
    held.push_back(profile);
    return true;
  }
  if (held.size() > kTracesPerOperation) return false;
  // First slot drifts toward the operation's slowest trace, the second toward its fastest.
  if (held[0].WallTime < profile.WallTime) {
    held[0] = profile;
    return true;
  }
  if (held[1].WallTime > profile.WallTime) {
    held[1] = profile;
    return true;
  }
  return false;
}

}  // namespace ombrexa
