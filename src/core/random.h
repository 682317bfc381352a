// The daemon-wide pseudo-random generator: seeded once at start-up, drawn from by
// the monitor loop (report timer, trace clocks) and by start-up code. Not
// thread-safe: only the monitor loop's thread uses it once the loop runs.
#pragma once

#include <cstdint>
#include <random>

namespace ombrexa {

class Random {
 public:
  explicit Random(uint64_t seed) : engine_(seed) {}
  // A whole number drawn uniformly from [0, n); 0 when n <= 0.
  int64_t intn(int64_t n) {
    if (n <= 0) return 0;
    return std::uniform_int_distribution<int64_t>(0, n - 1)(engine_);
  }
  void seed(uint64_t s) { engine_.seed(s); }

 private:
  std::mt19937_64 engine_;
};

// The generator, seeded from std::random_device on first use; tests may reseed it.
Random& daemonRandom();

}  // namespace ombrexa
