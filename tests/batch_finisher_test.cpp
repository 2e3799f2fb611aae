// The move's batch finisher, driven directly: batches handed over are finished on its thread while
// the caller goes on, in the order handed over; where no thread can be had or few descriptors are
// left, each is finished in place, at once; and a move returns only when every batch is finished.
#include "files/batch_finisher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "files/move.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace {

using qen::BatchDirs;
using qen::BatchFiller;
using qen::Finisher;
using qen_test::Emptied;
using qen_test::Exists;
using qen_test::LogCapture;
using qen_test::LogLines;
using qen_test::TempDir;

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// What the volume flush of the tests' batches saw: the batches it flushed and the thread that
// flushed the last one. When asked, the flush holds each batch until the caller has gone on (or
// a few seconds have passed).
struct FlushRecord {
  std::atomic<int> batches{0};
  std::atomic<pid_t> thread{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> released{false};
  std::atomic<bool> held_until_released{false};
};

// The record of the running test (the fixture's): the flush is a plain function, called by the
// finisher without a context.
FlushRecord* recording = nullptr;

// Notes the batch in the running test's record, holds it when asked, and then flushes the
// destination directory itself.
int RecordingFlush(int fd) {
  FlushRecord& flushes = *recording;
  flushes.thread = ThisThread();
  if (flushes.hold) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!flushes.released && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    flushes.held_until_released = flushes.released.load();
  }
  ++flushes.batches;
  return fsync(fd);
}

int SlowFlush(int fd) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return RecordingFlush(fd);
}

// Every test starts with a flush record of its own, fresh, which its batches' flush writes.
class BatchFinisher : public ::testing::Test {
 protected:
  void SetUp() override { recording = &flushes; }
  void TearDown() override { recording = nullptr; }

  FlushRecord flushes;
};

// `count` files "f<first>" ... in `tree`/s, each with a copy already written to `tree`/d, as a
// copy of the move leaves it.
struct Copies {
  Copies(const TempDir& tree, int first_file, int count) {
    for (int i = first_file; i < first_file + count; ++i) {
      const std::string name = "f" + std::to_string(i);
      qen_test::WriteFile(tree / ("s/" + name), "content " + name);
      qen_test::WriteFile(tree / ("d/" + name), "content " + name);
      struct stat source;
      struct stat copy;
      EXPECT_EQ(0, stat((tree / ("s/" + name)).c_str(), &source));
      EXPECT_EQ(0, stat((tree / ("d/" + name)).c_str(), &copy));
      qen::WrittenCopy written;
      written.source = qen::FileIdentity::Of(source);
      written.source_steady = true;
      written.copy = qen::FileIdentity::Of(copy);
      written.written = true;
      written.bytes = static_cast<uint64_t>(copy.st_size);
      copies.push_back(written);
      names.push_back(name);
    }
  }

  // The lines of their sources' removals, in order.
  LogLines Removals(const TempDir& tree) const {
    LogLines lines;
    for (const std::string& name : names) lines.push_back(Emptied(tree / ("s/" + name), 0));
    return lines;
  }

  std::vector<qen::WrittenCopy> copies;
  std::vector<std::string> names;
};

