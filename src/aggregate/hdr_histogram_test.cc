/*
 * Checks HdrHistogram's bucket layout, value-to-index mapping, recording bounds and quantiles at
 * one and two significant figures, then hdrExport's run-length snapshot and its JSON form. Two
 * factories build the service (two figures) and operation (one figure) histograms over the shared
 * trackable range. snapshotJson renders a snapshot through writeHdrSnapshot, so the expected text
 * can be compared whole.
 */
#include "aggregate/hdr_histogram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json_writer.h"

namespace ombrexa {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

HdrHistogram serviceHistogram() {
  return HdrHistogram(kHistogramLowest, kHistogramHighest, kServiceSignificantFigures);
}
HdrHistogram operationHistogram() {
  return HdrHistogram(kHistogramLowest, kHistogramHighest, kOperationSignificantFigures);
}

std::string snapshotJson(const HdrSnapshot& s) {
  std::string out;
  JsonWriter w(out);
  writeHdrSnapshot(w, s);
  return out;
}

// The count length follows (buckets + 1) * subBuckets / 2: 10 * 128 = 1280 at two figures and 13 *
// 16 = 208 at one.
TEST(HdrHistogram, LayoutMatchesTheBackendsReader) {
  struct Case {
    int sf;
    int64_t subBuckets, buckets;
    size_t counts;
  };
  for (const Case& c : {Case{2, 256, 9, 1280}, Case{1, 32, 12, 208}}) {
    HdrHistogram h(1, 60000, c.sf);
    EXPECT_EQ(h.subBucketCount(), c.subBuckets) << c.sf;
    EXPECT_EQ(h.bucketCount(), c.buckets) << c.sf;
    EXPECT_EQ(h.countsLen(), c.counts) << c.sf;
  }
}

TEST(HdrHistogram, IndexFormula) {
  struct Case {
    int sf;
    int64_t value;
    size_t index;
  };
  // Past the first bucket, each bucket adds half a sub-bucket array of slots, each twice as wide
  // as the one before. At one figure 120 lies in 64..127 with step 4, giving 48 + (120 - 64) / 4 =
  // 62. 1000 lies in 512..1023 with step 32, giving 96 + 15 = 111. At two figures 1000 gives 384 +
  // (1000 - 512) / 4 = 506.
  const Case cases[] = {
      {2, 0, 0},       {2, 1, 1},       {2, 255, 255},  {2, 256, 256},    {2, 257, 256},
      {2, 511, 383},   {2, 512, 384},   {2, 1000, 506}, {2, 65535, 1279}, {1, 0, 0},
      {1, 31, 31},     {1, 32, 32},     {1, 33, 32},    {1, 120, 62},     {1, 1000, 111},
      {1, 60000, 205}, {1, 65535, 207},
  };
  for (const Case& c : cases) {
    HdrHistogram h(1, 60000, c.sf);
    EXPECT_EQ(h.countsIndex(c.value), c.index) << "sf " << c.sf << " value " << c.value;
  }
}

// Every recordable value lies in the range of its index, and ranges tile 0..65535
// without gaps or overlaps.
TEST(HdrHistogram, EveryValueFallsInTheRangeOfItsIndex) {
  // As v grows, an index may only hold or rise by one, and each rise must start exactly at v. The
  // last index must end at 65535, the top of the count array.
  for (int sf : {1, 2}) {
    HdrHistogram h(1, 60000, sf);
    size_t previous = 0;
    for (int64_t v = 0; v <= 65535; v++) {
      size_t i = h.countsIndex(v);
      ASSERT_LT(i, h.countsLen()) << v;
      ASSERT_LE(h.lowestValueAtIndex(i), v);
      ASSERT_GE(h.highestValueAtIndex(i), v);
      ASSERT_TRUE(i == previous || i == previous + 1) << v;
      if (i == previous + 1) {
        ASSERT_EQ(h.lowestValueAtIndex(i), v) << v;
      }
      previous = i;
    }
    EXPECT_EQ(previous, h.countsLen() - 1);
    EXPECT_EQ(h.highestValueAtIndex(previous), 65535);
  }
}

TEST(HdrHistogram, OutOfRangeValuesAreRefusedAndNotCounted) {
  // 65536 is one past the highest value the layout holds, though the trackable maximum is 60000.
  // Negatives and both int64 extremes must be refused as well, without changing the total.
  for (int64_t v : {int64_t{65536}, int64_t{70000}, int64_t{-1}, INT64_MAX, INT64_MIN}) {
    HdrHistogram h = operationHistogram();
    EXPECT_FALSE(h.recordValue(v).ok()) << v;
    EXPECT_EQ(h.totalCount(), 0) << v;
  }
  HdrHistogram h = serviceHistogram();
  // 65535 lies above the trackable 60000 but inside the layout, so it is still accepted.
  EXPECT_TRUE(h.recordValue(65535).ok());
  EXPECT_TRUE(h.recordValue(0).ok());
  EXPECT_EQ(h.totalCount(), 2);
}

TEST(HdrHistogram, QuantileReportsTopOfRange) {
  // A quantile reports the highest value of the index it lands in, so a lone 120 at one figure
  // reads back as 123, the top of 120..123.
  HdrHistogram op = operationHistogram();
  ASSERT_TRUE(op.recordValue(120).ok());
  EXPECT_EQ(op.valueAtQuantile(50), 123);
  EXPECT_EQ(op.valueAtQuantile(95), 123);

  HdrHistogram op2 = operationHistogram();
  ASSERT_TRUE(op2.recordValue(1000).ok());
  EXPECT_EQ(op2.valueAtQuantile(50), 1023);

  HdrHistogram svc = serviceHistogram();
  ASSERT_TRUE(svc.recordValue(1000).ok());
  EXPECT_EQ(svc.valueAtQuantile(50), 1003);  // 1000..1003 at 2 figures
}

TEST(HdrHistogram, QuantileWalksToTheTargetCount) {
  // 1..100 once each, exact at 2 figures up to 255.
  HdrHistogram h = serviceHistogram();
  for (int64_t v = 1; v <= 100; v++) ASSERT_TRUE(h.recordValue(v).ok());
  struct Case {
    double q;
    int64_t want;
  };
  // target = int(q/100 * 100 + 0.5); the value whose running count reaches it.
  for (const Case& c : {Case{50, 50}, Case{95, 95}, Case{99.4, 99}, Case{99.5, 100}, Case{100, 100},
                        Case{250, 100}, Case{0, 0}}) {
    // 99.4 gives a target of int(99.9) = 99, and 99.5 gives 100. A q of 250 overshoots the count
    // and still yields the largest value. A q of 0 gives target 0, which is met at once, so the
    // answer is 0.
    EXPECT_EQ(h.valueAtQuantile(c.q), c.want) << c.q;
  }
}

TEST(HdrHistogram, EmptyHistogramQuantileIsZero) {
  HdrHistogram h = serviceHistogram();
  EXPECT_EQ(h.valueAtQuantile(50), 0);
  EXPECT_EQ(h.valueAtQuantile(100), 0);
}

TEST(HdrExport, RunLengthForm) {
  HdrHistogram h = operationHistogram();
  // Three 2s and one 4 give counts [0, 0, 3, 0, 1] at one figure. A negative entry is a run of
  // that many zero counts and a positive one is a count; zeros after the last count are not
  // written.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(h.recordValue(2).ok());
  ASSERT_TRUE(h.recordValue(4).ok());
  HdrSnapshot s = hdrExport(h);
  EXPECT_EQ(s.LowestTrackableValue, 1);
  EXPECT_EQ(s.HighestTrackableValue, 60000);
  EXPECT_EQ(s.SignificantFigures, 1);
  ASSERT_TRUE(s.Values);
  EXPECT_THAT(*s.Values, ElementsAre(-2, 3, -1, 1));
  EXPECT_EQ(snapshotJson(s), R"({"ltv":1,"htv":60000,"sf":1,"v":[-2,3,-1,1]})");
}

TEST(HdrExport, SingleThousandMilliseconds) {
  HdrHistogram svc = serviceHistogram();
  HdrHistogram op = operationHistogram();
  ASSERT_TRUE(svc.recordValue(1000).ok());
  ASSERT_TRUE(op.recordValue(1000).ok());
  // A lone value becomes one zero run up to its index followed by a count of 1: 506 zero slots at
  // two figures and 111 at one.
  EXPECT_THAT(*hdrExport(svc).Values, ElementsAre(-506, 1));
  EXPECT_THAT(*hdrExport(op).Values, ElementsAre(-111, 1));
}

TEST(HdrExport, FirstIndexAndNeighbours) {
  HdrHistogram h = operationHistogram();
  ASSERT_TRUE(h.recordValue(0).ok());
  ASSERT_TRUE(h.recordValue(1).ok());
  ASSERT_TRUE(h.recordValue(1).ok());
  ASSERT_TRUE(h.recordValue(65535).ok());
  // Values 0 and 1 sit at indices 0 and 1, so the array opens with counts and no run. 65535 sits
  // at the last index, 207, after 205 zeros at indices 2..206.
  EXPECT_THAT(*hdrExport(h).Values,
              ElementsAreArray({int64_t{1}, int64_t{2}, int64_t{-205}, int64_t{1}}));
}

TEST(HdrExport, EmptyHistogramOmitsValues) {
  // With no counts, Values is present but empty, and the writer leaves out "v" as well as the
  // unset optional members.
  HdrSnapshot s = hdrExport(serviceHistogram());
  ASSERT_TRUE(s.Values);
  EXPECT_TRUE(s.Values->empty());
  EXPECT_FALSE(s.Counts);
  EXPECT_FALSE(s.Buckets);
  EXPECT_EQ(s.Skipped, 0);
  EXPECT_EQ(snapshotJson(s), R"({"ltv":1,"htv":60000,"sf":2})");
}

TEST(HdrExport, FilledOptionalMembersAreWritten) {
  HdrSnapshot s;
  s.LowestTrackableValue = 1;
  s.HighestTrackableValue = 2;
  s.SignificantFigures = 3;
  s.Counts = std::vector<int64_t>{4};
  s.Skipped = 5;
  s.Buckets = std::map<int64_t, int64_t>{{10, 1}, {9, 2}};
  s.Values = std::vector<int64_t>{};
  // The expected text puts "10" before "9", so bucket keys come out in text order rather than the
  // map's numeric order.
  EXPECT_EQ(snapshotJson(s), R"({"ltv":1,"htv":2,"sf":3,"c":[4],"sk":5,"b":{"10":1,"9":2}})");
}

TEST(HdrHistogram, CopyIsDeep) {
  HdrHistogram a = operationHistogram();
  ASSERT_TRUE(a.recordValue(5).ok());
  HdrHistogram b = a;
  ASSERT_TRUE(b.recordValue(5).ok());
  EXPECT_EQ(a.totalCount(), 1);
  EXPECT_EQ(a.countAt(5), 1);
  EXPECT_EQ(b.countAt(5), 2);
  a = b;
  EXPECT_EQ(a.countAt(5), 2);
}

}  // namespace
}  // namespace ombrexa
