// qen cp as a person runs it: into a directory (cp f DIR/, cp a b c DIR), a tree with -r, times and
// mode with -p, one line a file with -v, a link or a missing directory at the destination refused
// with its reason, and Ctrl-C during a full-width bar at a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/qen_run.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/volumes.h"

namespace {

using qen_test::Exists;
using qen_test::MakeTree;
using qen_test::Qen;
using qen_test::ReadFile;
using qen_test::RunOptions;
using qen_test::Snapshot;
using qen_test::Strings;
using qen_test::TempDir;
using Tree = std::map<std::string, std::string>;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(QenCpInto, AFolderTakesEachFileUnderItsOwnName) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "a=1\nb=2\nc=3\nd/\nlinkd->d\n");
  // One source with a slash after the directory here, several sources without it below: both forms
  // must end in the same place.
  EXPECT_EQ(0, Qen({"cp", t / "a", t / "d/"}).status);
  EXPECT_EQ(0, Qen({"cp", t / "b", t / "c", t / "d"}).status);
  // The whole map is compared, so a missing file, a wrong content or an extra entry in the
  // snapshot fails alike.
  EXPECT_EQ((Tree{{"a", "1"}, {"b", "2"}, {"c", "3"}}), Snapshot(t / "d"));
  // A link to a directory names that directory, as with cp.
  MakeTree(t.path(), "e=5\n");
  // Reading the result as d/e shows that the copy landed in the directory behind linkd and did not
  // replace the link.
  EXPECT_EQ(0, Qen({"cp", t / "e", t / "linkd"}).status);
  EXPECT_EQ("5", ReadFile(t / "d/e"));
}

TEST(QenCpInto, VerboseNamesEachCopy) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "a=1\nb=2\nd/\n");
  qen_test::Outcome o = Qen({"cp", "-v", t / "a", t / "b", t / "d"});
  EXPECT_EQ(0, o.status) << o.err;
  // One line a copy, in the order of the arguments; the right side is the final path (d joined
  // with the file's name), not the directory as given.
  EXPECT_EQ("'" + t / "a" + "' -> '" + t / "d/a" + "'\n'" + t / "b" + "' -> '" + t / "d/b" + "'\n",
            o.out);
}

// A refused copy: the whole of standard error (with -q), exit status 1, the tree untouched.
struct CpRefusalCase {
  // Also the last part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  Strings args;  // below $T, in the working directory $T
  std::string err;
};

// GoogleTest finds this by the argument's type and prints the row's name in its messages instead
// of the bytes of the struct.
void PrintTo(const CpRefusalCase& c, std::ostream* os) { *os << c.name; }

class QenCpRefusal : public ::testing::TestWithParam<CpRefusalCase> {};

TEST_P(QenCpRefusal, SaysWhyAndTouchesNothing) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  // One tree serves every row. d/f is itself a directory, so that copying f into d meets a
  // directory of that name; nowhere is never made, which leaves dangling without a target.
  MakeTree(t.path(), "f=1\ng=2\ntarget=old\nlg->target\ndangling->nowhere\nd/f/\ntree/x=1\n");
  const Tree before = Snapshot(t.path());
  Strings args = {"cp"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  RunOptions options;
  // With $T as the working directory the rows can use relative names, and the expected messages
  // need no temporary path in them.
  options.cwd = t.path();
  qen_test::Outcome o = Qen(args, options);
  EXPECT_EQ(1, o.status) << o.err;
  EXPECT_EQ(GetParam().err, o.err);
  EXPECT_EQ(before, Snapshot(t.path()));
}

