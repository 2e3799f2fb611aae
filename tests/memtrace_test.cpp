// The allocation trace: records in allocation order, stored names, release with double-free
// detection, and the leak report's exact lines.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "Qen_utils.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/sanitizers.h"

namespace {

using qen_test::DoubleFree;
using qen_test::kEmptyListFree;
using qen_test::kNoLeak;
using qen_test::Leak;
using qen_test::Total;

// Drives the allocation trace through its three calls, allocate, release and leak report, and
// checks the two things they leave behind: the linked list headed by gpFenkOsclMemTrace and the
// captured log messages. Records() flattens that list into a vector of pointers to the live
// records, so a test can check count and order; the pointers hold only until a record is released.
// The fixture guards the shared list around each test, and expected log lines are built by helpers
// such as Leak, Total and DoubleFree.
std::vector<const OsclMemTraceRec*> Records() {
  std::vector<const OsclMemTraceRec*> records;
  for (const OsclMemTraceRec* r = gpFenkOsclMemTrace; r != nullptr; r = r->next) {
    records.push_back(r);
  }
  return records;
}

// The list is process-wide: each test starts with it empty and leaves it empty.
class MemTrace : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(nullptr, gpFenkOsclMemTrace); }
  // Tests may drop the pointers they allocate, since each record still holds its block. The head
  // is read afresh on every pass because the release unlinks the record it came from.
  void TearDown() override {
    while (gpFenkOsclMemTrace != nullptr) QEN_OsclMemFree(gpFenkOsclMemTrace->block, "", 0);
  }
  // Messages pile up until Clear(), so a test that checks in stages clears between them.
  qen_test::LogCapture log_;
};

TEST_F(MemTrace, ReportOnAnEmptyListWritesTwoLines) {
  QEN_OsclCheckMemoryLeak();
  EXPECT_EQ((std::vector<std::string>{kNoLeak, Total(0)}), log_.Messages());
}

TEST_F(MemTrace, ReportListsEveryRecordInAllocationOrderAndChangesNothing) {
  // Three different first characters show that the stored name loses its first character whatever
  // it is: "xalpha" is reported as "alpha".
  void* a = QEN_OsclMemMalloc(10, "xalpha", 101);
  void* b = QEN_OsclMemMalloc(20, "ybeta", 202);
  void* c = QEN_OsclMemMalloc(30, "zgamma", 303);
  ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
  memset(a, 1, 10);
  memset(b, 2, 20);
  memset(c, 3, 30);
  const std::vector<const OsclMemTraceRec*> before = Records();
  ASSERT_EQ(3u, before.size());
  EXPECT_EQ(a, before[0]->block);
  EXPECT_EQ(10u, before[0]->size);
  EXPECT_EQ(101, before[0]->line);
  EXPECT_EQ(c, before[2]->block);
  EXPECT_EQ(nullptr, before[2]->next);

  const std::vector<std::string> report = {Leak("alpha", 101, 10), Leak("beta", 202, 20),
                                           Leak("gamma", 303, 30), Total(60)};
  QEN_OsclCheckMemoryLeak();
  EXPECT_EQ(report, log_.Messages());
  log_.Clear();
  QEN_OsclCheckMemoryLeak();
  EXPECT_EQ(report, log_.Messages());
  // Compares record addresses, so a report that released, reordered or rebuilt records would fail
  // here.
  EXPECT_EQ(before, Records());
}

