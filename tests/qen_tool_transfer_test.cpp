// qen cp and qen mv run as separate programs: a copy and its failures as the library reports
// them, a copy onto a full volume, a merge or hand-over and what it left behind and why, and the
// permission bits of the files they create.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/log_lines.h"
#include "support/qen_run.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/volumes.h"

namespace {

using qen_test::Exists;
using qen_test::Lines;
using qen_test::MakeTree;
using qen_test::Outcome;
using qen_test::Qen;
using qen_test::ReadFile;
using qen_test::RunOptions;
using qen_test::Snapshot;
using qen_test::Strings;
using qen_test::TempDir;

TEST(QenTool, CpCopiesAndFailsAsTheLibraryDoes) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "src=" + std::string(300000, 'q') + "\n");
  Outcome o = Qen({"-q", "cp", t / "src", t / "dst"});
  EXPECT_EQ(0, o.status);
  EXPECT_EQ("", o.err) << "no progress bar off a terminal";
  EXPECT_EQ(ReadFile(t / "src"), ReadFile(t / "dst"));
  Outcome missing = Qen({"--log", "cp", t / "missing", t / "dst2"});
  EXPECT_EQ(1, missing.status);
  EXPECT_NE(std::string::npos,
            missing.err.find(qen_test::UnableToOpen("src", t / "missing", ENOENT)));
  EXPECT_FALSE(Exists(t / "dst2"));
}

TEST(QenTool, MvMergesOrHandsOverAndChecksWhatIsLeft) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "s/f=1\ns/sub/g=2\ns/.h=3\nd/old=0\n");
  Outcome merged = Qen({"-q", "mv", t / "s", t / "d"});
  EXPECT_EQ(0, merged.status) << merged.err;
  EXPECT_EQ((std::map<std::string, std::string>{
                {"old", "0"}, {"f", "1"}, {"sub", "<dir>"}, {"sub/g", "2"}, {".h", "3"}}),
            Snapshot(t / "d"));
  EXPECT_TRUE(Snapshot(t / "s").empty()) << "the merged source folder stays, emptied";

  MakeTree(t.path(), "s2/x=9\n");
  EXPECT_EQ(0, Qen({"mv", t / "s2", t / "new"}).status);
  EXPECT_FALSE(Exists(t / "s2")) << "a missing destination: the folder is renamed there whole";
  EXPECT_EQ("9", ReadFile(t / "new/x"));

  Outcome no_source = Qen({"mv", t / "missing", t / "d"});
  EXPECT_EQ(1, no_source.status);
  EXPECT_NE(std::string::npos, no_source.err.find("nothing was moved"));
  Outcome file_source = Qen({"-q", "mv", t / "d/f", t / "new"});
  EXPECT_EQ(0, file_source.status) << "a file is moved into a folder" << file_source.err;
  EXPECT_EQ("1", ReadFile(t / "new/f"));
}

TEST(QenTool, MvReportsFilesLeftBehind) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  // A directory at the destination where the source has a file: that copy fails, the file stays.
  MakeTree(t.path(), "s/clash=1\ns/ok=2\nd/clash/\n");
  Outcome o = Qen({"mv", t / "s", t / "d"});
  EXPECT_EQ(1, o.status);
  EXPECT_NE(std::string::npos, o.err.find("1 entry was not moved")) << o.err;
  EXPECT_EQ("1", ReadFile(t / "s/clash"));
  EXPECT_EQ("2", ReadFile(t / "d/ok"));
}

