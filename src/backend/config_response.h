// The backend's configuration answer: sent for every aggregation report (and
// fetched once at start-up for the key-hash algorithm). Decoded on a submission
// thread, handed to the monitor loop through the configuration queue, applied
// there. A plain value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "core/app_config.h"
#include "core/bounded_queue.h"
#include "core/record_json.h"

namespace ombrexa {

struct ConfigResponse {
  bool Ok = false;                                                 // "ok"
  int64_t Revision = 0;                                            // "rev"
  int64_t RateLimit = 0;                                           // "rateLimit"
  std::optional<std::map<std::string, ApplicationConfig>> Config;  // "config"
  bool Disabled = false;                                           // "disabled"
  std::string KeyHashAlgorithm;                                    // "key_hash_algorithm"
  int64_t SubmitInterval = 0;                                      // "submit_interval"
};

template <>
struct JsonRecord<ConfigResponse> {
  static constexpr std::string_view kName = "ConfigResponse";
  static constexpr auto kFields = std::make_tuple(
      jsonField("ok", &ConfigResponse::Ok), jsonField("rev", &ConfigResponse::Revision),
      jsonField("rateLimit", &ConfigResponse::RateLimit),
      jsonField("config", &ConfigResponse::Config),
      jsonField("disabled", &ConfigResponse::Disabled),
      jsonField("key_hash_algorithm", &ConfigResponse::KeyHashAlgorithm),
      jsonField("submit_interval", &ConfigResponse::SubmitInterval));
};

// What the configuration queue carries: an answer, or nothing when the answer
// could not be decoded at all (the monitor loop skips it).
using ConfigAnswer = std::optional<ConfigResponse>;
using ConfigQueue = BoundedQueue<ConfigAnswer>;

}  // namespace ombrexa
