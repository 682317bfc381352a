// Applies the backend's configuration answers to the registry and publishes the
// daemon-wide values they carry: the single-trace rate limit, the key-hash
// algorithm and the list of API keys the backend named. updateConfig runs on the
// monitor loop's thread only (it writes the registry and conf.KeyHashAlgorithm);
// currentApiKeys/setCurrentApiKeys are safe from any thread (the crash guard
// reads the list while the loop replaces it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "aggregate/registry.h"
#include "backend/config_response.h"

namespace ombrexa {

// Report interval (seconds) when an answer gives none, or names no application.
inline constexpr int64_t kDefaultReportSeconds = 60;
// Report interval (seconds) while the backend wants no realtime data: the
// answer is "disabled" or none of its applications has "realtime" on.
inline constexpr int64_t kIdleReportSeconds = 900;
// Trace batch size of an application whose answer gives none (or 0 or less).
inline constexpr int64_t kDefaultTracesBatch = 25;

// Applies `config` to `apps` and returns the report interval in seconds:
//   "ok" false or absent                      -> "submit_interval" if > 0, else 60
//   "config" absent or empty                  -> 60 (nothing applied)
//   "disabled", or no application "realtime"  -> 900
//   otherwise                                 -> "submit_interval" if > 0, else 60
// An applied answer sets apps.LastRevision, requestsRateLimit (atomically),
// conf.KeyHashAlgorithm and the API key list, and per named application its
// settings, batch size, strategy and operations. Monitor loop thread only.
int64_t updateConfig(const ConfigResponse& config, ApplicationMap& apps);

// The API keys of the last applied answer, in no particular order; empty before
// the first. Never null; the list is never changed after publication.
std::shared_ptr<const std::vector<std::string>> currentApiKeys();
// Replaces the list (updateConfig does this; tests may too).
void setCurrentApiKeys(std::vector<std::string> keys);

}  // namespace ombrexa
