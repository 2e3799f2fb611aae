// The open-descriptor registry: registration and its duplicate lines, dropping by path (by
// hash alone), dropping the whole list, and the walk.
#include <gtest/gtest.h>
#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include "Qen_utils.h"
#include "support/log_capture.h"
#include "support/log_lines.h"

namespace {

using qen_test::Duplicate;

// Two different paths with one ELF hash (and so one hash): "ab" and "`r" fold to 0x672.
constexpr char kCollideA[] = "/mnt/ab";
// With the same prefix and the same length, only the last two characters decide: 0x61 * 16 + 0x62
// and 0x60 * 16 + 0x72 both give 0x672.
constexpr char kCollideB[] = "/mnt/`r";
// Two different non-empty paths whose hash is 0.
constexpr char kZeroA[] = "ef9l9ph3p";
constexpr char kZeroB[] = "sb8xyapop";

// Neighbouring bytes differ by 7 modulo 256 (seed 3 gives 3, 10, 17), so a shifted or partly
// filled info block fails the memcmp that checks it.
std::vector<unsigned char> Info(unsigned char seed) {
  std::vector<unsigned char> info(QEN_FD_NODE_INFO_SIZE);
  for (size_t i = 0; i < info.size(); ++i) info[i] = static_cast<unsigned char>(seed + i * 7);
  return info;
}

// Owns a list for one test and releases it at the end (ASan's leak check sees the rest).
struct List {
  Qen_UtilsFdNode* head = nullptr;
  // Runs on an empty list too, and when a failed ASSERT leaves the test early.
  ~List() { Qen_UtilsClose_allOpenFds(&head); }
  // The seed is the descriptor modulo 256, so -1 becomes 255. The info buffer lives only until
  // this call returns.
  void Add(int fd, const std::string& path) {
    const std::vector<unsigned char> info = Info(static_cast<unsigned char>(fd));
    Qen_UtilsAdd_toFdList(&head, fd, path.c_str(), info.data());
  }
  // Follows next from the head, so comparisons with the result check the order of the nodes as
  // well as which ones remain.
  std::vector<int> Fds() const {
    std::vector<int> fds;
    for (const Qen_UtilsFdNode* n = head; n != nullptr; n = n->next) fds.push_back(n->fd);
    return fds;
  }
};

TEST(FdRegistry, FirstRegistrationBecomesTheHeadAndLogsNothing) {
  qen_test::LogCapture log;
  List list;
  const std::vector<unsigned char> info = Info(3);
  Qen_UtilsAdd_toFdList(&list.head, 17, "/mnt/media_rw/A1B2", info.data());
  ASSERT_NE(nullptr, list.head);
  const Qen_UtilsFdNode& n = *list.head;
  EXPECT_EQ(17, n.fd);
  EXPECT_STREQ("/mnt/media_rw/A1B2", n.path);
  // Starts at the terminator and runs to the end of the array: the unused rest of the path buffer
  // must be zero too.
  for (size_t i = strlen(n.path); i < sizeof(n.path); ++i) ASSERT_EQ('\0', n.path[i]);
  EXPECT_EQ(hash("/mnt/media_rw/A1B2"), n.pathHash);
  EXPECT_EQ(0, memcmp(info.data(), n.info, QEN_FD_NODE_INFO_SIZE));
  EXPECT_EQ(nullptr, n.next);
  EXPECT_TRUE(log.Messages().empty());
}

// A descriptor below zero is stored like any other; its sign neither rejects the entry nor changes
// its place.
TEST(FdRegistry, RecordsNegativeDescriptorsAtTheTail) {
  List list;
  list.Add(5, "/a");
  list.Add(-1, "/b");
  list.Add(-200, "/c");
  EXPECT_EQ((std::vector<int>{5, -1, -200}), list.Fds());
}

TEST(FdRegistry, ThirdRegistrationOfAHashLogsOneLinePerEarlierNodeInListOrder) {
  qen_test::LogCapture log;
  List list;
  list.Add(1, kCollideA);
  list.Add(2, "/mnt/other");
  list.Add(3, kCollideB);
  EXPECT_EQ(std::vector<std::string>{Duplicate(kCollideA, kCollideB)}, log.Messages());
  log.Clear();
  // Nodes 1 and 3 share this hash and node 2 does not, so two lines are due, the one for node 1
  // first. The line names both paths, which may differ.
  list.Add(4, kCollideA);
  EXPECT_EQ(
      (std::vector<std::string>{Duplicate(kCollideA, kCollideA), Duplicate(kCollideB, kCollideA)}),
      log.Messages());
  // A duplicate is only reported: the new node is still appended and the earlier ones stay.
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), list.Fds());
}

TEST(FdRegistry, PathsWithHashZeroNeverLogADuplicate) {
  qen_test::LogCapture log;
  List list;
  // The premise of the test: with any other hash, the second kZeroA below would be an ordinary
  // duplicate and would log a line.
  ASSERT_EQ(0u, hash(kZeroA));
  ASSERT_EQ(0u, hash(kZeroB));
  for (int i = 0; i < 3; ++i) list.Add(i, "");
  list.Add(3, kZeroA);
  list.Add(4, kZeroA);
  list.Add(5, kZeroB);
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_EQ(6u, list.Fds().size());
}

