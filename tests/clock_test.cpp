// The elapsed-time clock: one base for both functions, the 32-bit difference and its clamp,
// failed reads, and racing first readings.
#include "clock/clock.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/time.h>

#include <atomic>
#include <ostream>
#include <thread>
#include <vector>

#include "Qen_utils.h"
#include "support/table.h"

namespace {

// Readings passed to the *At functions are built from this fixed second, so the expected values
// don't depend on when the tests run.
constexpr int64_t kBase = 1766400000;  // a wall-clock second of 2025

timeval At(int64_t sec, int64_t usec) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(sec);
  tv.tv_usec = static_cast<suseconds_t>(usec);
  return tv;
}

class Clock : public ::testing::Test {
 protected:
  // The base outlives a single call, so it is cleared on both sides of a test: the first reading
  // inside a test must be the one that sets it, and nothing may carry over to the next.
  void SetUp() override { qen::ResetClockBaseForTesting(); }
  void TearDown() override { qen::ResetClockBaseForTesting(); }
};

TEST_F(Clock, FirstReadingOfEitherFunctionIsSecondZero) {
  const timeval first = At(kBase, 456789);
  // Starting from 99 shows that the zero seconds below were written by the call.
  Qen_UtilsTimeVal tv = {99, 99};
  ASSERT_EQ(1, qen::MillisecondsAt(&first, &tv));
  EXPECT_EQ(0u, tv.sec);
  // Milliseconds are cut, not rounded: 456789 microseconds give 456.
  EXPECT_EQ(456u, tv.msec);
  EXPECT_EQ(kBase, qen::ClockBaseForTesting());

  qen::ResetClockBaseForTesting();
  uint64_t us = 99;
  ASSERT_EQ(1, qen::MicrosecondsAt(&first, &us));
  EXPECT_EQ(456789u, us);
  EXPECT_EQ(kBase, qen::ClockBaseForTesting());
}

TEST_F(Clock, WallClockFunctionsStartAtZeroFromOneBase) {
  // The readings before and after bracket the first call, so the base must lie between their
  // seconds whatever the time is.
  timeval before;
  ASSERT_EQ(0, gettimeofday(&before, nullptr));
  Qen_UtilsTimeVal tv = {99, 99};
  ASSERT_EQ(1, Qen_UtilsGetMilliseconds(&tv));
  const int64_t base = qen::ClockBaseForTesting();
  EXPECT_EQ(0u, tv.sec);
  EXPECT_LT(tv.msec, 1000u);
  uint64_t us = 0;
  ASSERT_EQ(1, Qen_UtilsGetMicroSeconds(&us));
  timeval after;
  ASSERT_EQ(0, gettimeofday(&after, nullptr));
  EXPECT_LE(before.tv_sec, base);
  EXPECT_LE(base, after.tv_sec);
  EXPECT_EQ(base, qen::ClockBaseForTesting());
  // The extra second covers the fraction: if the base and the last reading share a second, the
  // bound is 1000000 microseconds.
  EXPECT_LT(us, static_cast<uint64_t>(after.tv_sec - base + 1) * 1000000u);

  // And the other way round.
  qen::ResetClockBaseForTesting();
  ASSERT_EQ(1, Qen_UtilsGetMicroSeconds(&us));
  EXPECT_LT(us, 1000000u);
  const int64_t base2 = qen::ClockBaseForTesting();
  ASSERT_EQ(1, Qen_UtilsGetMilliseconds(&tv));
  EXPECT_EQ(base2, qen::ClockBaseForTesting());
  ASSERT_EQ(0, gettimeofday(&after, nullptr));
  EXPECT_LE(tv.sec, static_cast<uint32_t>(after.tv_sec - base2));
}

