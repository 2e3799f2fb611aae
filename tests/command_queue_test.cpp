// QenCommandQ with real threads: blocking puts and takes, their log lines, the ring's indices,
// many producers and consumers, the capacity rule and the release of a record's payloads.
#include <android/log.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Qen_utils.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/sanitizers.h"

#ifdef QEN_TEST_SANITIZED_ALLOCATOR
#include <sanitizer/allocator_interface.h>
#endif

namespace {

using qen_test::kQueueEmpty;
using qen_test::kQueueFull;

Command MakeCommand(uint64_t tag) {
  Command c;
  memset(&c, 0, sizeof(c));
  c.callerData[0] = tag;
  c.callerData2[3] = ~tag;
  return c;
}

size_t CountOf(const qen_test::LogCapture& log, const char* message) {
  size_t n = 0;
  for (const std::string& m : log.Messages()) n += (m == message);
  return n;
}

// Returns once `count` lines `message` have been logged. The queue logs with its mutex held,
// so a thread that has logged is waiting on its condition variable before any other thread
// can get into the queue.
void AwaitLines(const qen_test::LogCapture& log, const char* message, size_t count) {
  while (CountOf(log, message) < count) usleep(1000);
}

TEST(CommandQueue, CapacityOneHandsOverOneRecordAtATime) {
  qen_test::LogCapture log;
  QenCommandQ q(1);
  q.enQueueCommand(MakeCommand(1));
  EXPECT_EQ(0, q.front);
  EXPECT_EQ(0, q.rear);
  EXPECT_TRUE(log.Messages().empty());

  std::atomic<bool> stored{false};
  std::thread producer([&] {
    q.enQueueCommand(MakeCommand(2));
    stored = true;
  });
  AwaitLines(log, kQueueFull, 1);
  EXPECT_FALSE(stored);
  EXPECT_EQ(1u, q.deQueueCommand().callerData[0]);
  producer.join();
  EXPECT_EQ(2u, q.deQueueCommand().callerData[0]);
  EXPECT_EQ(-1, q.front);
  EXPECT_EQ(-1, q.rear);
  EXPECT_EQ(std::vector<std::string>{kQueueFull}, log.Messages());
}

class CommandQueueCapacity : public ::testing::TestWithParam<int> {};

TEST_P(CommandQueueCapacity, TakesNPutsAndTheNextWaitsForATake) {
  const int n = GetParam();
  qen_test::LogCapture log;
  QenCommandQ q(n);
  for (int i = 0; i < n; ++i) q.enQueueCommand(MakeCommand(i));
  EXPECT_TRUE(log.Messages().empty());

  std::atomic<bool> stored{false};
  std::thread producer([&] {
    q.enQueueCommand(MakeCommand(n));
    stored = true;
  });
  AwaitLines(log, kQueueFull, 1);
  EXPECT_FALSE(stored);
  const Command first = q.deQueueCommand();
  EXPECT_EQ(0u, first.callerData[0]);
  EXPECT_EQ(~uint64_t{0}, first.callerData2[3]);
  producer.join();
  for (int i = 1; i <= n; ++i) {
    EXPECT_EQ(static_cast<uint64_t>(i), q.deQueueCommand().callerData[0]);
  }
  EXPECT_EQ(-1, q.front);
  EXPECT_EQ(std::vector<std::string>{kQueueFull}, log.Messages());
}

INSTANTIATE_TEST_SUITE_P(Sizes, CommandQueueCapacity, ::testing::Values(1, 2, 5, 64),
                         [](const ::testing::TestParamInfo<int>& row) {
                           return "Capacity" + std::to_string(row.param);
                         });

TEST(CommandQueue, WrapsRoundTheRingOfThree) {
  qen_test::LogCapture log;
  QenCommandQ q(3);
  q.enQueueCommand(MakeCommand('A'));
  q.enQueueCommand(MakeCommand('B'));
  q.enQueueCommand(MakeCommand('C'));
  EXPECT_EQ(0, q.front);
  EXPECT_EQ(2, q.rear);
  EXPECT_EQ('A', q.deQueueCommand().callerData[0]);
  EXPECT_EQ(1, q.front);
  q.enQueueCommand(MakeCommand('D'));
  EXPECT_EQ(1, q.front);
  EXPECT_EQ(0, q.rear);
  EXPECT_EQ('D', q.commands[0].callerData[0]);

  struct Step {
    uint64_t taken;
    int front;
    int rear;
  };
  for (const Step& s : {Step{'B', 2, 0}, Step{'C', 0, 0}, Step{'D', -1, -1}}) {
    EXPECT_EQ(s.taken, q.deQueueCommand().callerData[0]);
    EXPECT_EQ(s.front, q.front);
    EXPECT_EQ(s.rear, q.rear);
  }
  // Once empty, the next record goes into slot 0 again.
  q.enQueueCommand(MakeCommand('E'));
  EXPECT_EQ(0, q.front);
  EXPECT_EQ(0, q.rear);
  EXPECT_TRUE(log.Messages().empty());
}

TEST(CommandQueue, TakeOnEmptyQueueWaitsForAPut) {
  qen_test::LogCapture log;
  QenCommandQ q(4);
  std::atomic<bool> taken{false};
  Command got;
  std::thread consumer([&] {
    got = q.deQueueCommand();
    taken = true;
  });
  AwaitLines(log, kQueueEmpty, 1);
  EXPECT_FALSE(taken);
  q.enQueueCommand(MakeCommand(42));
  consumer.join();
  EXPECT_EQ(42u, got.callerData[0]);
  EXPECT_EQ(-1, q.front);
  EXPECT_EQ(std::vector<std::string>{kQueueEmpty}, log.Messages());
}

// Wakes every waiter of `cond` many times without changing the queue: each wakes to the state
// it waited on and must wait again.
void WakeWithoutChange(QenCommandQ& q, pthread_cond_t& cond) {
  for (int i = 0; i < 100; ++i) {
    pthread_mutex_lock(&q.mutex);
    pthread_cond_broadcast(&cond);
    pthread_mutex_unlock(&q.mutex);
    sched_yield();
  }
}

TEST(CommandQueue, PutWakingToAFullQueueWaitsAgainWithoutASecondLine) {
  qen_test::LogCapture log;
  QenCommandQ q(1);
  q.enQueueCommand(MakeCommand(1));
  std::atomic<bool> stored{false};
  std::thread producer([&] {
    q.enQueueCommand(MakeCommand(2));
    stored = true;
  });
  AwaitLines(log, kQueueFull, 1);
  WakeWithoutChange(q, q.notFull);
  EXPECT_FALSE(stored);
  EXPECT_EQ(0, q.front);
  EXPECT_EQ(1u, q.deQueueCommand().callerData[0]);
  producer.join();
  EXPECT_EQ(2u, q.deQueueCommand().callerData[0]);
  EXPECT_EQ(std::vector<std::string>{kQueueFull}, log.Messages());
}

TEST(CommandQueue, TakeWakingToAnEmptyQueueWaitsAgainWithoutASecondLine) {
  qen_test::LogCapture log;
  QenCommandQ q(2);
  std::atomic<bool> taken{false};
  Command got;
  std::thread consumer([&] {
    got = q.deQueueCommand();
    taken = true;
  });
  AwaitLines(log, kQueueEmpty, 1);
  WakeWithoutChange(q, q.notEmpty);
  EXPECT_FALSE(taken);
  q.enQueueCommand(MakeCommand(7));
  consumer.join();
  EXPECT_EQ(7u, got.callerData[0]);
  EXPECT_EQ(std::vector<std::string>{kQueueEmpty}, log.Messages());
}

// Counts log lines per thread: the logger runs on the thread that logs.
thread_local int t_lines = 0;
void CountingLogger(const struct __android_logger_data*, const char*) { ++t_lines; }

class CountingLog {
 public:
  CountingLog() { __android_log_set_logger(CountingLogger); }
  ~CountingLog() { __android_log_set_logger(__android_log_stderr_logger); }
};

// Producer p puts (p, 0), (p, 1), ... in callerData; each put and take writes at most one line
// however often its thread is woken to a queue that another thread has filled or drained first.
struct Traffic {
  int capacity;
  int producers;
  int consumers;
  int records;  // in all, a multiple of producers and of consumers
};

int RecordCount(int full) {
  // Under ThreadSanitizer, or where the tests run in an emulator (QEN_TEST_SLOW_EMULATION set,
  // as under qemu-user), a tenth of the records keeps the run short.
#ifdef QEN_TEST_THREAD_SANITIZER
  return full / 10;
#else
  return getenv("QEN_TEST_SLOW_EMULATION") != nullptr ? full / 10 : full;
#endif
}

void RunTraffic(const Traffic& t) {
  CountingLog log;
  QenCommandQ q(t.capacity);
  const int per_producer = t.records / t.producers;
  const int per_consumer = t.records / t.consumers;
  std::vector<std::vector<uint64_t>> taken(t.consumers);
  std::atomic<int> extra_lines{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < t.consumers; ++c) {
    threads.emplace_back([&, c] {
      taken[c].reserve(per_consumer);
      for (int i = 0; i < per_consumer; ++i) {
        const int before = t_lines;
        const Command cmd = q.deQueueCommand();
        if (t_lines - before > 1) ++extra_lines;
        ASSERT_EQ(~cmd.callerData[0], cmd.callerData2[3]);
        taken[c].push_back(cmd.callerData[0]);
      }
    });
  }
  for (int p = 0; p < t.producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < per_producer; ++i) {
        const int before = t_lines;
        q.enQueueCommand(MakeCommand((static_cast<uint64_t>(p) << 32) | static_cast<uint32_t>(i)));
        if (t_lines - before > 1) ++extra_lines;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(0, extra_lines);
  EXPECT_EQ(-1, q.front);

  std::vector<uint8_t> seen(static_cast<size_t>(t.records), 0);
  for (int c = 0; c < t.consumers; ++c) {
    // Every consumer sees each producer's records in the order they were put.
    std::vector<int64_t> last(t.producers, -1);
    for (uint64_t v : taken[c]) {
      const int p = static_cast<int>(v >> 32);
      const int64_t i = static_cast<int64_t>(v & 0xFFFFFFFFu);
      ASSERT_LT(p, t.producers);
      ASSERT_LT(i, per_producer);
      ASSERT_GT(i, last[p]) << "producer " << p << " out of order at consumer " << c;
      last[p] = i;
      uint8_t& mark = seen[static_cast<size_t>(p) * per_producer + static_cast<size_t>(i)];
      ASSERT_EQ(0, mark) << "record " << p << "/" << i << " taken twice";
      mark = 1;
    }
  }
  for (size_t k = 0; k < seen.size(); ++k) ASSERT_EQ(1, seen[k]) << "record " << k << " lost";
}

TEST(CommandQueueTraffic, FourProducersFourConsumersMoveAMillionRecords) {
  RunTraffic({64, 4, 4, RecordCount(1000000)});
}

TEST(CommandQueueTraffic, CapacityOneWithManyWaitersOnBothSides) {
  RunTraffic({1, 4, 4, RecordCount(40000)});
}

TEST(CommandQueue, CapacityBelowOneIsTakenAsOne) {
  for (int given : {0, -1, INT_MIN}) {
    SCOPED_TRACE(given);
    qen_test::LogCapture log;
    QenCommandQ q(given);
    EXPECT_EQ(1, q.capacity);
    ASSERT_NE(nullptr, q.commands);
    q.enQueueCommand(MakeCommand(1));
    std::thread producer([&] { q.enQueueCommand(MakeCommand(2)); });
    AwaitLines(log, kQueueFull, 1);
    EXPECT_EQ(1u, q.deQueueCommand().callerData[0]);
    producer.join();
    EXPECT_EQ(2u, q.deQueueCommand().callerData[0]);
    EXPECT_EQ(-1, q.rear);
  }
}

TEST(CommandQueue, QueueWithoutARingBlocksPutsAndStoresNothing) {
#ifdef QEN_TEST_SANITIZED_ALLOCATOR
  GTEST_SKIP() << "an address-space limit would starve the sanitizer's own allocator";
#else
  // 2^31 - 1 slots of 64 bytes cannot be had within 16 GiB of address space.
  qen_test::RunForked(qen_test::Limit(RLIMIT_AS, rlim_t{16} << 30), [] {
    auto* q = new QenCommandQ(INT_MAX);  // left to the blocked threads when the child exits
    if (q->commands != nullptr) qen_test::SkipChild("the ring was allocated after all");
    ASSERT_EQ(0, q->capacity);
    ASSERT_EQ(-1, q->front);
    ASSERT_EQ(-1, q->rear);
    auto* log = new qen_test::LogCapture;
    std::thread([q] { q->enQueueCommand(MakeCommand(1)); }).detach();
    std::thread([q] { q->deQueueCommand(); }).detach();
    AwaitLines(*log, kQueueFull, 1);
    AwaitLines(*log, kQueueEmpty, 1);
    // Wake both: the put still finds no room and the take still finds nothing.
    WakeWithoutChange(*q, q->notFull);
    WakeWithoutChange(*q, q->notEmpty);
    pthread_mutex_lock(&q->mutex);
    const bool untouched = q->front == -1 && q->rear == -1 && log->Messages().size() == 2;
    pthread_mutex_unlock(&q->mutex);
    EXPECT_TRUE(untouched);
  });
#endif
}

TEST(CommandQueue, DestroyingAHoldingQueueLeavesPayloadsToTheirOwner) {
  void* payload = malloc(32);
  ASSERT_NE(nullptr, payload);
  {
    auto* q = new QenCommandQ(4);
    Command c = MakeCommand(1);
    c.pPayload1 = payload;
    q->enQueueCommand(c);
    delete q;
  }
  memset(payload, 0x5A, 32);  // still the caller's block
  free(payload);
}

// --- release of payloads: every free() of the test program is seen while recording ---

std::atomic<bool> g_recording{false};
std::atomic<int> g_freed_count{0};
std::atomic<const void*> g_freed[8];

void RecordFree(const volatile void* p) {
  if (p == nullptr || !g_recording.load(std::memory_order_relaxed)) return;
  const int i = g_freed_count.fetch_add(1);
  if (i < 8) g_freed[i].store(const_cast<const void*>(p));
}

}  // namespace

#ifdef QEN_TEST_SANITIZED_ALLOCATOR
namespace {
void IgnoreMalloc(const volatile void*, size_t) {}
const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(IgnoreMalloc, RecordFree);
}  // namespace
#else
// glibc's own free stays the allocator; this forwarder only watches the addresses.
extern "C" void __libc_free(void* p);
extern "C" void free(void* p) {
  RecordFree(p);
  __libc_free(p);
}
#endif

namespace {

struct ReleaseCase {
  const char* name;
  bool payload1;
  bool payload2;
  bool same_block;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class CommandQueueRelease : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(CommandQueueRelease, FreesPayload2ThenPayload1AndOneSharedBlockOnce) {
  const ReleaseCase& rc = GetParam();
  void* a = malloc(16);
  void* b = rc.same_block ? a : malloc(24);
  Command c = MakeCommand(9);
  c.pPayload1 = rc.payload1 ? a : nullptr;
  c.pPayload2 = rc.payload2 ? b : nullptr;
  std::vector<const void*> expected;
  if (rc.payload2) expected.push_back(b);
  if (rc.payload1 && !(rc.payload2 && rc.same_block)) expected.push_back(a);

  QenCommandQ q(1);
  g_freed_count = 0;
  g_recording = true;
  q.FreedeQueuedCommand(c);
  g_recording = false;

  std::vector<const void*> freed;
  for (int i = 0; i < g_freed_count && i < 8; ++i) freed.push_back(g_freed[i].load());
  EXPECT_EQ(expected, freed);
  EXPECT_EQ(rc.payload1 ? a : nullptr, c.pPayload1);  // the caller's record is unchanged
  if (!rc.payload1) free(a);
  if (!rc.payload2 && !rc.same_block) free(b);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandQueueRelease,
                         ::testing::Values(ReleaseCase{"Neither", false, false, false},
                                           ReleaseCase{"Both", true, true, false},
                                           ReleaseCase{"OnlyPayload1", true, false, false},
                                           ReleaseCase{"OnlyPayload2", false, true, false},
                                           ReleaseCase{"OneBlockInBoth", true, true, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
