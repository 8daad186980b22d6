/*
 * Checks the sketch, the single-window tracker and the multi-window tracker against results worked
 * out by hand. The sketch tests cover where a hash lands, how registers merge and what estimate
 * follows from them. The tracker tests then drive a ManualClock, record short byte sequences and
 * read metric(), which is also the call that drops expired slots, so the order of clock moves,
 * records and reads matters in them. One test reads the real system clock, and the last one passes
 * invalid constructor arguments and matches the fatal texts.
 */
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/src/error/fatal.h"
#include "common/src/hll/hll_tracker.h"
#include "common/src/hll/hyper_log_log.h"
#include "common/src/hll/multi_window_hll_tracker.h"
#include "common/src/text/duration_text.h"

namespace nimbra::common::hll {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

TEST(HyperLogLog, BucketAndRank) {
  struct Case {
    Bytes hash;
    std::uint8_t p;
    BucketRank want;
  };
  // The first four bytes equal those of the short row in the table, so both must give rank 2: once
  // a one bit is found there, the 0x5A bytes behind it no longer count.
  Bytes lead_0001(32, 0x5A);
  lead_0001[0] = 0x00, lead_0001[1] = 0x01, lead_0001[2] = 0x00, lead_0001[3] = 0x00;
  // With p = 14, 18 bits of the first word are left for the rank. For 80 01 00 00 the bucket is
  // 0x80010000 >> 18 = 8192; the remainder 0x00010000 has 15 leading zeros, 14 of them from the
  // index bits, so the rank is 15 - 14 + 1 = 2.
  const Case cases[] = {
      {Bytes(32, 0), 14, {0, 243}},  // 32 - 14 + 8 * 28 + 1
      {{0x00, 0x01, 0x00, 0x00}, 14, {0, 2}},
      {lead_0001, 14, {0, 2}},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 14, {16383, 1}},
      {{0x80, 0x01}, 14, {8192, 2}},  // read as 80 01 00 00
      {{}, 14, {0, 19}},
      {{0, 0, 0, 0}, 18, {0, 15}},
      {{0, 0, 0, 0, 0x01}, 14, {0, 26}},     // zeros counted on into byte 4
      {{0, 0, 0, 0, 0, 0x80}, 14, {0, 27}},  // first non-zero byte at 4 + 1
      {{0x0F, 0xFF, 0xFF, 0xFF}, 4, {0, 1}},
      {{0x00, 0x00, 0x00, 0x01}, 4, {0, 28}},
      {Bytes(40, 0), 4, {0, 255}},  // 317 does not fit in 8 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    EXPECT_EQ(HyperLogLog::locate(c.hash, c.p), c.want) << "p=" << int(c.p) << " size=" << c.hash.size();
  }
  EXPECT_EQ(HyperLogLog(14).mask(), (1u << 18) - 1);
  EXPECT_EQ(HyperLogLog(4).registers().size(), 16u);
}

TEST(HyperLogLog, RegistersKeepTheLargestRank) {
  HyperLogLog hll(14);
  hll.insert(Bytes{0x00, 0x01, 0x00, 0x00});  // bucket 0, rank 2
  hll.insert(Bytes{0x00, 0x03, 0x00, 0x00});  // bucket 0, rank 1
  // The second insert has the smaller rank and must leave the register alone, whatever the order
  // of arrival.
  EXPECT_EQ(hll.registers()[0], 2);
  HyperLogLog other(14);
  other.insert(Bytes(32, 0));
  hll.merge(other);
  EXPECT_EQ(hll.registers()[0], 243);
  // A size mismatch surfaces as an exception here, not as the process exit that the precondition
  // tests expect.
  EXPECT_THROW(hll.merge(HyperLogLog(12)), InternalFault);
}