// The two directories of a test's tree, open as the walk has them.
struct OpenDirs {
  explicit OpenDirs(const TempDir& tree)
      : src(tree / "s"),
        dst(tree / "d"),
        src_fd(open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        dst_fd(open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(src_fd, 0);
    EXPECT_GE(dst_fd, 0);
  }
  ~OpenDirs() {
    close(src_fd);
    close(dst_fd);
  }
  BatchDirs Dirs() const { return {src_fd, dst_fd, src.c_str(), dst.c_str(), RecordingFlush}; }

  std::string src;
  std::string dst;
  int src_fd;
  int dst_fd;
};

void MakeTree(const TempDir& tree) { qen_test::MakeTree(tree.path(), "s/\nd/\n"); }

// Hands `copies` over as one batch through a filler of `finisher`.
void HandOver(Finisher& finisher, const OpenDirs& dirs, const Copies& copies) {
  BatchFiller filler(finisher, dirs.Dirs());
  for (size_t i = 0; i < copies.copies.size(); ++i) {
    filler.Add(copies.copies[i], copies.names[i].c_str(), true);
  }
  filler.Submit();
}

// Hands three batches over; each is finished in place (the caller's thread flushes it, and its
// sources are gone as soon as it is handed over), or not; `flushes` is what the flush saw.
void HandOverThreeBatches(const FlushRecord& flushes, const TempDir& tree, bool in_place) {
  const Copies batches[] = {Copies(tree, 0, 5), Copies(tree, 5, 3), Copies(tree, 8, 4)};
  const OpenDirs dirs(tree);
  LogCapture log;
  {
    Finisher finisher;
    ASSERT_TRUE(finisher.ok());
    for (const Copies& batch : batches) {
      HandOver(finisher, dirs, batch);
      if (in_place) {
        EXPECT_FALSE(Exists(tree / ("s/" + batch.names.back())));
      }
    }
    finisher.WaitUntilIdle();
  }
  LogLines want;
  for (const Copies& batch : batches) qen_test::Append(want, batch.Removals(tree));
  EXPECT_EQ(want, log.Messages());
  EXPECT_EQ(3, flushes.batches);
  if (in_place) {
    EXPECT_EQ(ThisThread(), flushes.thread);
  } else {
    EXPECT_NE(ThisThread(), flushes.thread);
  }
  for (const Copies& batch : batches) {
    for (const std::string& name : batch.names) {
      EXPECT_FALSE(Exists(tree / ("s/" + name))) << name;
      EXPECT_EQ("content " + name, qen_test::ReadFile(tree / ("d/" + name))) << name;
    }
  }
}

TEST_F(BatchFinisher, BatchesHandedOverAreFinishedOnItsThreadInOrder) {
  TempDir t;
  MakeTree(t);
  HandOverThreeBatches(flushes, t, false);
}

TEST_F(BatchFinisher, CallerGoesOnWhileABatchIsFinished) {
  TempDir t;
  MakeTree(t);
  const Copies first(t, 0, 4);
  const Copies second(t, 4, 4);
  const OpenDirs dirs(t);
  Finisher finisher;
  ASSERT_TRUE(finisher.ok());
  flushes.hold = true;
  HandOver(finisher, dirs, first);
  // The first batch waits in its flush until released; the caller meanwhile fills the next.
  BatchFiller filler(finisher, dirs.Dirs());
  for (size_t i = 0; i < second.copies.size(); ++i) {
    filler.Add(second.copies[i], second.names[i].c_str(), true);
  }
  EXPECT_TRUE(Exists(t / "s/f0"));
  flushes.released = true;
  filler.Submit();
  finisher.WaitUntilIdle();
  EXPECT_TRUE(flushes.held_until_released);
  EXPECT_EQ(2, flushes.batches);
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(Exists(t / ("s/f" + std::to_string(i)))) << i;
}

TEST_F(BatchFinisher, BatchHandedOverLastIsFinishedBeforeTheFinisherEnds) {
  TempDir t;
  MakeTree(t);
  const Copies batch(t, 0, 6);
  const OpenDirs dirs(t);
  {
    Finisher finisher;
    ASSERT_TRUE(finisher.ok());
    HandOver(finisher, dirs, batch);
  }
  EXPECT_EQ(1, flushes.batches);
  for (const std::string& name : batch.names) EXPECT_FALSE(Exists(t / ("s/" + name))) << name;
}

// A batch goes by itself once it holds kFlushedBatchFiles copies and the finisher is free; while
// the finisher is still busy with the last one (its flush held here), it goes on filling, and goes
// by itself once full.
TEST_F(BatchFinisher, BatchGoesWhenTheFinisherIsFreeAndFillsWhileItIsBusy) {
  TempDir t;
  MakeTree(t);
  const int first = static_cast<int>(qen::kFlushedBatchFiles);
  const int full = static_cast<int>(qen::kBatchFiles);
  const Copies batch(t, 0, first + full + 1);
  const auto source = [&](int i) { return t / ("s/f" + std::to_string(i)); };
  const OpenDirs dirs(t);
  Finisher finisher;
  ASSERT_TRUE(finisher.ok());
  BatchFiller filler(finisher, dirs.Dirs());
  flushes.hold = true;
  for (int i = 0; i < first; ++i) filler.Add(batch.copies[i], batch.names[i].c_str(), true);
  // The first batch is in flight, its flush held: the second fills past kFlushedBatchFiles.
  for (int i = first; i < first + full - 1; ++i) {
    filler.Add(batch.copies[i], batch.names[i].c_str(), true);
  }
  EXPECT_EQ(0, flushes.batches);
  flushes.released = true;
  finisher.WaitUntilIdle();
  EXPECT_EQ(1, flushes.batches);
  EXPECT_FALSE(Exists(source(first - 1)));
  EXPECT_TRUE(Exists(source(first)));
  EXPECT_TRUE(Exists(source(first + full - 2)));
  // The next copy fills it (the finisher is free by now, too): it goes.
  filler.Add(batch.copies[first + full - 1], batch.names[first + full - 1].c_str(), true);
  finisher.WaitUntilIdle();
  EXPECT_EQ(2, flushes.batches);
  EXPECT_FALSE(Exists(source(first + full - 1)));
  // One copy does not make a batch that goes by itself.
  filler.Add(batch.copies[first + full], batch.names[first + full].c_str(), true);
  finisher.WaitUntilIdle();
  EXPECT_EQ(2, flushes.batches);
  EXPECT_TRUE(Exists(source(first + full)));
  filler.Submit();
  finisher.WaitUntilIdle();
  EXPECT_EQ(3, flushes.batches);
  EXPECT_FALSE(Exists(source(first + full)));
}

// A batch whose first kFlushedBatchFiles copies came slowly (a walk held back by a slow device)
// goes on filling though the finisher is free, and goes by itself once full.
TEST_F(BatchFinisher, BatchThatFillsSlowlyGoesOnFilling) {
  TempDir t;
  MakeTree(t);
  const int first = static_cast<int>(qen::kFlushedBatchFiles);
  const int full = static_cast<int>(qen::kBatchFiles);
  const Copies batch(t, 0, full);
  const OpenDirs dirs(t);
  Finisher finisher;
  ASSERT_TRUE(finisher.ok());
  BatchFiller filler(finisher, dirs.Dirs());
  filler.Add(batch.copies[0], batch.names[0].c_str(), true);
  std::this_thread::sleep_for(std::chrono::milliseconds(qen::kSlowFillMilliseconds + 50));
  for (int i = 1; i < full - 1; ++i) filler.Add(batch.copies[i], batch.names[i].c_str(), true);
  finisher.WaitUntilIdle();
  EXPECT_EQ(0, flushes.batches);
  EXPECT_TRUE(Exists(t / ("s/f" + std::to_string(first))));
  filler.Add(batch.copies[full - 1], batch.names[full - 1].c_str(), true);
  finisher.WaitUntilIdle();
  EXPECT_EQ(1, flushes.batches);
  EXPECT_FALSE(Exists(t / ("s/f" + std::to_string(full - 1))));
}

TEST_F(BatchFinisher, WithoutAThreadEachBatchIsFinishedInPlace) {
  QEN_REQUIRE_ROOT();  // an unprivileged child, so that a limit on threads holds
  TempDir t;
  MakeTree(t);
  ASSERT_EQ(0, qen_test::Shell("chmod -R a+rwX '" + t.path() + "'"));
  qen_test::RunUnprivileged([&] {
    ASSERT_NO_FATAL_FAILURE(qen_test::ForbidThreads());
    HandOverThreeBatches(flushes, t, true);
  });
}

TEST_F(BatchFinisher, WithFewDescriptorsLeftEachBatchIsFinishedInPlace) {
  TempDir t;
  MakeTree(t);
  // The two directories take two, the batch's own copies of them two more: fewer than the
  // finisher keeps to spare are left.
  qen_test::RunForked(qen_test::SpareDescriptors(8),
                      [&] { HandOverThreeBatches(flushes, t, true); });
}

TEST_F(BatchFinisher, MoveReturnsOnlyWhenEveryBatchIsFinished) {
  TempDir t;
  qen_test::MakeTree(t.path(),
                     "s/a/f0=0\ns/a/f1=1\ns/b/f2=2\ns/b/f3=3\ns/c/f4=4\nd/a/\nd/b/\nd/c/\n");
  qen::MoveOptions options;
  options.flush_volume = SlowFlush;  // each batch takes a tenth of a second on the thread
  LogCapture log;
  qen::MoveTree((t / "s").c_str(), (t / "d").c_str(), options);
  const LogLines at_return = log.Messages();
  EXPECT_EQ(3, flushes.batches);
  EXPECT_NE(ThisThread(), flushes.thread);
  const char* const moved[] = {"a/f0", "a/f1", "b/f2", "b/f3", "c/f4"};
  for (const char* path : moved) {
    EXPECT_FALSE(Exists(t / ("s/" + std::string(path)))) << path;
    EXPECT_TRUE(Exists(t / ("d/" + std::string(path)))) << path;
  }
  // Nothing is left to finish after the move has returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(at_return, log.Messages());
  EXPECT_EQ(3, flushes.batches);
}

}  // namespace