// In the row ATreeIntoItself the destination exists, so the copy would go below it under the
// source's name: tree into tree becomes tree/tree, which lies inside the source.
INSTANTIATE_TEST_SUITE_P(
    Cases, QenCpRefusal,
    ::testing::Values(
        CpRefusalCase{"OntoALinkToAFile",
                      {"f", "lg"},
                      "qen cp: 'lg' is a symbolic link; not written through\n"},
        CpRefusalCase{"OntoADanglingLink",
                      {"f", "dangling"},
                      "qen cp: 'dangling' is a symbolic link; not written through\n"},
        CpRefusalCase{"IntoAMissingFolder",
                      {"f", "newd/"},
                      "qen cp: cannot create regular file 'newd/': Not a directory\n"},
        CpRefusalCase{"IntoAFileAsAFolder",
                      {"f", "g/"},
                      "qen cp: cannot create regular file 'g/': Not a directory\n"},
        CpRefusalCase{"SeveralOntoAFile",
                      {"f", "g", "target"},
                      "qen cp: target 'target' is not a directory\n"},
        CpRefusalCase{"OntoAFolderOfItsName",
                      {"f", "d"},
                      "qen cp: cannot create regular file 'd/f': Is a directory\n"},
        CpRefusalCase{"ATreeIntoItself",
                      {"-r", "tree", "tree"},
                      "qen cp: cannot copy a directory, 'tree', into itself, 'tree/tree'\n"},
        CpRefusalCase{"ATreeWithoutR",
                      {"tree", "copy"},
                      "qen cp: cannot copy 'tree': not a regular file (a directory)\n"}),
    [](const ::testing::TestParamInfo<CpRefusalCase>& row) { return std::string(row.param.name); });

TEST(QenCpTree, RecursiveCopiesFoldersFilesAndLinks) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "s/a=1\ns/sub/b=2\ns/sub/deeper/c=3\ns/empty/\ns/link->sub/b\n.hidden=x\n");
  for (const char* flag : {"-r", "-R", "--recursive"}) {
    // A copy left from the previous flag would be an existing directory, and the next round would
    // land in copy/s instead of being copy.
    qen_test::RemoveAll(t / "copy");
    qen_test::Outcome o = Qen({"cp", flag, t / "s", t / "copy"});
    EXPECT_EQ(0, o.status) << flag << ": " << o.err;
    EXPECT_EQ(Snapshot(t / "s"), Snapshot(t / "copy")) << flag;
  }
  // Into an existing directory: below it, under the source's name.
  MakeTree(t.path(), "into/\n");
  EXPECT_EQ(0, Qen({"cp", "-r", t / "s", t / "into"}).status);
  EXPECT_EQ(Snapshot(t / "s"), Snapshot(t / "into/s"));
  // The comparisons above would also hold for two equally wrong snapshots; spelling out the source
  // rules that out and shows that copying left it as it was.
  EXPECT_EQ((Tree{{"a", "1"},
                  {"sub", "<dir>"},
                  {"sub/b", "2"},
                  {"sub/deeper", "<dir>"},
                  {"sub/deeper/c", "3"},
                  {"empty", "<dir>"},
                  {"link", "-> sub/b"}}),
            Snapshot(t / "s"));
  qen_test::Outcome fifo = Qen({"cp", "-r", t / "s", t / "again"});
  EXPECT_EQ(0, fifo.status);
}

TEST(QenCpTree, APipeInTheTreeIsNamedAndTheRestCopied) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "s/a=1\ns/p|\n");
  qen_test::Outcome o = Qen({"cp", "-r", t / "s", t / "c"});
  // One entry that cannot be copied sets the exit status, yet a must still arrive. A plain open of
  // the pipe for reading would wait for a writer, and none comes here.
  EXPECT_EQ(1, o.status);
  EXPECT_EQ("qen cp: cannot copy '" + t / "s/p" + "': not a regular file (a FIFO)\n", o.err);
  EXPECT_EQ("1", ReadFile(t / "c/a"));
}