// A hash that lands in `bucket` with `rank` in a sketch of p bucket bits.
Bytes hash_for(std::uint32_t bucket, unsigned rank, unsigned p) {
  // Needs rank in 1..32 - p, otherwise the shift leaves the word. For bucket 3, rank 1, p = 4 the
  // word is 0x30000000 | 0x08000000 = 0x38000000, which locate() reads back as bucket 3, rank 1.
  const std::uint32_t w = (bucket << (32 - p)) | (std::uint32_t{1} << (32 - p - rank));
  return {static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
          static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
}

TEST(HyperLogLog, EstimateFormula) {
  struct Case {
    unsigned p;
    unsigned rank;        // given to every bucket below `filled`
    std::uint32_t filled;
    double want;
  };
  const double alpha128 = 0.7213 / (1 + 1.079 / 128);
  // Each divisor is the sum of 2^-rank over the registers: 16 registers of rank 1 add up to 8, and
  // the raw value 0.673 * 256 / 8 = 21.5 stays uncorrected despite being below 2.5 * 16 because no
  // register is empty. In the last row the sum is 8 / 2 + 8 = 12 and the raw value about 14.4, so
  // the logarithm replaces it and gives about 11.1.
  const Case cases[] = {
      {4, 1, 16, 0.673 * 16 * 16 / 8},        // alpha of m = 16
      {5, 1, 32, 0.697 * 32 * 32 / 16},       // m = 32
      {6, 1, 64, 0.709 * 64 * 64 / 32},       // m = 64
      {7, 1, 128, alpha128 * 128 * 128 / 64},  // the general alpha
      {4, 10, 16, 0.673 * 16 * 16 * 1024 / 16},  // far above 2.5 m: no correction of any kind
      {4, 1, 8, 16 * std::log(16.0 / 8)},       // small-range correction with 8 empty registers
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    HyperLogLog hll(static_cast<std::uint8_t>(c.p));
    for (std::uint32_t b = 0; b < c.filled; ++b) hll.insert(hash_for(b, c.rank, c.p));
    EXPECT_DOUBLE_EQ(hll.estimate(), c.want) << "p=" << c.p << " rank=" << c.rank;
  }
}

TEST(HyperLogLog, EstimatesDistinctCount) {
  // The fixed seed makes the run repeatable, so the tolerances below cannot fail by chance from
  // one run to the next.
  std::mt19937_64 rng(7);
  for (const std::uint8_t p : {std::uint8_t{4}, std::uint8_t{5}, std::uint8_t{6}, std::uint8_t{14}}) {
    HyperLogLog hll(p);
    const int n = p == 14 ? 20000 : 40;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t v = rng();
      hll.insert(hash_bytes(std::string(reinterpret_cast<const char*>(&v), sizeof v)));
    }
    // The relative error shrinks with the square root of the register count: about 1.04 / 128 =
    // 0.8% for 16384 registers, but about 26% for 16, hence the wide bound for small p.
    const double tolerance = p == 14 ? 0.03 : 0.5;
    EXPECT_NEAR(hll.estimate(), n, n * tolerance) << "p=" << int(p);
  }
  // With every register empty the correction yields m * log(m / m), which is exactly 0.
  EXPECT_EQ(HyperLogLog(14).estimate(), 0);
}

TEST(HllTracker, EmptyAndRepeatedHash) {
  ManualClock clock;
  HllTracker tracker(60s, 15min, 14, clock);
  const HllMetric empty = tracker.metric();
  EXPECT_EQ(empty.estimate, 0);
  EXPECT_EQ(empty.total, 0u);
  EXPECT_EQ(empty.repeat_rate, 0);
  EXPECT_EQ(empty.live_slots, 0u);
  const Bytes hash = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int i = 0; i < 1000; ++i) tracker.record(hash);
  const HllMetric m = tracker.metric();
  const double m16k = 16384;
  EXPECT_DOUBLE_EQ(m.estimate, m16k * std::log(m16k / (m16k - 1)));  // small-range correction
  EXPECT_NEAR(m.estimate, 1.0, 1e-3);
  EXPECT_EQ(m.total, 1000u);
  // 1000 records with an estimate of about 1 give (1000 - 1) / 1000.
  EXPECT_NEAR(m.repeat_rate, 0.999, 1e-6);
  EXPECT_EQ(m.live_slots, 1u);
}