// The base holds whole seconds only, and the fraction comes from the current reading alone. From
// .999999 to 5000 seconds later at .250000 the result is therefore 5000.25 s, not the true
// 4999.250001 s.
TEST_F(Clock, BothFunctionsMeasureFromTheFirstCallersBase) {
  const timeval first = At(kBase, 999999);
  const timeval later = At(kBase + 5000, 250000);
  Qen_UtilsTimeVal tv;
  uint64_t us = 0;
  ASSERT_EQ(1, qen::MillisecondsAt(&first, &tv));
  ASSERT_EQ(1, qen::MicrosecondsAt(&later, &us));
  EXPECT_EQ(5000250000u, us);

  qen::ResetClockBaseForTesting();
  ASSERT_EQ(1, qen::MicrosecondsAt(&first, &us));
  ASSERT_EQ(1, qen::MillisecondsAt(&later, &tv));
  EXPECT_EQ(5000u, tv.sec);
  EXPECT_EQ(250u, tv.msec);
  EXPECT_EQ(kBase, qen::ClockBaseForTesting());
}

struct ClampCase {
  const char* name;
  uint32_t d;
  uint32_t clamped;
};

void PrintTo(const ClampCase& c, std::ostream* os) { *os << c.d << " -> " << c.clamped; }

class ClockClamp : public Clock, public ::testing::WithParamInterface<ClampCase> {};

// Checks the clamp directly and then through both functions, where it touches the seconds but
// leaves the fraction alone.
TEST_P(ClockClamp, ElapsedSecondsComeOutClamped) {
  const ClampCase& c = GetParam();
  EXPECT_EQ(c.clamped, qen::ClampElapsed(c.d));

  const timeval first = At(kBase, 0);
  // The sum is made in 64 bits, so even the largest row gives a valid later time and the cut to 32
  // bits is left to the clock.
  const timeval now = At(kBase + static_cast<int64_t>(c.d), 123456);
  Qen_UtilsTimeVal tv;
  uint64_t us = 0;
  ASSERT_EQ(1, qen::MillisecondsAt(&first, &tv));
  ASSERT_EQ(1, qen::MillisecondsAt(&now, &tv));
  EXPECT_EQ(c.clamped, tv.sec);
  EXPECT_EQ(123u, tv.msec);
  ASSERT_EQ(1, qen::MicrosecondsAt(&now, &us));
  // Widening comes first because the product doesn't fit in 32 bits: 86400 seconds are already
  // 86400000000 microseconds.
  EXPECT_EQ(uint64_t{c.clamped} * 1000000u + 123456u, us);
}

// Below 1924992000 a difference is unchanged; from there on it keeps its time of day but lands on
// the last day before the limit. For 4294967295 the remainder by 86400 is 23295, and 1924905600 +
// 23295 = 1924928895.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClockClamp,
    ::testing::Values(ClampCase{"Zero", 0, 0}, ClampCase{"OneDay", 86400, 86400},
                      ClampCase{"LastBeforeTheLimit", 1924991999u, 1924991999u},
                      ClampCase{"TheLimit", 1924992000u, 1924905600u},
                      ClampCase{"LastOfTheLimitsDay", 1924992000u + 86399u, 1924991999u},
                      ClampCase{"ADayPastTheLimit", 1924992000u + 86400u, 1924905600u},
                      ClampCase{"Largest", 4294967295u, 1924928895u}),
    qen_test::RowName());

// A difference of -1 wraps to 4294967295 in 32 bits and is then clamped, and the base stays where
// it was.
TEST_F(Clock, WallClockSetBackOneSecondGivesTheClampedLargeDifference) {
  const timeval first = At(kBase, 0);
  const timeval back = At(kBase - 1, 654321);
  Qen_UtilsTimeVal tv;
  uint64_t us = 0;
  ASSERT_EQ(1, qen::MillisecondsAt(&first, &tv));
  ASSERT_EQ(1, qen::MillisecondsAt(&back, &tv));
  EXPECT_EQ(1924928895u, tv.sec);
  EXPECT_EQ(654u, tv.msec);
  ASSERT_EQ(1, qen::MicrosecondsAt(&back, &us));
  EXPECT_EQ(1924928895000000u + 654321u, us);
  EXPECT_EQ(kBase, qen::ClockBaseForTesting());
}