struct NameCase {
  const char* label;
  std::string given;
  std::string stored;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class MemTraceName : public MemTrace, public ::testing::WithParamInterface<NameCase> {};

TEST_P(MemTraceName, StoresTheNameWithoutItsFirstCharacterCutTo49) {
  const NameCase& c = GetParam();
  QEN_OsclMemMalloc(4, c.given.c_str(), 7);
  ASSERT_NE(nullptr, gpFenkOsclMemTrace);
  const OsclMemTraceRec& r = *gpFenkOsclMemTrace;
  EXPECT_EQ(c.stored, std::string(r.name));
  // The rest of the name array must be zero as well, not just the byte that ends the string.
  for (size_t i = c.stored.size(); i < sizeof(r.name); ++i) ASSERT_EQ('\0', r.name[i]);
  QEN_OsclCheckMemoryLeak();
  EXPECT_EQ(Leak(c.stored, 7, 4), log_.Messages().at(0));
}

// Neighbouring letters differ, so a name shifted or cut one place off cannot compare equal.
std::string Letters(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('A' + i % 26);
  return s;
}

// The rows sit on both sides of the limit. Fifty letters lose the first and the remaining 49 just
// fit; sixty leave 59, of which the last ten are cut. The empty name has no first character to
// drop and must stay empty.
INSTANTIATE_TEST_SUITE_P(
    Table, MemTraceName,
    ::testing::Values(NameCase{"Empty", "", ""}, NameCase{"OneCharacter", "f", ""},
                      NameCase{"Two", "fn", "n"},
                      NameCase{"FortyNine", Letters(49), Letters(49).substr(1)},
                      NameCase{"Fifty", Letters(50), Letters(50).substr(1)},
                      NameCase{"Sixty", Letters(60), Letters(60).substr(1, 49)}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(MemTrace, SecondReleaseOfABlockIsADoubleFree) {
  void* a = QEN_OsclMemMalloc(8, "_a", 1);
  // The second block keeps the list non-empty, so releasing a again is reported with file and
  // line. Once b is gone too, the same mistake gives the separate empty-list message.
  void* b = QEN_OsclMemMalloc(8, "_b", 2);
  QEN_OsclMemFree(a, "user.cpp", 40);
  EXPECT_TRUE(log_.Messages().empty());
  QEN_OsclMemFree(a, "user.cpp", 41);
  EXPECT_EQ(std::vector<std::string>{DoubleFree("user.cpp", 41)}, log_.Messages());
  ASSERT_EQ(1u, Records().size());
  EXPECT_EQ(b, gpFenkOsclMemTrace->block);

  log_.Clear();
  QEN_OsclMemFree(b, "user.cpp", 50);
  EXPECT_EQ(nullptr, gpFenkOsclMemTrace);
  QEN_OsclMemFree(b, "user.cpp", 51);
  EXPECT_EQ(std::vector<std::string>{kEmptyListFree}, log_.Messages());
}

TEST_F(MemTrace, ReleasingAnUntracedBlockLeavesItAllocated) {
  void* traced = QEN_OsclMemMalloc(16, "_t", 3);
  char* mine = static_cast<char*>(malloc(16));
  ASSERT_NE(nullptr, mine);
  // The trace knows only the blocks in its list, so a foreign pointer is reported just like a
  // double free.
  QEN_OsclMemFree(mine, "other.c", 9);
  EXPECT_EQ(std::vector<std::string>{DoubleFree("other.c", 9)}, log_.Messages());
  memset(mine, 0x33, 16);  // still ours: a sanitizer would catch a use after release here
  free(mine);
  ASSERT_EQ(1u, Records().size());
  EXPECT_EQ(traced, gpFenkOsclMemTrace->block);
}

TEST_F(MemTrace, ReleasingNullWithoutAFailedAllocationIsADoubleFree) {
  QEN_OsclMemFree(nullptr, "n.c", 1);
  QEN_OsclMemMalloc(1, "_x", 2);
  // Null is not ignored: the one record here has a real block, so nothing matches and the release
  // is reported.
  QEN_OsclMemFree(nullptr, "n.c", 3);
  EXPECT_EQ((std::vector<std::string>{kEmptyListFree, DoubleFree("n.c", 3)}), log_.Messages());
  EXPECT_EQ(1u, Records().size());
}

TEST_F(MemTrace, ReleasesFromTheMiddleAndTheTailKeepTheOthersInOrder) {
  void* a = QEN_OsclMemMalloc(1, "_a", 1);
  void* b = QEN_OsclMemMalloc(2, "_b", 2);
  void* c = QEN_OsclMemMalloc(3, "_c", 3);
  void* d = QEN_OsclMemMalloc(4, "_d", 4);
  // Takes b from the middle and d from the tail, leaving a and c; a is then released as the head
  // and c as the only record.
  QEN_OsclMemFree(b, "", 0);
  QEN_OsclMemFree(d, "", 0);
  std::vector<const void*> blocks;
  for (const OsclMemTraceRec* r : Records()) blocks.push_back(r->block);
  EXPECT_EQ((std::vector<const void*>{a, c}), blocks);
  QEN_OsclMemFree(a, "", 0);
  QEN_OsclMemFree(c, "", 0);
  EXPECT_EQ(nullptr, gpFenkOsclMemTrace);
  QEN_OsclCheckMemoryLeak();
  EXPECT_EQ((std::vector<std::string>{kNoLeak, Total(0)}), log_.Messages());
}

TEST_F(MemTrace, ZeroBytesAreTracedLikeAnyOtherSize) {
  void* z = QEN_OsclMemMalloc(0, "_zero", 77);
  ASSERT_EQ(1u, Records().size());
  // malloc(0) may return null or a unique pointer; the checks hold for both, as the record is
  // compared with whatever came back.
  EXPECT_EQ(z, gpFenkOsclMemTrace->block);
  EXPECT_EQ(0u, gpFenkOsclMemTrace->size);
  QEN_OsclCheckMemoryLeak();
  EXPECT_EQ((std::vector<std::string>{Leak("zero", 77, 0), Total(0)}), log_.Messages());
  QEN_OsclMemFree(z, "", 0);
  EXPECT_EQ(nullptr, gpFenkOsclMemTrace);
}

// Failed allocations, made certain by an address-space limit in a child process.
TEST_F(MemTrace, FailedAllocationsKeepTheirRecordsAndNullReleasesTheOldest) {
#ifdef QEN_TEST_SANITIZED_ALLOCATOR
  GTEST_SKIP() << "an address-space limit would starve the sanitizer's own allocator";
#else
  // The limit is 2 GiB, so requests of almost 4 GiB must fail. Shifting as rlim_t avoids
  // overflowing int, and the child process keeps the limit away from the other tests.
  qen_test::RunForked(qen_test::Limit(RLIMIT_AS, rlim_t{2} << 30), [&] {
    // Emulators such as qemu-user do not apply the limit to their guest.
    if (void* probe = malloc(0xFFFFFFFFu)) {
      free(probe);
      qen_test::SkipChild("the address-space limit is ignored");
    }
    EXPECT_EQ(nullptr, QEN_OsclMemMalloc(0xFFFFFFFFu, "_first", 1));
    EXPECT_EQ(nullptr, QEN_OsclMemMalloc(0xFFFFFFFEu, "_second", 2));
    void* small = QEN_OsclMemMalloc(3, "_small", 3);
    EXPECT_NE(nullptr, small);
    const std::vector<const OsclMemTraceRec*> records = Records();
    EXPECT_EQ(3u, records.size());
    if (records.size() == 3) {
      EXPECT_EQ(nullptr, records[0]->block);
    }
    // The total is unsigned 32-bit: 0xFFFFFFFF + 0xFFFFFFFE + 3 wraps to 0.
    log_.Clear();
    QEN_OsclCheckMemoryLeak();
    // Each size is printed as signed, so 0xFFFFFFFF shows as -1 and 0xFFFFFFFE as -2.
    EXPECT_EQ((std::vector<std::string>{Leak("first", 1, -1), Leak("second", 2, -2),
                                        Leak("small", 3, 3), Total(0)}),
              log_.Messages());
    QEN_OsclMemFree(nullptr, "z.c", 5);
    EXPECT_EQ(2u, Records().size());
    if (gpFenkOsclMemTrace != nullptr) {
      EXPECT_EQ(2, gpFenkOsclMemTrace->line);
    }
    QEN_OsclMemFree(nullptr, "z.c", 6);
    // Both failed records are gone by now, so this null must leave the small block's record for
    // the next call.
    QEN_OsclMemFree(nullptr, "z.c", 7);
    QEN_OsclMemFree(small, "z.c", 8);
    EXPECT_EQ(nullptr, gpFenkOsclMemTrace);
  });
#endif
}

}  // namespace
