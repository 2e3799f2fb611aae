// Elapsed time since one process-wide base second, shared by both clock functions.
#include "clock/clock.h"

#include <atomic>

namespace qen {
namespace {

constexpr uint32_t kClampFrom = 1924992000u;  // 2031-01-01 00:00:00 UTC as a Unix time
constexpr uint32_t kClampTo = 1924905600u;    // 2030-12-31 00:00:00 UTC
constexpr uint32_t kSecondsPerDay = 86400u;

// Zero means no base has been taken yet, so a reading at second 0 leaves it unset.
std::atomic<int64_t> g_base{0};

// Elapsed seconds since the base, modulo 2^32, clamped.
uint32_t ElapsedSince(int64_t now_sec) {
  const int64_t base = SettleClockBase(now_sec);
  // Unsigned subtraction wraps when the clock is set back: one second before the base gives
  // 4294967295, which the clamp turns into 1924928895.
  return ClampElapsed(
      static_cast<uint32_t>(static_cast<uint64_t>(now_sec) - static_cast<uint64_t>(base)));
}

}  // namespace

uint32_t ClampElapsed(uint32_t d) {
  // Keeps the offset within a day: 1925078405 is 86405 past the limit, remainder 5, giving
  // 1924905605.
  if (d >= kClampFrom) d = kClampTo + (d - kClampFrom) % kSecondsPerDay;
  return d;
}

int64_t SettleClockBase(int64_t now_sec) {
  int64_t base = g_base.load(std::memory_order_acquire);
  if (base != 0) return base;
  // On failure the exchange loads the winner's value into `base`, so racing threads return the
  // same second.
  if (g_base.compare_exchange_strong(base, now_sec, std::memory_order_acq_rel)) return now_sec;
  return base;  // another first reading won the race
}

int MillisecondsAt(const struct timeval* now, Qen_UtilsTimeVal* out) {
  // Returns before the base is settled or `out` is written.
  if (now == nullptr) return 0;
  const uint32_t d = ElapsedSince(now->tv_sec);
  // Not measured from the base: a first reading at 750000 microseconds gives sec 0, msec 750.
  out->msec = static_cast<uint32_t>(now->tv_usec / 1000);
  out->sec = d;
  return 1;
}

int MicrosecondsAt(const struct timeval* now, uint64_t* out) {
  if (now == nullptr) return 0;
  const uint32_t d = ElapsedSince(now->tv_sec);
  *out = static_cast<uint64_t>(d) * 1000000u + static_cast<uint64_t>(now->tv_usec);
  return 1;
}

int64_t ClockBaseForTesting() { return g_base.load(std::memory_order_acquire); }

void ResetClockBaseForTesting() { g_base.store(0, std::memory_order_release); }

}  // namespace qen

int Qen_UtilsGetMilliseconds(Qen_UtilsTimeVal* out) {
  struct timeval now;
  return qen::MillisecondsAt(gettimeofday(&now, nullptr) < 0 ? nullptr : &now, out);
}

int Qen_UtilsGetMicroSeconds(uint64_t* out) {
  struct timeval now;
  return qen::MicrosecondsAt(gettimeofday(&now, nullptr) < 0 ? nullptr : &now, out);
}