TEST_F(Clock, FailedReadWritesNothingAndSetsNoBase) {
  Qen_UtilsTimeVal tv = {7, 8};
  uint64_t us = 9;
  EXPECT_EQ(0, qen::MillisecondsAt(nullptr, &tv));
  EXPECT_EQ(0, qen::MicrosecondsAt(nullptr, &us));
  EXPECT_EQ(7u, tv.sec);
  EXPECT_EQ(8u, tv.msec);
  EXPECT_EQ(9u, us);
  // Zero stands for "no base yet".
  EXPECT_EQ(0, qen::ClockBaseForTesting());

  const timeval first = At(kBase, 0);
  ASSERT_EQ(1, qen::MicrosecondsAt(&first, &us));
  EXPECT_EQ(0, qen::MicrosecondsAt(nullptr, &us));
  EXPECT_EQ(0u, us);
  EXPECT_EQ(kBase, qen::ClockBaseForTesting());
}

// Because zero also means unset, a first reading in second 0 can't fix the base. The next reading
// takes its own second instead and reports 0, not 1766400000.
TEST_F(Clock, ReadingAtSecondZeroLeavesTheBaseUnset) {
  const timeval epoch = At(0, 5000);
  Qen_UtilsTimeVal tv;
  ASSERT_EQ(1, qen::MillisecondsAt(&epoch, &tv));
  EXPECT_EQ(0u, tv.sec);
  EXPECT_EQ(5u, tv.msec);
  EXPECT_EQ(0, qen::ClockBaseForTesting());
  const timeval next = At(kBase, 0);
  ASSERT_EQ(1, qen::MillisecondsAt(&next, &tv));
  EXPECT_EQ(0u, tv.sec);
  EXPECT_EQ(kBase, qen::ClockBaseForTesting());
}

TEST_F(Clock, RacingFirstReadingsOnSixteenThreadsLeaveOneBase) {
  constexpr int kThreads = 16;
  for (int round = 0; round < 50; ++round) {
    qen::ResetClockBaseForTesting();
    std::atomic<int> ready{0};
    // Each thread writes only its own element, so the results need no lock and are read after the
    // joins.
    std::vector<uint64_t> us(kThreads);
    std::vector<Qen_UtilsTimeVal> tv(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        // Yield while waiting: with more threads than cores a bare spin starves the rest.
        while (ready.load() < kThreads) std::this_thread::yield();
        // Each thread reads its own second, so a second base taken by any of them would show.
        const timeval now = At(kBase + i, 1000 * i);
        if (i % 2 == 0) {
          qen::MicrosecondsAt(&now, &us[i]);
        } else {
          qen::MillisecondsAt(&now, &tv[i]);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    const int64_t base = qen::ClockBaseForTesting();
    ASSERT_GE(base, kBase);
    ASSERT_LT(base, kBase + kThreads);
    for (int i = 0; i < kThreads; ++i) {
      // Any thread may win, so a thread with an earlier second can see a negative difference. With
      // base kBase + 3, thread 1 gets -2, which wraps to 4294967294 and clamps to 1924928894,
      // while thread 4 gets 1 second and 1004000 microseconds.
      const uint32_t d = qen::ClampElapsed(static_cast<uint32_t>(kBase + i - base));
      if (i % 2 == 0) {
        ASSERT_EQ(uint64_t{d} * 1000000u + static_cast<uint64_t>(1000 * i), us[i]) << i;
      } else {
        ASSERT_EQ(d, tv[i].sec) << i;
      }
    }
  }
  // The exported functions racing for the first reading agree on one base as well.
  qen::ResetClockBaseForTesting();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i] {
      Qen_UtilsTimeVal tv;
      uint64_t us;
      if (i % 2 == 0) {
        Qen_UtilsGetMilliseconds(&tv);
      } else {
        Qen_UtilsGetMicroSeconds(&us);
      }
    });
  }
  // Read before the joins on purpose, while threads may still be running: the base may be unset or
  // final here, but a value that later changes would mean it was set twice.
  const int64_t before = qen::ClockBaseForTesting();
  for (std::thread& t : threads) t.join();
  const int64_t base = qen::ClockBaseForTesting();
  EXPECT_NE(0, base);
  EXPECT_TRUE(before == 0 || before == base);
}

}  // namespace