TEST(FdRegistry, KeepsTheFirst4096CharactersAndHashesTheWholePath) {
  qen_test::LogCapture log;
  List list;
  std::string path = "/";
  for (int i = 0; path.size() < 5000; ++i) path += static_cast<char>('a' + i % 26);
  const std::string cut = path.substr(0, QEN_PATH_MAX);
  // Without this difference the drops below could not tell a hash of the whole path from a hash of
  // the stored part.
  ASSERT_NE(hash(path.c_str()), hash(cut.c_str()));
  list.Add(9, path);
  list.Add(10, "/keep");
  ASSERT_NE(nullptr, list.head);
  EXPECT_EQ(cut, std::string(list.head->path));
  // The array holds one character more than QEN_PATH_MAX, so a path cut at the limit still ends in
  // a terminator.
  EXPECT_EQ('\0', list.head->path[QEN_PATH_MAX]);
  EXPECT_EQ(hash(path.c_str()), list.head->pathHash);

  // The stored text does not find its own node, because the node carries the hash of the uncut
  // path. A caller has to drop with the same path it registered.
  Qen_UtilsRemove_MountPath(&list.head, cut.c_str());
  EXPECT_EQ((std::vector<int>{9, 10}), list.Fds());
  Qen_UtilsRemove_MountPath(&list.head, path.c_str());
  EXPECT_EQ(std::vector<int>{10}, list.Fds());
  EXPECT_TRUE(log.Messages().empty());
}

struct DropCase {
  const char* name;
  std::vector<std::string> paths;  // registered with descriptors 0, 1, 2, ...
  std::string dropped;
  // Descriptors equal positions in paths, so this lists the surviving positions in order: dropping
  // "/x" from "/y", "/x", "/z" leaves 0 and 2.
  std::vector<int> left;
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class FdRegistryDrop : public ::testing::TestWithParam<DropCase> {};

TEST_P(FdRegistryDrop, UnlinksEveryNodeWithThePathsHash) {
  const DropCase& c = GetParam();
  qen_test::LogCapture log;
  List list;
  for (size_t i = 0; i < c.paths.size(); ++i) list.Add(static_cast<int>(i), c.paths[i]);
  // Repeated paths log duplicate lines while the list is built; clearing them lets the last check
  // see the drop alone.
  log.Clear();
  Qen_UtilsRemove_MountPath(&list.head, c.dropped.c_str());
  EXPECT_EQ(c.left, list.Fds());
  EXPECT_TRUE(log.Messages().empty());
}

// The rows differ in where the matches sit, since unlinking the head, a run of nodes or the tail
// changes different pointers. In SameHashOtherPath, dropping kCollideB also removes descriptor 0,
// registered as kCollideA, and leaves only 1.
INSTANTIATE_TEST_SUITE_P(
    Table, FdRegistryDrop,
    ::testing::Values(DropCase{"FirstTwo", {"/x", "/x", "/y", "/z"}, "/x", {2, 3}},
                      DropCase{"OnlyNode", {"/x"}, "/x", {}},
                      DropCase{"Middle", {"/y", "/x", "/z"}, "/x", {0, 2}},
                      DropCase{"Tail", {"/y", "/z", "/x"}, "/x", {0, 1}},
                      DropCase{"Scattered", {"/x", "/y", "/x", "/z", "/x"}, "/x", {1, 3}},
                      DropCase{"EveryNode", {"/x", "/x", "/x"}, "/x", {}},
                      DropCase{"NoMatch", {"/x", "/y"}, "/q", {0, 1}},
                      DropCase{"EmptyList", {}, "/x", {}},
                      DropCase{"SameHashOtherPath", {kCollideA, "/y", kCollideB}, kCollideB, {1}},
                      DropCase{"EmptyPath", {"", "/y", ""}, "", {1}},
                      DropCase{"EveryHashZeroPath", {kZeroA, "", "/y", kZeroB}, "", {2}},
                      DropCase{"HashZeroPathDropsEmptyPaths", {"", "/y", ""}, kZeroA, {1}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(FdRegistry, DroppingTheWholeListClearsTheHead) {
  qen_test::LogCapture log;
  List list;
  Qen_UtilsClose_allOpenFds(&list.head);  // an empty list
  EXPECT_EQ(nullptr, list.head);
  for (int i = 0; i < 5; ++i) list.Add(i, "/mnt/n" + std::to_string(i));
  Qen_UtilsClose_allOpenFds(&list.head);
  EXPECT_EQ(nullptr, list.head);
  // The list can be used again at once, without the caller clearing the head.
  list.Add(7, "/mnt/n0");
  // "/mnt/n0" was also in the released list, so the empty log below shows that no old node is
  // still compared.
  EXPECT_EQ(std::vector<int>{7}, list.Fds());
  EXPECT_TRUE(log.Messages().empty());
}

TEST(FdRegistry, WalkChangesNothing) {
  qen_test::LogCapture log;
  // A null head is simply an empty list for the walk.
  Qen_UtilsPrint_allOpenFds(nullptr);
  List list;
  list.Add(1, "/a");
  list.Add(2, "/b");
  Qen_UtilsFdNode* head = list.head;
  Qen_UtilsPrint_allOpenFds(list.head);
  EXPECT_EQ(head, list.head);
  EXPECT_EQ((std::vector<int>{1, 2}), list.Fds());
  EXPECT_TRUE(log.Messages().empty());
}

// Each call has one null argument, and each rejected registration its own descriptor, so a node
// added by mistake would show in the final list by its number.
TEST(FdRegistry, NullArgumentsChangeNothing) {
  List list;
  list.Add(1, "/a");
  const std::vector<unsigned char> info = Info(0);
  Qen_UtilsAdd_toFdList(nullptr, 2, "/a", info.data());
  Qen_UtilsAdd_toFdList(&list.head, 3, nullptr, info.data());
  Qen_UtilsAdd_toFdList(&list.head, 4, "/a", nullptr);
  Qen_UtilsRemove_MountPath(nullptr, "/a");
  Qen_UtilsRemove_MountPath(&list.head, nullptr);
  Qen_UtilsClose_allOpenFds(nullptr);
  EXPECT_EQ(std::vector<int>{1}, list.Fds());
}

}  // namespace
