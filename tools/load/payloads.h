// Realistic client payloads for load runs: measurement datagrams as the PHP
// Client sends them over UDP, and trace messages as it writes them to the
// stream socket. Plain values, built once per sender before the clock starts;
// any thread may read a built pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrexa::load {

// The three applications every payload belongs to (32 hex digits, as the
// PHP Client's keys look).
inline constexpr size_t kNumApiKeys = 3;
extern const char* const kApiKeys[kNumApiKeys];

// A pool of distinct measurement datagrams, cycled by a sender. 3 API keys x
// 50 operations, "wt" uniform in 1..5000 ms, about 2 % errors, the last five
// operations are CLI jobs (service "cli", "ot" 2), all others "web".
// Deterministic for a given seed.
struct MeasurementPool {
  std::string data;            // all datagrams back to back
  std::vector<uint32_t> off;   // offset of datagram i in data
  std::vector<uint16_t> len;   // length of datagram i
  std::vector<uint32_t> wt;    // wall time (ms) carried by datagram i
  std::vector<uint8_t> cli;    // 1 when datagram i belongs to service "cli"

  size_t size() const { return off.size(); }
  std::string_view at(size_t i) const { return {data.data() + off[i], len[i]}; }
};

MeasurementPool buildMeasurementPool(size_t n, uint64_t seed);

// One trace message: {"type": "trace", "payload": {...}} with 30 spans (the
// root ending at 250,000 us, 10 SQL spans of about 150 bytes, 5 HTTP calls,
// 14 plain spans), about 4 KB. Only "id", "apiKey" and "tx" change between
// messages, so the spans are rendered once and the message is put together
// from a prefix and that constant tail.
class TraceMessages {
 public:
  TraceMessages();

  // Message number `id` (1, 2, ...): API key (id-1) mod 3, "tx" /shop/((id-1) mod 20).
  void render(uint64_t id, std::string& out) const;

  // Wall time (ms) the daemon derives from every message: the root span's end / 1000.
  static constexpr uint64_t kWallTimeMs = 250;
  static constexpr int kNumOperations = 20;

 private:
  std::string spans_;  // `, "spans": [...]}}`
};

}  // namespace ombrexa::load
