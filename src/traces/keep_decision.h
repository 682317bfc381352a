// Whether a trace is kept outright (sent on its own at once), by a per-operation
// clock: about one full trace per operation per configured interval. Called on the
// monitor loop's thread only; the caller owns the `lastProfiles` map (one per
// application) and sets an operation's entry to now when it keeps a trace outright.
#pragma once

#include <map>
#include <string>

#include "core/app_config.h"
#include "core/random.h"
#include "core/records.h"
#include "core/time.h"

namespace ombrexa {

// A new operation's clock is back-dated by a whole number of seconds drawn from
// [0, kMaxBackdateSeconds), so the first traces of a fresh daemon spread over 5 minutes.
inline constexpr int64_t kMaxBackdateSeconds = 300;
// Minutes between traces kept outright for an operation the backend sent no settings for.
inline constexpr double kDefaultKeepIntervalMinutes = 120.0;
// A trace whose correlation id starts with this is always kept (developer requests).
inline constexpr const char* kDevCorrelationPrefix = "dev-";
// A trace needs at least this many call-graph entries to be kept by interval.
inline constexpr size_t kMinCallEntriesForInterval = 2;

// Gives `operation` its first entry in `lastProfiles`: now less a random 0..299 s
// drawn from daemonRandom(). Does nothing when the operation has an entry already.
void initOperationLastProfile(const std::string& operation,
                              std::map<std::string, Time>& lastProfiles);
// The same with the current time and the generator given (tests).
void initOperationLastProfile(const std::string& operation,
                              std::map<std::string, Time>& lastProfiles, Time now, Random& random);

// True when `profile` is to be kept outright. Changes nothing; writes the debug
// line "Operation %s Delta %f Check %f - Next measurement in %s".
bool keepProfile(const Profile& profile, const std::map<std::string, Time>& lastProfiles,
                 const ApplicationConfig& config);
// The same with the current time given (tests).
bool keepProfile(const Profile& profile, const std::map<std::string, Time>& lastProfiles,
                 const ApplicationConfig& config, Time now);

// Minutes from `since` to `now` as Go's Duration.Minutes computes them: whole
// minutes plus the remainder as a fraction; negative when the clock went back.
double elapsedMinutes(Time since, Time now);

// The debug line of keepProfile, without the date prefix.
std::string keepDecisionLine(const std::string& operation, double elapsedMinutes,
                             double intervalMinutes);

}  // namespace ombrexa
