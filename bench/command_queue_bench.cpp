// Queue throughput in records per second: QenCommandQ beside a std::mutex + two
// std::condition_variable + std::deque bounded queue, with 1+1 and 4+4 threads.
// Args: capacity, producers (= consumers). The queue's wait lines go to a logger that drops them.
#include <android/log.h>
#include <benchmark/benchmark.h>
#include <string.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Qen_utils.h"

namespace {

constexpr int kRecordsPerRun = 40000;  // a multiple of 1 and 4

// Has the same constructor and two calls that BM_Queue uses on QenCommandQ, so one template drives
// both. Records leave in the order they entered.
class DequeQueue {
 public:
  explicit DequeQueue(int capacity) : capacity_(static_cast<size_t>(capacity)) {}
  void enQueueCommand(const Command& c) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested again after each wake-up, so a spurious one cannot push past the
    // limit; a capacity of 0 would block here for good.
    not_full_.wait(lock, [this] { return records_.size() < capacity_; });
    records_.push_back(c);
    not_empty_.notify_one();
  }
  Command deQueueCommand() {
    std::unique_lock<std::mutex> lock(mutex_);
    not_empty_.wait(lock, [this] { return !records_.empty(); });
    Command c = records_.front();
    records_.pop_front();
    not_full_.notify_one();
    return c;
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<Command> records_;
};

void DropLine(const struct __android_logger_data*, const char*) {}

template <typename Queue>
void BM_Queue(benchmark::State& state) {
  __android_log_set_logger(DropLine);
  const int capacity = static_cast<int>(state.range(0));
  const int pairs = static_cast<int>(state.range(1));
  const int per_thread = kRecordsPerRun / pairs;
  for (auto _ : state) {
    Queue q(capacity);
    std::vector<std::thread> threads;
    // One slot per consumer, so they write without a lock, and the slots are read only after the
    // joins. The size limits pairs to 4.
    uint64_t sums[4] = {};
    for (int t = 0; t < pairs; ++t) {
      threads.emplace_back([&q, per_thread] {
        Command c;
        memset(&c, 0, sizeof(c));
        for (int i = 0; i < per_thread; ++i) {
          c.callerData[0] = static_cast<uint64_t>(i);
          q.enQueueCommand(c);
        }
      });
      threads.emplace_back([&q, &sums, t, per_thread] {
        uint64_t sum = 0;
        // Each consumer takes exactly as many records as one producer puts in, so the totals match
        // and no thread is left waiting: with 4 pairs, 4 x 10,000 in and out.
        for (int i = 0; i < per_thread; ++i) sum += q.deQueueCommand().callerData[0];
        sums[t] = sum;
      });
    }
    for (std::thread& th : threads) th.join();
    benchmark::DoNotOptimize(sums);
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerRun);
  __android_log_set_logger(__android_log_stderr_logger);
}

void Shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"capacity", "pairs"});
  for (int pairs : {1, 4}) {
    for (int capacity : {1, 64, 1024}) b->Args({capacity, pairs});
  }
  // The work runs in other threads while the measuring one waits in join, so its own CPU time
  // would say little; rates use wall time.
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_TEMPLATE(BM_Queue, QenCommandQ)->Apply(Shapes);
BENCHMARK_TEMPLATE(BM_Queue, DequeQueue)->Apply(Shapes);

}  // namespace

BENCHMARK_MAIN();