TEST(HllTracker, SlotsStayOnTheGridOfTheFirstSlot) {
  ManualClock clock;
  const TimePoint t0 = clock.now();
  constexpr auto kSlot = 60s;
  HllTracker tracker(kSlot, 1h, 14, clock);
  const auto record_at = [&](std::chrono::nanoseconds offset, std::uint8_t tag) {
    clock.set(t0 + offset);
    tracker.record(Bytes{tag});
  };
  record_at(0s, 1);
  record_at(10 * kSlot, 2);
  record_at(10 * kSlot + 30s, 3);  // same slot as the one before
  record_at(11 * kSlot, 4);
  record_at(12 * kSlot - 1ns, 5);  // still the 11th slot
  // The newest slot starts at 660 s and the clock reads 839 s, so 179 s / 60 s = 2 whole slots are
  // added and the start is 780 s, not the time of the record.
  record_at(13 * kSlot + 59s, 6);  // opens the slot at 13 slot lengths
  clock.set(t0 + 13 * kSlot);      // a clock that reads earlier than the newest start
  // The reading has gone back by 59 s to the newest slot's start; elapsed is zero, so the hash
  // joins that slot and its count becomes 2.
  tracker.record(Bytes{7});
  std::vector<std::pair<std::chrono::nanoseconds, std::uint64_t>> slots;
  for (const WindowSlot& s : tracker.slots()) slots.emplace_back(s.start - t0, s.count);
  EXPECT_EQ(slots, (std::vector<std::pair<std::chrono::nanoseconds, std::uint64_t>>{
                       {0s, 1}, {10 * kSlot, 2}, {11 * kSlot, 2}, {13 * kSlot, 2}}));
}

TEST(HllTracker, SlotExpiresExactlyOneWindowAfterItsStart) {
  ManualClock clock;
  const TimePoint t0 = clock.now();
  HllTracker tracker(60s, 15min, 14, clock);
  tracker.record(Bytes{1});
  // Expiry compares age >= window, so one nanosecond short of 15 minutes the slot must still
  // count.
  clock.set(t0 + 15min - 1ns);
  EXPECT_EQ(tracker.metric().live_slots, 1u);
  clock.set(t0 + 15min);
  const HllMetric m = tracker.metric();
  EXPECT_EQ(m.live_slots, 0u);
  EXPECT_EQ(m.total, 0u);
  EXPECT_EQ(m.estimate, 0);
}

TEST(HllTracker, ReadsFollowOpenedAndExpiredSlots) {
  ManualClock clock;
  const TimePoint t0 = clock.now();
  HllTracker tracker(60s, 180s, 14, clock);
  // Hashes in distinct buckets, so each distinct one adds ~1 to the estimate.
  const auto record_at = [&](std::chrono::seconds offset, std::uint8_t lead) {
    clock.set(t0 + offset);
    // The lead byte alone picks the bucket here, and the 0xFF bytes give rank 1 each time.
    tracker.record(Bytes{lead, 0xFF, 0xFF, 0xFF});
  };
  record_at(0s, 0x10);
  record_at(60s, 0x20);
  record_at(120s, 0x30);
  HllMetric m = tracker.metric();
  EXPECT_NEAR(m.estimate, 3, 0.01);
  EXPECT_EQ(m.live_slots, 3u);
  record_at(150s, 0x40);  // into the newest slot: the cached merge stays valid
  EXPECT_NEAR(tracker.metric().estimate, 4, 0.01);
  record_at(150s, 0x20);  // a repeat
  m = tracker.metric();
  // 0x20 now sits in two slots; the register-wise maximum counts it once, while the total counts
  // both records, giving (5 - 4) / 5 = 0.2.
  EXPECT_NEAR(m.estimate, 4, 0.01);
  EXPECT_EQ(m.total, 5u);
  EXPECT_NEAR(m.repeat_rate, 0.2, 0.01);
  clock.set(t0 + 180s);  // the first slot (0x10) leaves the window
  m = tracker.metric();
  // 0x20 survives through both the second and the third slot, so 0x20, 0x30 and 0x40 remain.
  EXPECT_NEAR(m.estimate, 3, 0.01);
  EXPECT_EQ(m.total, 4u);
  EXPECT_EQ(m.live_slots, 2u);
}

TEST(SystemMonotonicClock, FollowsSteadyClockAtTickResolutionAndNeverGoesBack) {
  const MonotonicClock& clock = system_monotonic_clock();
  TimePoint last = clock.now();
  for (int i = 0; i < 10000; ++i) {
    const TimePoint t = clock.now();
    ASSERT_GE(t, last);
    last = t;
  }
  // One clock underneath: a coarse read lags a precise one by at most a tick.
  const auto lag = std::chrono::steady_clock::now() - clock.now();
  // The two clock reads in the subtraction may happen in either order, so a slightly negative lag
  // is allowed for.
  EXPECT_GE(lag, -1ms);
  EXPECT_LT(lag, 100ms);
}

