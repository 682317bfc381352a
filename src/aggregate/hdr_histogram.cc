/*
 * Derives a histogram's counts layout from its significant figures and highest value, and maps
 * values to indexes and back with shifts. It answers quantiles by one scan of the counts and
 * exports them as run-length values, which writeHdrSnapshot turns into JSON. Copies allocate their
 * own counts array.
 */
#include "aggregate/hdr_histogram.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/json_writer.h"
#include "core/log.h"

namespace ombrexa {

namespace {

// Bits needed for 2 * 10^sf distinct values: every value up to that is exact.
int subBucketMagnitude(int significantFigures) {
  // For 2 figures: 2 * 100 = 200, log2 is about 7.64, so the magnitude is 8 (256 sub-buckets); 1
  // figure gives 20, magnitude 5, 32 sub-buckets.
  double largestSingleUnitResolution = 2.0 * std::pow(10.0, significantFigures);
  return static_cast<int>(std::ceil(std::log2(largestSingleUnitResolution)));
}

// 1 + the doublings of the sub-bucket count needed to exceed `highest`.
int64_t bucketsNeeded(int64_t subBucketCount, int64_t highest) {
  // With 256 sub-buckets and highest 60000, 256 doubles eight times to 65536, giving 9 buckets.
  int64_t smallestUntrackable = subBucketCount;
  int64_t buckets = 1;
  while (smallestUntrackable <= highest) {
    // Stops before the shift would overflow int64, counting the bucket that would have been added.
    if (smallestUntrackable > INT64_MAX / 2) return buckets + 1;
    smallestUntrackable <<= 1;
    buckets++;
  }
  return buckets;
}

}  // namespace

HdrHistogram::HdrHistogram(int64_t lowestTrackable, int64_t highestTrackable,
                           int significantFigures)
    : lowestTrackable_(lowestTrackable),
      highestTrackable_(highestTrackable),
      significantFigures_(significantFigures) {
  subBucketCountMagnitude_ = subBucketMagnitude(significantFigures);
  subBucketCount_ = int64_t{1} << subBucketCountMagnitude_;
  subBucketHalfCount_ = subBucketCount_ / 2;
  subBucketMask_ = static_cast<uint64_t>(subBucketCount_ - 1);
  bucketCount_ = bucketsNeeded(subBucketCount_, highestTrackable);
  // The first bucket uses all its sub-buckets and each later one only its upper half: (9 + 1) *
  // 128 = 1280 counts for 2 figures, (12 + 1) * 16 = 208 for 1.
  countsLen_ = static_cast<size_t>((bucketCount_ + 1) * subBucketHalfCount_);
  counts_ = std::make_unique<int64_t[]>(countsLen_);  // value-initialised: zeros
}

HdrHistogram::HdrHistogram(const HdrHistogram& other)
    : lowestTrackable_(other.lowestTrackable_),
      highestTrackable_(other.highestTrackable_),
      significantFigures_(other.significantFigures_),
      subBucketCountMagnitude_(other.subBucketCountMagnitude_),
      subBucketCount_(other.subBucketCount_),
      subBucketHalfCount_(other.subBucketHalfCount_),
      subBucketMask_(other.subBucketMask_),
      bucketCount_(other.bucketCount_),
      countsLen_(other.countsLen_),
      totalCount_(other.totalCount_),
      counts_(std::make_unique<int64_t[]>(other.countsLen_)) {
  // A moved-from source has no array; the copy then keeps its zeroed one.
  if (other.counts_) std::memcpy(counts_.get(), other.counts_.get(), countsLen_ * sizeof(int64_t));
}

HdrHistogram& HdrHistogram::operator=(const HdrHistogram& other) {
  // Builds a full temporary copy and move-assigns it, so the old array is released only once the
  // new one exists.
  if (this != &other) *this = HdrHistogram(other);
  return *this;
}

Status HdrHistogram::outOfRange(int64_t v) const {
  return Status::Error(stringPrintf("value %lld is out of range", static_cast<long long>(v)));
}

int64_t HdrHistogram::lowestValueAtIndex(size_t i) const {
  // Inverse of countsIndex: with 256 sub-buckets, index 300 gives bucket 1 and sub-bucket 44 + 128
  // = 172, so the lowest value is 344 and the highest 345.
  int64_t bucket = static_cast<int64_t>(i >> (subBucketCountMagnitude_ - 1)) - 1;
  int64_t subBucket =
      static_cast<int64_t>(i & static_cast<size_t>(subBucketHalfCount_ - 1)) + subBucketHalfCount_;
  // Indexes below the half count lie in the first bucket, where a value equals its index.
  if (bucket < 0) {
    subBucket -= subBucketHalfCount_;
    bucket = 0;
  }
  return subBucket << bucket;
}

int64_t HdrHistogram::highestValueAtIndex(size_t i) const {
  int64_t bucket =
      std::max<int64_t>(static_cast<int64_t>(i >> (subBucketCountMagnitude_ - 1)) - 1, 0);
  return lowestValueAtIndex(i) + (int64_t{1} << bucket) - 1;
}

int64_t HdrHistogram::valueAtQuantile(double q) const {
  if (q > 100) q = 100;
  if (totalCount_ == 0) return 0;
  // q = 50 over 3 values gives a target of 2, so the top of the second value's range; q = 0 gives
  // 0 and returns at index 0.
  int64_t target = static_cast<int64_t>(q / 100 * static_cast<double>(totalCount_) + 0.5);
  int64_t running = 0;
  for (size_t i = 0; i < countsLen_; i++) {
    running += counts_[i];
    if (running >= target) return highestValueAtIndex(i);
  }
  return 0;
}

HdrSnapshot hdrExport(const HdrHistogram& h) {
  HdrSnapshot s;
  s.LowestTrackableValue = h.lowestTrackableValue();
  s.HighestTrackableValue = h.highestTrackableValue();
  s.SignificantFigures = h.significantFigures();
  s.Values.emplace();
  int64_t found = 0;
  int64_t skipped = 0;
  for (size_t i = 0; i < h.countsLen(); i++) {
    // Stopping once every count is found leaves trailing empty indexes out.
    if (found >= h.totalCount()) break;
    int64_t c = h.countAt(i);
    if (c == 0) {
      skipped--;
      continue;
    }
    if (skipped < 0) {
      s.Values->push_back(skipped);
      skipped = 0;
    }
    s.Values->push_back(c);
    found += c;
  }
  return s;
}

void writeHdrSnapshot(JsonWriter& w, const HdrSnapshot& s) {
  w.beginObject();
  w.key("ltv");
  w.int64(s.LowestTrackableValue);
  w.key("htv");
  w.int64(s.HighestTrackableValue);
  w.key("sf");
  w.int64(s.SignificantFigures);
  // hdrExport never sets Counts, Skipped or Buckets, so they appear only if filled elsewhere.
  if (s.Counts && !s.Counts->empty()) {
    w.key("c");
    w.beginArray();
    for (int64_t c : *s.Counts) w.int64(c);
    w.endArray();
  }
  if (s.Skipped != 0) {
    w.key("sk");
    w.int64(s.Skipped);
  }
  if (s.Buckets && !s.Buckets->empty()) {
    w.key("b");
    w.beginObject();
    // Go writes integer map keys as decimal text in ascending order of that text.
    std::map<std::string, int64_t> byText;
    for (const auto& [k, v] : *s.Buckets) byText[std::to_string(k)] = v;
    for (const auto& [k, v] : byText) {
      w.key(k);
      w.int64(v);
    }
    w.endObject();
  }
  if (s.Values && !s.Values->empty()) {
    w.key("v");
    w.beginArray();
    for (int64_t v : *s.Values) w.int64(v);
    w.endArray();
  }
  w.endObject();
}

}  // namespace ombrexa