TEST(QenCpPreserve, KeepsModeAndTimesOfFilesAndFolders) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "f=1\ns/g=2\n");
  ASSERT_EQ(0, chmod((t / "f").c_str(), 0640));
  ASSERT_EQ(0, chmod((t / "s/g").c_str(), 0640));
  ASSERT_EQ(0, chmod((t / "s").c_str(), 0750));
  // Access time first, then modification time. The odd nanoseconds show up a copy that keeps whole
  // seconds only. They are set once the tree is complete, since making s/g later would change the
  // time of s.
  const struct timespec times[2] = {{1000000, 5}, {2000000, 7}};
  for (const char* path : {"f", "s/g", "s"}) {
    ASSERT_EQ(0, utimensat(AT_FDCWD, (t / path).c_str(), times, 0));
  }
  RunOptions options;
  // Fixed here so that the mode of the plain copy does not depend on the caller's umask: 0777 &
  // ~022 = 0755. The modes 0640 and 0750 have no bits in 022.
  options.umask = 022;
  EXPECT_EQ(0, Qen({"cp", "-p", t / "f", t / "kept"}, options).status);
  EXPECT_EQ(0, Qen({"cp", "-rp", t / "s", t / "tree"}, options).status);
  EXPECT_EQ(0, Qen({"cp", t / "f", t / "plain"}, options).status);
  struct stat st;
  // The directory tree is the hard one: making g inside it changes its modification time, so it
  // keeps the source's only if that is set after its contents are written.
  for (const char* path : {"kept", "tree/g", "tree"}) {
    ASSERT_EQ(0, stat((t / path).c_str(), &st)) << path;
    EXPECT_EQ(std::string(path) == "tree" ? 0750u : 0640u, st.st_mode & 07777) << path;
    EXPECT_EQ(2000000, st.st_mtim.tv_sec) << path;
    EXPECT_EQ(7, st.st_mtim.tv_nsec) << path;
  }
  ASSERT_EQ(0, stat((t / "plain").c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 07777) << "without -p: 0777 less the umask";
  EXPECT_NE(2000000, st.st_mtim.tv_sec);
}

// Ctrl-C during a bar of the terminal's full width: no "^C" echoed to wrap below it.
TEST(QenCpAtATerminal, CtrlCDuringAFullWidthBarEchoesNothing) {
  QEN_REQUIRE_TOOL();
  QEN_REQUIRE_ROOT();
  TempDir t;
  qen_test::RunInMountNamespace([&] {
    // Mounted over the temporary directory, so the files must be made after it. 6 GiB leaves room
    // for a full copy of the 4 GiB source, even if its holes are written out as data.
    ASSERT_TRUE(qen_test::MountTmpfs(t.path(), "size=6g"));
    const std::string src = t / "large.bin";
    // off_t before the shift, as 4 << 30 does not fit an int. The size keeps the copy running long
    // enough to be interrupted.
    ASSERT_NO_FATAL_FAILURE(qen_test::WriteSparseFile(src, off_t{4} << 30));
    // Narrow enough that the bar takes the whole width.
    const int columns = 90;
    bool sent = false;
    qen_test::TerminalOutcome run = qen_test::TypeInTerminal(
        {"cp", src, t / "copy.bin"}, RunOptions(), columns, [&](const std::string& screen) {
          Strings frames = qen_test::StatusFrames(screen);
          // Types nothing until the newest frame shows an ETA, when the bar is surely being drawn,
          // and nothing again once the key is sent.
          if (sent || frames.empty() || !Has(frames.back(), "ETA 0:")) return std::string();
          sent = true;
          // The byte of Ctrl-C, which the terminal turns into SIGINT.
          return std::string("\x03");
        });
    // Checked first: had the copy ended before such a frame, the checks below would say nothing
    // about an interrupt.
    ASSERT_TRUE(sent) << run.screen;
    // 128 + 2, the shell's convention for an end by SIGINT.
    EXPECT_EQ(130, run.status) << run.screen;
    EXPECT_FALSE(Has(run.screen, "^C")) << run.screen;
    for (const std::string& frame : qen_test::StatusFrames(run.screen)) {
      // 89 of 90 columns. An echoed "^C" would take two more, 91 in all, and wrap onto the next
      // line. The size counts bytes, so a frame must hold single-byte characters only.
      EXPECT_EQ(static_cast<size_t>(columns - 1), frame.size()) << frame;
    }
    EXPECT_TRUE(Has(run.screen, "cancelling\r\nqen cp: cancelled; ")) << run.screen;
    EXPECT_FALSE(Exists(t / "copy.bin"));
    ASSERT_TRUE(qen_test::Unmount(t.path()));
  });
}

}  // namespace