// The message of a move that left entries names the first few, quoted, and why each stayed.
TEST(QenTool, MvNamesWhatItLeftAndWhy) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(),
           "s/clash=1\ns/ok=2\ns/sub/g=3\ns/fifo|\ns/dangling->nowhere\nd/clash/\nd/sub=x\n");
  qen_test::WriteFile(t / "s/new\nline", "4");
  ASSERT_EQ(0, symlink("elsewhere", (t / "d/new\nline").c_str()));
  Outcome o = Qen({"-q", "mv", t / "s", t / "d"});
  EXPECT_EQ(1, o.status);
  const std::string s = t / "s";
  const std::string d = t / "d";
  EXPECT_EQ(0u, o.err.find("qen mv: 5 entries were not moved and remain below '" + s + "'\n"))
      << o.err;
  for (const std::string& line :
       Strings{"qen mv: not moved: '" + s + "/clash': '" + d + "/clash' is a directory\n",
               "qen mv: not moved: '" + s + "/sub/g': '" + d +
                   "/sub' is a file where the source has " + "a folder\n",
               "qen mv: not moved: '" + s + "/fifo': not a regular file (a FIFO)\n",
               "qen mv: not moved: '" + s + "/dangling': a symbolic link that leads nowhere\n",
               "qen mv: not moved: '" + s + "/new'$'\\n''line': '" + d +
                   "/new'$'\\n''line' is a symbolic link, which is never written through\n"}) {
    EXPECT_NE(std::string::npos, o.err.find(line)) << line << "in\n" << o.err;
  }
  EXPECT_EQ(6u, Lines(o.err)) << o.err;
  EXPECT_EQ("2", ReadFile(t / "d/ok"));

  // Beyond the first five the rest are counted.
  TempDir many;
  std::string tree = "s/\nd/\n";
  for (int i = 0; i < 8; ++i) tree += "s/f" + std::to_string(i) + "|\n";
  MakeTree(many.path(), tree);
  Outcome more = Qen({"-q", "mv", many / "s", many / "d"});
  EXPECT_EQ(1, more.status);
  EXPECT_NE(std::string::npos, more.err.find("qen mv: and 3 more not moved\n")) << more.err;
  EXPECT_EQ(7u, Lines(more.err)) << more.err;
}

// A write that fails mid-copy: the library logs only how far it got, and the error it left says
// why.
TEST(QenTool, CpOntoAFullVolumeSaysNoSpaceLeft) {
  QEN_REQUIRE_TOOL();
  QEN_REQUIRE_ROOT();
  TempDir t;
  qen_test::RunInMountNamespace([&] {
    MakeTree(t.path(), "full/\nsrc=" + std::string(3 << 20, 'z') + "\n");
    ASSERT_TRUE(qen_test::MountTmpfs(t / "full", "size=1m"));
    Outcome o = Qen({"-q", "cp", t / "src", t / "full/copy"});
    EXPECT_EQ(1, o.status);
    EXPECT_EQ("qen cp: cannot copy '" + t / "src" + "' to '" + t / "full/copy" +
                  "': No space left on device\n",
              o.err);
    ASSERT_TRUE(qen_test::Unmount(t / "full"));
  });
}

// Copies are created with the permission bits 0777 less the umask: the library's rule, which
// the help of cp and mv tells.
struct ModeCase {
  const char* name;
  const char* command;  // "cp" or "mv"
  int umask;
  int existing_mode;  // of a destination file there before, or -1
  int mode;           // of the destination file afterwards
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class QenCopyMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(QenCopyMode, NewFilesGet0777LessTheUmask) {
  QEN_REQUIRE_TOOL();
  const ModeCase& c = GetParam();
  TempDir t;
  MakeTree(t.path(), "s/photo.jpg=data\nd/\n");
  ASSERT_EQ(0, chmod((t / "s/photo.jpg").c_str(), 0644));
  if (c.existing_mode >= 0) {
    qen_test::WriteFile(t / "d/photo.jpg", "old");
    ASSERT_EQ(0, chmod((t / "d/photo.jpg").c_str(), static_cast<mode_t>(c.existing_mode)));
  }
  RunOptions options;
  options.umask = c.umask;
  Strings args = std::string(c.command) == "cp"
                     ? Strings{"-q", "cp", t / "s/photo.jpg", t / "d/photo.jpg"}
                     : Strings{"-q", "mv", t / "s", t / "d"};
  Outcome o = Qen(args, options);
  ASSERT_EQ(0, o.status) << o.err;
  struct stat st;
  ASSERT_EQ(0, lstat((t / "d/photo.jpg").c_str(), &st));
  EXPECT_EQ(c.mode, static_cast<int>(st.st_mode & 07777));
  EXPECT_EQ("data", ReadFile(t / "d/photo.jpg"));
  Outcome help = Qen({c.command, "--help"});
  EXPECT_NE(std::string::npos, help.out.find("permission bits 0777 less")) << help.out;
}

const ModeCase kModes[] = {
    {"CpWithUmask022IsExecutable", "cp", 022, -1, 0755},
    {"CpWithUmask077", "cp", 077, -1, 0700},
    {"CpWithUmask0", "cp", 0, -1, 0777},
    {"CpOverAnExistingFileKeepsItsMode", "cp", 022, 0600, 0600},
    {"MvIntoAFolderWithUmask022", "mv", 022, -1, 0755},
    {"MvIntoAFolderWithUmask027", "mv", 027, -1, 0750},
};

INSTANTIATE_TEST_SUITE_P(Cases, QenCopyMode, ::testing::ValuesIn(kModes), qen_test::RowName());

}  // namespace
