// recursiveMove on a thread that is cancelled (pthread_cancel) while it moves: the move is not
// cut short, the process does not crash, and the thread's cancellation acts only once the move
// has returned, with the caller's own cancellation state as it was.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "Qen_utils.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/scratch_volume.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/volumes.h"
#include "support/yield_hook.h"

namespace {

using qen_test::Bytes;
using qen_test::Snapshot;
using qen_test::TempDir;
using qen_test::WriteFile;

using Tree = std::map<std::string, std::string>;

// How the mover thread is cancelled.
struct CancelCase {
  const char* name;
  // Microseconds after the move starts that another thread cancels the mover; -1: the mover
  // cancels itself from inside its first copy (after the copy's first chunk).
  long delay_us;
  // The mover enters the move with cancellation disabled, which must stay so after.
  bool caller_disabled;
  // The destination is missing on another volume (made and merged into).
  bool across;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

struct Mover {
  std::string src;
  std::string dst;
  bool caller_disabled = false;
  std::atomic<bool> started{false};
  std::atomic<bool> returned{false};
  int state_after = -1;
};

void* MoveOnThread(void* arg) {
  Mover* m = static_cast<Mover*>(arg);
  int old = 0;
  pthread_setcancelstate(m->caller_disabled ? PTHREAD_CANCEL_DISABLE : PTHREAD_CANCEL_ENABLE, &old);
  m->started.store(true);
  recursiveMove(m->src.c_str(), m->dst.c_str());
  m->returned.store(true);
  // What the move left the thread's state at, restored as it was (this call is no cancellation
  // point).
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &m->state_after);
  pthread_testcancel();
  return nullptr;
}

class MoveCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(MoveCancel, MoveEndsWholeAndTheCancellationActsAfter) {
  const CancelCase& c = GetParam();
  if (c.across) QEN_REQUIRE_ROOT();
  // Several runs: where the cancellation lands differs from run to run.
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TempDir t;
    ASSERT_EQ(0, mkdir((t / "s").c_str(), 0755));
    ASSERT_EQ(0, mkdir((t / "vol").c_str(), 0755));
    for (int folder = 0; folder < 4; ++folder) {
      const std::string dir = t / ("s/f" + std::to_string(folder));
      ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
      for (int i = 0; i < 150; ++i) {
        WriteFile(dir + "/" + std::to_string(i),
                  Bytes(i % 10 == 0 ? 300000 : 5000, folder * 1000 + i));
      }
    }
    const Tree before = Snapshot(t / "s");
    const auto body = [&] {
      std::unique_ptr<qen_test::ScratchVolume> volume;
      Mover m;
      m.src = t / "s";
      if (c.across) {
        volume = std::make_unique<qen_test::ScratchVolume>(qen_test::Raw::kTmpfs, t / "vol");
        ASSERT_TRUE(volume->ok());
        m.dst = t / "vol/d";
      } else {
        // The directories there already: merged file by file, not renamed.
        for (const char* dir : {"d", "d/f0", "d/f1", "d/f2", "d/f3"}) {
          ASSERT_EQ(0, mkdir((t / dir).c_str(), 0755));
        }
        m.dst = t / "d";
      }
      m.caller_disabled = c.caller_disabled;
      pthread_t mover;
      std::function<void()> cancel_self = [&] { pthread_cancel(mover); };
      if (c.delay_us < 0) qen_test::RunAtNextYield(&cancel_self);
      qen_test::LogCapture quiet;
      ASSERT_EQ(0, pthread_create(&mover, nullptr, MoveOnThread, &m));
      if (c.delay_us >= 0) {
        while (!m.started.load()) sched_yield();
        const struct timespec pause = {0, c.delay_us * 1000};
        nanosleep(&pause, nullptr);
        pthread_cancel(mover);
      }
      void* result = nullptr;
      ASSERT_EQ(0, pthread_join(mover, &result));
      qen_test::RunAtNextYield(nullptr);
      EXPECT_TRUE(m.returned.load()) << "the move was cut short";
      EXPECT_EQ(c.caller_disabled ? PTHREAD_CANCEL_DISABLE : PTHREAD_CANCEL_ENABLE, m.state_after);
      // Cancelled, at the first cancellation point after the move (unless it had ended before
      // the cancellation was sent).
      if (c.delay_us < 0) {
        EXPECT_EQ(PTHREAD_CANCELED, result);
      }
      const Tree after = Snapshot(m.dst);
      EXPECT_TRUE(before == after) << after.size() << " of " << before.size()
                                   << " entries at the destination, or some not whole";
    };
    if (c.across) {
      qen_test::RunInMountNamespace(body);
    } else {
      qen_test::RunForked(body);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cancellations, MoveCancel,
    ::testing::Values(CancelCase{"FromInsideTheFirstCopy", -1, false, false},
                      CancelCase{"FromInsideTheFirstCopyAcrossFileSystems", -1, false, true},
                      CancelCase{"AtOnce", 0, false, false},
                      CancelCase{"AfterAMillisecond", 1000, false, false},
                      CancelCase{"AfterTenMillisecondsAcrossFileSystems", 10000, false, true},
                      CancelCase{"CallerHadItDisabled", -1, true, false}),
    qen_test::RowName());

}  // namespace
