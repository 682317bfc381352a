// Daemon-wide state shared by the submissions and the monitor loop: the single
// trace rate limit, the count of single traces in the current period, and whether
// the first aggregation submission has started. Every access is atomic; safe from
// any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace ombrexa {

// Most single traces per counting period until a configuration answer replaces
// it. Written by the monitor loop, read by single-trace submissions.
inline constexpr int64_t kDefaultRequestsRateLimit = 60;
inline std::atomic<int64_t> requestsRateLimit{kDefaultRequestsRateLimit};

// Single traces sent in the current counting period; reset to 0 at the start of
// every aggregation submission, copied into each report's "req".
inline std::atomic<uint32_t> requestsThisMinute{0};

// 0 until the first aggregation submission starts, then 1 for good.
inline std::atomic<uint32_t> talkedHomeYet{0};

}  // namespace ombrexa