TEST(MultiWindowHllTracker, SlotDurations) {
  struct Case {
    std::chrono::nanoseconds window;
    std::chrono::nanoseconds slot;
  };
  // The rows sit on and around both clamps: 24 min / 24 is exactly 60 s, 25 min / 24 is 62.5 s,
  // and 7 days / 24 would be 7 h but is cut to 3600 s.
  const Case cases[] = {
      {1min, 60s}, {15min, 60s}, {24min, 60s}, {25min, 62500ms},
      {1h, 150s},  {24h, 3600s}, {7 * 24h, 3600s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    EXPECT_EQ(MultiWindowHllTracker::slot_duration_for(c.window), c.slot) << format_duration(c.window);
  }
}

TEST(MultiWindowHllTracker, RecordsIntoEveryWindowInOrder) {
  ManualClock clock;
  const std::vector<HllWindow> windows = {{"1h", 1h}, {"15m", 15min}, {"7d", 7 * 24h}};
  MultiWindowHllTracker tracker(windows, 14, clock);
  EXPECT_EQ(tracker.trackers()[0].second.slot_duration(), 150s);
  EXPECT_EQ(tracker.trackers()[1].second.window(), 15min);
  tracker.record_hashes(std::vector<std::string>{"a", "b", "a"});
  // An empty list must record nothing and open no slot; the totals below would show it.
  tracker.record_hashes(std::vector<Bytes>{});
  // After 1200 s the 1h tracker opens a new slot 8 * 150 s after its first, while the 7d tracker
  // is still inside its first 3600 s slot. Both must report the same numbers regardless.
  clock.advance(20min);  // past the 15-minute window only
  tracker.record_hashes(std::vector<Bytes>{{'c'}});
  const auto metrics = tracker.metrics();
  ASSERT_EQ(metrics.size(), 3u);
  const std::vector<std::tuple<std::string, std::uint64_t, double>> want = {
      {"1h", 4, 3}, {"15m", 1, 1}, {"7d", 4, 3}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(metrics[i].first, std::get<0>(want[i]));
    EXPECT_EQ(metrics[i].second.total, std::get<1>(want[i])) << metrics[i].first;
    EXPECT_NEAR(metrics[i].second.estimate, std::get<2>(want[i]), 0.01) << metrics[i].first;
  }
}

// These texts end up in the fatal messages of the multi-window constructor, which the death tests
// below match literally.
TEST(MultiWindowHllTracker, FormatsDurationsWithTheirUnit) {
  EXPECT_EQ(format_duration(30s), "30s");
  EXPECT_EQ(format_duration(3600s), "3600s");
  EXPECT_EQ(format_duration(59500ms), "59.5s");
  EXPECT_EQ(format_duration(250ms), "250ms");
  EXPECT_EQ(format_duration(1500us), "1.5ms");
  EXPECT_EQ(format_duration(0ns), "0ns");
}

TEST(HllPreconditionsDeathTest, FailFatally) {
  using W = std::vector<HllWindow>;
  EXPECT_DEATH(HyperLogLog(3), "HLL bucket_bits must be in 4\\.\\.=18, got 3");
  // The bucket_bits check fires while the tracker's members are being built, before the slot
  // length is looked at.
  EXPECT_DEATH(HllTracker(60s, 1h, 19), "HLL bucket_bits must be in 4\\.\\.=18, got 19");
  EXPECT_DEATH(HllTracker(0s, 1h, 14), "HLL slot_duration must be positive");
  EXPECT_DEATH(MultiWindowHllTracker(W{}, 14), "MultiWindowHllTracker needs at least one window");
  // This list breaks two rules; the length check goes over all windows before the duplicate check
  // starts, so the short one is reported.
  EXPECT_DEATH(MultiWindowHllTracker(W{{"1h", 1h}, {"short", 30s}, {"dup", 1h}}, 14),
               "window short \\(30s\\) must be at least 1 minute");
  // Whole seconds are compared, so 59.999 s counts as 59, yet the message shows the exact length.
  EXPECT_DEATH(MultiWindowHllTracker(W{{"almost", 59999ms}}, 14),
               "window almost \\(59\\.999s\\) must be at least 1 minute");
  // Labels differ but the lengths are equal in nanoseconds, and only the length decides.
  EXPECT_DEATH(MultiWindowHllTracker(W{{"a", 1h}, {"b", 60min}}, 14), "duplicate window duration: 3600s");
  EXPECT_DEATH(MultiWindowHllTracker(W{{"a", 1h}}, 19), "HLL bucket_bits must be in 4\\.\\.=18, got 19");
}

}  // namespace
}  // namespace nimbra::common::hll
