/*
 * Decides whether one trace is kept outright, using a per-operation map of last-kept times.
 * initOperationLastProfile gives an operation its first entry, back-dated by a random draw.
 * keepProfile only reads that map and the application's settings, and compares elapsedMinutes
 * against the operation's interval. keepDecisionLine builds the debug text for that comparison.
 */
#include "traces/keep_decision.h"

#include <chrono>

#include "core/config.h"
#include "core/log.h"
#include "traces/go_format.h"

namespace ombrexa {

void initOperationLastProfile(const std::string& operation,
                              std::map<std::string, Time>& lastProfiles) {
  if (lastProfiles.count(operation) > 0) return;  // no draw for a known operation
  initOperationLastProfile(operation, lastProfiles, UTCNow(), daemonRandom());
}

void initOperationLastProfile(const std::string& operation,
                              std::map<std::string, Time>& lastProfiles, Time now, Random& random) {
  if (lastProfiles.count(operation) > 0) return;
  const int64_t backdate = random.intn(kMaxBackdateSeconds);
  lastProfiles.emplace(operation, now - std::chrono::seconds(backdate));
}

double elapsedMinutes(Time since, Time now) {
  constexpr int64_t kMicrosPerMinute = 60LL * 1000 * 1000;
  const int64_t diff = (now - since).count();
  // Splitting before dividing keeps the whole minutes exact. 90 s is 90,000,000 µs, giving 1 and
  // 30,000,000, so 1.5; -90 s gives -1 and -30,000,000, so -1.5.
  const int64_t whole = diff / kMicrosPerMinute;  // truncates toward zero
  const int64_t rest = diff % kMicrosPerMinute;
  return static_cast<double>(whole) +
         static_cast<double>(rest) / static_cast<double>(kMicrosPerMinute);
}

std::string keepDecisionLine(const std::string& operation, double elapsed, double interval) {
  std::string line = "Operation ";
  line += operation;  // client text: appended as data, never used as a format
  line += " Delta " + formatFloat(elapsed);
  line += " Check " + formatFloat(interval);
  line += " - Next measurement in " + formatFloat(interval - elapsed);
  return line;
}

bool keepProfile(const Profile& profile, const std::map<std::string, Time>& lastProfiles,
                 const ApplicationConfig& config) {
  return keepProfile(profile, lastProfiles, config, UTCNow());
}

bool keepProfile(const Profile& profile, const std::map<std::string, Time>& lastProfiles,
                 const ApplicationConfig& config, Time now) {
  // The rules run in order. A developer id or AlwaysKeep wins outright. Then the call count, the
  // realtime flag and a known operation must all pass before the clock is read, so only traces
  // that reach the clock produce the debug line.
  if (profile.CorrelationId.starts_with(kDevCorrelationPrefix) || profile.AlwaysKeep) return true;
  const size_t calls = profile.Data ? profile.Data->size() : 0;
  if (calls < kMinCallEntriesForInterval) return false;
  if (!config.RealtimeEnabled) return false;
  const auto last = lastProfiles.find(profile.Operation);
  if (last == lastProfiles.end()) return false;

  const double elapsed = elapsedMinutes(last->second, now);
  double interval = kDefaultKeepIntervalMinutes;
  if (config.Operations) {
    const auto op = config.Operations->find(profile.Operation);
    if (op != config.Operations->end()) interval = static_cast<double>(op->second.Interval);
  }
  if (conf.Debug) stdLog().print(keepDecisionLine(profile.Operation, elapsed, interval));
  // Reaching the interval exactly counts: with interval 30, 30 minutes keeps the trace and one
  // microsecond less does not. A zero interval keeps every trace unless the clock went back.
  return elapsed >= interval;
}

}  // namespace ombrexa
