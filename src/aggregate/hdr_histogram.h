// A high dynamic range latency histogram with unit magnitude 0, laid out like the
// published HdrHistogram so the backend can read its exported counts array, and the
// run-length export the reports carry. Not thread-safe: one histogram belongs to
// one aggregate, filled on the monitor loop and later only read by a submission.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"

namespace ombrexa {

class HdrHistogram {
 public:
  // `lowestTrackable` is reported as given; the layout always uses unit magnitude 0
  // (every value the daemon uses starts at 1). `significantFigures` is 1 to 5.
  HdrHistogram(int64_t lowestTrackable, int64_t highestTrackable, int significantFigures);

  HdrHistogram(const HdrHistogram& other);
  HdrHistogram& operator=(const HdrHistogram& other);
  HdrHistogram(HdrHistogram&&) noexcept = default;
  HdrHistogram& operator=(HdrHistogram&&) noexcept = default;

  // Adds one value. A value below 0 or past the last index of the counts array is
  // not recorded and gives an error; nothing changes then.
  Status recordValue(int64_t v) {
    if (v < 0) return outOfRange(v);
    size_t i = countsIndex(v);
    if (i >= countsLen_) return outOfRange(v);
    counts_[i]++;
    totalCount_++;
    return Status::Ok();
  }

  // Value at quantile `q` in percent (clamped to 100): the top of the range of the
  // first index whose running count reaches int(q/100 * n + 0.5); 0 when empty.
  int64_t valueAtQuantile(double q) const;

  // Index in the counts array of a value of at least 0.
  size_t countsIndex(int64_t v) const {
    uint64_t u = static_cast<uint64_t>(v);
    int bitLength = 64 - __builtin_clzll(u | subBucketMask_);
    int bucket = bitLength - subBucketCountMagnitude_;
    return static_cast<size_t>((static_cast<int64_t>(bucket) + 1) * subBucketHalfCount_ +
                               static_cast<int64_t>(u >> bucket) - subBucketHalfCount_);
  }
  // Lowest and highest value that count at index `i`.
  int64_t lowestValueAtIndex(size_t i) const;
  int64_t highestValueAtIndex(size_t i) const;

  int64_t totalCount() const { return totalCount_; }
  int64_t lowestTrackableValue() const { return lowestTrackable_; }
  int64_t highestTrackableValue() const { return highestTrackable_; }
  int significantFigures() const { return significantFigures_; }
  int64_t subBucketCount() const { return subBucketCount_; }
  int64_t bucketCount() const { return bucketCount_; }
  size_t countsLen() const { return countsLen_; }
  int64_t countAt(size_t i) const { return counts_[i]; }

 private:
  Status outOfRange(int64_t v) const;

  int64_t lowestTrackable_;
  int64_t highestTrackable_;
  int significantFigures_;
  int subBucketCountMagnitude_;  // log2(subBucketCount_)
  int64_t subBucketCount_;
  int64_t subBucketHalfCount_;
  uint64_t subBucketMask_;  // subBucketCount_ - 1
  int64_t bucketCount_;
  size_t countsLen_;
  int64_t totalCount_ = 0;
  std::unique_ptr<int64_t[]> counts_;  // countsLen_ entries, allocated once
};

// The latency histogram of a service: 1 to 60000 ms, 2 significant figures (1280 counts).
inline constexpr int64_t kHistogramLowest = 1;
inline constexpr int64_t kHistogramHighest = 60000;
inline constexpr int kServiceSignificantFigures = 2;
// The latency histogram of an operation: 1 significant figure (208 counts), small
// because a report may hold thousands of operations.
inline constexpr int kOperationSignificantFigures = 1;

// The exported form of a histogram as the backend reads it.
struct HdrSnapshot {
  int64_t LowestTrackableValue = 0;                   // "ltv"
  int64_t HighestTrackableValue = 0;                  // "htv"
  int64_t SignificantFigures = 0;                     // "sf"
  std::optional<std::vector<int64_t>> Counts;         // "c", omitted when empty; never filled
  int64_t Skipped = 0;                                // "sk", omitted when empty; never filled
  std::optional<std::map<int64_t, int64_t>> Buckets;  // "b", omitted when empty; never filled
  std::optional<std::vector<int64_t>> Values;         // "v", omitted when empty: run-length counts
};

// Parameters and counts in run-length form: a positive entry is the count at the
// current index, a negative entry -k skips k empty indexes; trailing empty indexes
// are never written. Counts 0,0,3,0,1 give [-2,3,-1,1].
HdrSnapshot hdrExport(const HdrHistogram& h);

class JsonWriter;
// The JSON object of a snapshot: {"ltv":1,"htv":60000,"sf":2[,"v":[...]]}.
void writeHdrSnapshot(JsonWriter& w, const HdrSnapshot& s);

}  // namespace ombrexa
