// qen mv as a person runs it: a merge that replaces a namesake only as asked (-n, -i, -b, -u, and
// told on a terminal), refusals before anything is touched, one file and a link moved as mv
// moves them, dry runs of mv and mirror, what a directory that clashes or refuses leaves, and the
// status line and Ctrl-C at a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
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
using qen_test::TypeInTerminal;
using Tree = std::map<std::string, std::string>;

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1. The tests
// use it to show that no line beyond the expected ones was printed.
size_t Lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// A plain substring test for output of which only a part is fixed. Where the whole text matters
// the tests compare with EXPECT_EQ instead.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The README's own example: photos merged into backup, whose a.jpg is also linked from a
// snapshot elsewhere.
void MakePhotos(const TempDir& t) {
  // Gives a merge one of each kind: a.jpg has a namesake in backup, b.jpg has none, and sub is a
  // folder that backup lacks.
  MakeTree(t.path(), "photos/a.jpg=new\nphotos/b.jpg=b\nphotos/sub/c=c\nbackup/a.jpg=old\n");
  // A hard link, so backup/a.jpg and snapshot are one inode. A merge that wrote into the old file
  // in place would change snapshot too; one that puts a new file under the name leaves snapshot
  // reading "old".
  ASSERT_EQ(0, link((t / "backup/a.jpg").c_str(), (t / "snapshot").c_str()));
}

TEST(QenMvMerge, NoClobberLeavesANamesakeAtBothPlacesAndMovesTheRest) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakePhotos(t);
  // Both spellings run on the same tree. The second run finds b.jpg and sub already moved and only
  // a.jpg left to clash, so it must report the same single file again.
  for (const char* flag : {"-n", "--no-clobber"}) {
    qen_test::Outcome o = Qen({"mv", flag, t / "photos", t / "backup"});
    // A file kept because of -n is what was asked for, so the status is 0 although standard error
    // carries a line about it.
    EXPECT_EQ(0, o.status) << o.err;
    EXPECT_EQ("qen mv: 1 file was not replaced and stays at the source (a namesake stands at '" +
                  t / "backup" + "')\n",
              o.err);
    EXPECT_EQ("new", ReadFile(t / "photos/a.jpg"));
    EXPECT_EQ("old", ReadFile(t / "backup/a.jpg"));
    EXPECT_EQ("old", ReadFile(t / "snapshot"));
    EXPECT_EQ("b", ReadFile(t / "backup/b.jpg"));
    EXPECT_EQ("c", ReadFile(t / "backup/sub/c"));
  }
}

// With -n whatever stands at the destination is left alone: a link, a directory, a FIFO.
TEST(QenMvMerge, NoClobberLeavesAnyNamesakeAlone) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "s/link=1\ns/dir=2\ns/fifo=3\nd/link->elsewhere\nd/dir/\nd/fifo|\n");
  qen_test::Outcome o = Qen({"mv", "-n", t / "s", t / "d"});
  EXPECT_EQ(0, o.status) << o.err;
  // Comparing the whole source shows that all three files stayed, each with its own content,
  // whatever kind of entry held the name in d.
  EXPECT_EQ((Tree{{"link", "1"}, {"dir", "2"}, {"fifo", "3"}}), Snapshot(t / "s"));
  EXPECT_FALSE(Exists(t / "elsewhere"));
}

TEST(QenMvMerge, BackupKeepsTheOldFileAsNameTildeAndItsLinksUntouched) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakePhotos(t);
  qen_test::Outcome o = Qen({"mv", "-b", t / "photos", t / "backup"});
  EXPECT_EQ(0, o.status) << o.err;
  EXPECT_EQ("", o.err);
  // The snapshot holds the complete backup folder, so a stray temporary file or a second backup
  // copy would fail this as well as a missing a.jpg~.
  EXPECT_EQ(
      (Tree{{"a.jpg", "new"}, {"a.jpg~", "old"}, {"b.jpg", "b"}, {"sub", "<dir>"}, {"sub/c", "c"}}),
      Snapshot(t / "backup"));
  EXPECT_EQ("old", ReadFile(t / "snapshot")) << "the merge wrote into a file linked elsewhere";
}

// A namesake that cannot be kept as NAME~ (a directory of that name is in the way) is not replaced,
// and the move says why.
TEST(QenMvMerge, BackupThatCannotBeMadeLeavesTheFileAndSaysWhy) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  // The folder a~ has a file in it, so the check at the end can tell that it was neither replaced
  // nor emptied to make room for the backup.
  MakeTree(t.path(), "s/a=new\nd/a=old\nd/a~/x=1\n");
  qen_test::Outcome o = Qen({"mv", "-b", t / "s", t / "d"});
  // Unlike a file kept by -n, this one was meant to be replaced and could not be, so the run
  // counts as failed.
  EXPECT_EQ(1, o.status);
  EXPECT_EQ("qen mv: 1 entry was not moved and remains below '" + t / "s" +
                "'\nqen mv: not moved: '" + t / "s/a" + "': '" + t / "d/a" +
                "' could not be kept as '" + t / "d/a~" +
                "' (Is a directory), so it was not replaced\n",
            o.err);
  EXPECT_EQ("old", ReadFile(t / "d/a"));
  EXPECT_EQ("new", ReadFile(t / "s/a"));
  EXPECT_EQ("1", ReadFile(t / "d/a~/x"));
}

// Stamps access and modification time alike. With AT_SYMLINK_NOFOLLOW a link would be stamped
// itself, not the file it leads to.
void SetTime(const std::string& path, time_t seconds) {
  // The nanoseconds are zero, so two files given the same number of seconds have exactly equal
  // times, which the "same" pair of the -u test relies on.
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

TEST(QenMvMerge, UpdateReplacesOnlyByANewerFile) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "s/older=s1\ns/newer=s2\ns/same=s3\nd/older=d1\nd/newer=d2\nd/same=d3\n");
  // Three pairs, source against destination: 1000 against 2000 is older and stays, 3000 against
  // 2000 is newer and replaces, and 2000 against 2000 is a tie, which must stay as well.
  SetTime(t / "s/older", 1000);
  SetTime(t / "d/older", 2000);
  SetTime(t / "s/newer", 3000);
  SetTime(t / "d/newer", 2000);
  SetTime(t / "s/same", 2000);
  SetTime(t / "d/same", 2000);
  qen_test::Outcome o = Qen({"mv", "-u", t / "s", t / "d"});
  EXPECT_EQ(0, o.status) << o.err;
  EXPECT_EQ((Tree{{"older", "d1"}, {"newer", "s2"}, {"same", "d3"}}), Snapshot(t / "d"));
  // The two that did not replace anything remain at the source with their own content; only
  // "newer" has left it.
  EXPECT_EQ((Tree{{"older", "s1"}, {"same", "s3"}}), Snapshot(t / "s"));
}

// -i asks at the terminal for each namesake; "y" replaces it, anything else keeps it.
TEST(QenMvMerge, InteractiveAsksForEachNamesakeAtATerminal) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "s/a=new a\ns/b=new b\ns/c=c\nd/a=old a\nd/b=old b\n");
  // The number of questions answered so far. The callback keeps it between calls, because it is
  // handed the screen's text again each time and must not answer the same question twice.
  size_t answered = 0;
  qen_test::TerminalOutcome run = TypeInTerminal(
      {"mv", "-i", t / "s", t / "d"}, RunOptions(), 100, [&](const std::string& screen) {
        size_t asked = 0;
        // Counts every "? " on the screen so far. With one question shown and none answered, 1 > 0
        // and "y" is typed; the same screen again gives 1 <= 1 and nothing is typed; the second
        // question gives 2 > 1 and "n" is typed.
        for (size_t at = screen.find("? "); at != std::string::npos;
             at = screen.find("? ", at + 1)) {
          ++asked;
        }
        if (asked <= answered) return std::string();
        // The first name asked about is replaced, the second kept.
        return std::string(answered++ == 0 ? "y\n" : "n\n");
      });
  EXPECT_EQ(0, run.status) << run.screen;
  EXPECT_EQ(2u, answered) << run.screen;
  // The order in which a folder's entries are read is not fixed, so the test finds out which name
  // was asked about first and derives from it which file got the "y".
  const bool a_first = run.screen.find("overwrite '" + t / "d/a" + "'? ") <
                       run.screen.find("overwrite '" + t / "d/b" + "'? ");
  const std::string replaced = a_first ? "a" : "b";
  const std::string kept = a_first ? "b" : "a";
  EXPECT_EQ("new " + replaced, ReadFile(t / "d/" + replaced));
  EXPECT_EQ("old " + kept, ReadFile(t / "d/" + kept));
  EXPECT_EQ("new " + kept, ReadFile(t / "s/" + kept));
  EXPECT_EQ("c", ReadFile(t / "d/c")) << "a file without a namesake is not asked about";
  EXPECT_TRUE(Has(run.screen, "1 file was not replaced and stays at the source")) << run.screen;
}

TEST(QenMvMerge, InteractiveReadsTheAnswerFromStandardInput) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "s/a=new\nd/a=old\n");
  RunOptions no;
  // The answer comes through standard input with no terminal, and the question is then looked for
  // on standard error.
  no.input = "n\n";
  qen_test::Outcome o = Qen({"mv", "-i", t / "s", t / "d"}, no);
  EXPECT_EQ(0, o.status) << o.err;
  EXPECT_TRUE(Has(o.err, "qen mv: overwrite '" + t / "d/a" + "'? ")) << o.err;
  EXPECT_EQ("old", ReadFile(t / "d/a"));
  // The refused first run left both files where they were, so the second can ask the same question
  // and get the other answer.
  RunOptions yes;
  yes.input = "y\n";
  EXPECT_EQ(0, Qen({"mv", "--interactive", t / "s", t / "d"}, yes).status);
  EXPECT_EQ("new", ReadFile(t / "d/a"));
  EXPECT_FALSE(Exists(t / "s/a"));
}

// Without an option the merge replaces; on a terminal it says so before and after.
TEST(QenMvMerge, SaysOnATerminalHowManyFilesItWillReplaceAndReplaced) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakePhotos(t);
  qen_test::TerminalOutcome run =
      qen_test::InTerminal({"mv", t / "photos", t / "backup"}, RunOptions(), 200);
  EXPECT_EQ(0, run.status) << run.screen;
  // Messages read from the terminal end in "\r\n", since the terminal turns each newline into that
  // pair; output caught through a pipe has a bare "\n".
  const size_t before =
      run.screen.find("qen mv: 1 file of '" + t / "backup" +
                      "' will be replaced by its namesake from '" + t / "photos" + "'\r\n");
  const size_t after = run.screen.find("qen mv: replaced 1 file of '" + t / "backup" + "'\r\n");
  // Both positions must be checked before they are compared: npos is the largest size_t, so a
  // missing second message would still pass as coming after the first.
  EXPECT_NE(std::string::npos, before) << run.screen;
  EXPECT_NE(std::string::npos, after) << run.screen;
  EXPECT_LT(before, after) << run.screen;
  EXPECT_EQ("new", ReadFile(t / "backup/a.jpg"));

  // With -b the old files are kept, and still counted as replaced.
  TempDir b;
  // A fresh tree is needed, as the run above has already used up the namesake in the first one.
  MakePhotos(b);
  qen_test::TerminalOutcome backup =
      qen_test::InTerminal({"mv", "-b", b / "photos", b / "backup"}, RunOptions(), 200);
  EXPECT_EQ(0, backup.status) << backup.screen;
  EXPECT_TRUE(Has(backup.screen, "(the old ones kept as NAME~)\r\n")) << backup.screen;
  EXPECT_TRUE(Has(backup.screen, "qen mv: replaced 1 file of '" + b / "backup" + "'\r\n"))
      << backup.screen;

  // Off a terminal, and where nothing is replaced, nothing is said.
  TempDir u;
  MakePhotos(u);
  qen_test::Outcome piped = Qen({"mv", u / "photos", u / "backup"});
  EXPECT_EQ(0, piped.status);
  EXPECT_EQ("", piped.err);
  // The file x has no namesake in backup, so this run is at a terminal but replaces nothing, and
  // the word "replace" must not turn up at all.
  MakeTree(u.path(), "fresh/x=1\n");
  qen_test::TerminalOutcome none =
      qen_test::InTerminal({"mv", u / "fresh", u / "backup"}, RunOptions(), 200);
  EXPECT_EQ(0, none.status);
  EXPECT_FALSE(Has(none.screen, "replace")) << none.screen;
}

TEST(QenMvMerge, VerboseNamesEachFileMoved) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  // The folder sub exists on both sides and is merged file by file, while new is missing from d
  // and can move as one entry.
  MakeTree(t.path(), "s/a=1\ns/sub/b=2\ns/new/deeper/c=3\nd/sub/\n");
  for (const char* flag : {"-v", "--verbose"}) {
    qen_test::Outcome o = Qen({"mv", flag, t / "s", t / "d"});
    EXPECT_EQ(0, o.status) << o.err;
    EXPECT_TRUE(Has(o.out, "'" + t / "s/a" + "' -> '" + t / "d/a" + "'\n")) << o.out;
    EXPECT_TRUE(Has(o.out, "'" + t / "s/sub/b" + "' -> '" + t / "d/sub/b" + "'\n")) << o.out;
    EXPECT_TRUE(Has(o.out, "'" + t / "s/new" + "' -> '" + t / "d/new" + "'\n")) << o.out;
    // Three lines for a, sub/b and new: the file new/deeper/c gets no line, because it travelled
    // inside its folder.
    EXPECT_EQ(3u, Lines(o.out)) << o.out;
    // The first run emptied the source into d. Removing d and making the tree again gives the
    // second spelling the same start.
    qen_test::RemoveAll(t / "d");
    MakeTree(t.path(), "s/a=1\ns/sub/b=2\ns/new/deeper/c=3\nd/sub/\n");
  }
  // Here the destination does not exist, so the source moves as a whole with a single line. The
  // next command takes its file from the folder this one made, so the order matters.
  qen_test::Outcome whole = Qen({"mv", "-v", t / "s", t / "fresh"});
  EXPECT_EQ("'" + t / "s" + "' -> '" + t / "fresh" + "'\n", whole.out);
  qen_test::Outcome one = Qen({"mv", "-v", t / "fresh/a", t / "one"});
  EXPECT_EQ("'" + t / "fresh/a" + "' -> '" + t / "one" + "'\n", one.out);
}

// A failing or refused mv: the whole of standard error (with -q), exit status 1, and the tree
// untouched.
struct RefusalCase {
  // Also becomes the test's name, so it may hold only letters, digits and underscores, and must
  // differ from row to row.
  const char* name;
  const char* cwd;  // below $T
  // What follows "mv" on the command line, with "$T" standing for the case's own directory.
  Strings args;
  std::string err;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of a dump
// of the struct's bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Replaces every "$T", as a row may name the directory more than once. Each search begins again at
// the start of the text, so root must not hold "$T" itself.
std::string Expand(std::string text, const std::string& root) {
  for (size_t at; (at = text.find("$T")) != std::string::npos;) text.replace(at, 2, root);
  return text;
}

class QenMvRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(QenMvRefusal, SaysWhyAndTouchesNothing) {
  QEN_REQUIRE_TOOL();
  const RefusalCase& c = GetParam();
  TempDir t;
  // One tree serves all rows. The file a.jpg beside photos would show a merge of photos into its
  // parent, dd/f is a folder in the way of the file f, and the joined strings make other/linkd a
  // file in the way of the link.
  MakeTree(t.path(),
           "photos/a.jpg=1\na.jpg=old\nd/f=2\nf=3\ndd/f/\nlinkd->d\nother/"
           "linkd=4\nlf->f\ndangling->nowhere\n");
  const Tree before = Snapshot(t.path());
  Strings args = {"mv"};
  for (const std::string& a : c.args) args.push_back(Expand(a, t.path()));
  RunOptions options;
  // Rows with relative names depend on this directory, and the messages must repeat the names as
  // they were typed.
  options.cwd = t / c.cwd;
  qen_test::Outcome o = Qen(args, options);
  EXPECT_EQ(1, o.status) << o.err;
  EXPECT_EQ(Expand(c.err, t.path()), o.err);
  // Names, kinds and contents are compared over the whole directory, so a refusal that came after
  // a first step had been made would show here.
  EXPECT_EQ(before, Snapshot(t.path()));
}

// The names in the messages follow from what the destination is. With "f" and "dd", dd is a
// folder, so the target is dd/f and the message names that; with "d" and "f", f is no folder and
// is itself the target.
INSTANTIATE_TEST_SUITE_P(
    Cases, QenMvRefusal,
    ::testing::Values(
        RefusalCase{"IntoItsOwnParentFolder",
                    "",
                    {"photos", "."},
                    "qen mv: 'photos' and './photos' are the same file\n"},
        RefusalCase{"IntoItsOwnParentFolderByAnotherPath",
                    "photos",
                    {"../photos", "$T"},
                    "qen mv: '../photos' and '$T/photos' are the same file\n"},
        RefusalCase{"AFolderOntoAFile",
                    "",
                    {"d", "f"},
                    "qen mv: cannot overwrite non-directory 'f' with directory 'd'\n"},
        RefusalCase{"AFolderOntoALinkToAFile",
                    "",
                    {"d", "lf"},
                    "qen mv: cannot overwrite non-directory 'lf' with directory 'd'\n"},
        RefusalCase{"AFolderOntoADanglingLink",
                    "",
                    {"d", "dangling"},
                    "qen mv: cannot overwrite non-directory 'dangling' with directory 'd'\n"},
        RefusalCase{"AFileOntoAFolder",
                    "",
                    {"f", "dd"},
                    "qen mv: cannot overwrite directory 'dd/f' with non-directory 'f'\n"},
        RefusalCase{"AFileOntoItself", "", {"f", "."}, "qen mv: 'f' and './f' are the same file\n"},
        RefusalCase{"AFileIntoAMissingFolder",
                    "",
                    {"f", "nodir/"},
                    "qen mv: cannot move 'f' to 'nodir/': Not a directory\n"},
        RefusalCase{"ALinkOntoAName",
                    "",
                    {"linkd", "other"},
                    "qen mv: cannot move the symbolic link 'linkd' to 'other/linkd': File exists "
                    "(a link is moved only to a new name)\n"}),
    [](const ::testing::TestParamInfo<RefusalCase>& row) { return std::string(row.param.name); });

// A symbolic link to a directory is moved itself, as mv moves it, and never merged: what it leads
// to stays where it is.
TEST(QenMvLink, ALinkToAFolderIsMovedNotFollowed) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "target/a=1\nlinkd->target\ndst/\n");
  qen_test::Outcome into = Qen({"mv", "-v", t / "linkd", t / "dst"});
  EXPECT_EQ(0, into.status) << into.err;
  EXPECT_EQ("'" + t / "linkd" + "' -> '" + t / "dst/linkd" + "'\n", into.out);
  // The link's text is carried over unchanged, even though a relative target is now looked up from
  // dst.
  EXPECT_EQ((Tree{{"linkd", "-> target"}}), Snapshot(t / "dst"));
  EXPECT_EQ((Tree{{"a", "1"}}), Snapshot(t / "target"));
  EXPECT_EQ(0, Qen({"mv", t / "dst/linkd", t / "renamed"}).status);
  // Indexing the snapshot map gives an empty string for a name that is absent, so a lost link
  // fails the comparison rather than ending the test.
  EXPECT_EQ("-> target", Snapshot(t.path())["renamed"]);
  EXPECT_FALSE(Exists(t / "dst/linkd"));
}

TEST(QenMvFile, MovesOneFileToANameOrIntoAFolder) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  // The commands below build on one another: g becomes d/g2, which -n then holds back from h and
  // -b finally moves onto it. A step that fails takes the later ones with it.
  MakeTree(t.path(), "f=1\nd/\ng=2\nh=old\n");
  EXPECT_EQ(0, Qen({"mv", t / "f", t / "d"}).status);
  EXPECT_EQ("1", ReadFile(t / "d/f"));
  EXPECT_FALSE(Exists(t / "f"));
  EXPECT_EQ(0, Qen({"mv", t / "g", t / "d/g2"}).status);
  EXPECT_EQ("2", ReadFile(t / "d/g2"));
  EXPECT_EQ(0, Qen({"mv", "-n", t / "d/g2", t / "h"}).status);
  EXPECT_EQ("old", ReadFile(t / "h")) << "-n keeps a file";
  EXPECT_EQ("2", ReadFile(t / "d/g2"));
  EXPECT_EQ(0, Qen({"mv", "-b", t / "d/g2", t / "h"}).status);
  EXPECT_EQ("2", ReadFile(t / "h"));
  EXPECT_EQ("old", ReadFile(t / "h~"));
  EXPECT_FALSE(Exists(t / "d/g2"));
}

// A clash of a directory of the source with a file of the destination is an entry left, also where
// that directory is empty; one entry "remains".
TEST(QenMvMerge, AFolderAgainstAFileRemainsAlsoWhenEmpty) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  // The file ok is there to show that one clash does not stop the rest of the merge.
  MakeTree(t.path(), "s/empty/\ns/ok=1\nd/empty=x\n");
  qen_test::Outcome o = Qen({"mv", t / "s", t / "d"});
  EXPECT_EQ(1, o.status);
  EXPECT_EQ("qen mv: 1 entry was not moved and remains below '" + t / "s" +
                "'\nqen mv: not moved: '" + t / "s/empty" + "': '" + t / "d/empty" +
                "' is a file where the source has a folder\n",
            o.err);
  EXPECT_EQ("1", ReadFile(t / "d/ok"));
}

// An unprivileged user's move into a directory it may not write: one line with the reason, and
// nothing moved.
TEST(QenMvPermissions, AReadOnlyFolderGivesOneLineWithTheReason) {
  QEN_REQUIRE_TOOL();
  // Changing owners and acting as another user need root, and the moves themselves must not run as
  // root, for whom the permission bits would not count.
  QEN_REQUIRE_ROOT();
  TempDir t;
  MakeTree(t.path(), "s/a=1\nf=2\nro/\nro/merge/\n");
  // The empty string is the temporary directory itself. The user must own it to be able to rename
  // s and f out of it, so that the only obstacle left is below ro.
  for (const char* path : {"", "/s", "/s/a", "/f", "/ro", "/ro/merge"}) {
    ASSERT_EQ(0, chown((t.path() + path).c_str(), qen_test::kUnprivilegedUid,
                       qen_test::kUnprivilegedGid));
  }
  // Mode 0555 still lets the user list and enter the folder but not add a name to it, so the
  // refusal comes at the move and not when looking up the destination.
  ASSERT_EQ(0, chmod((t / "ro/merge").c_str(), 0555));
  ASSERT_EQ(0, chmod((t / "ro").c_str(), 0555));
  const Tree before = Snapshot(t.path());
  qen_test::RunUnprivileged([&] {
    struct Case {
      Strings args;
      std::string err;
    };
    // A new name below ro, a merge into an existing folder, and a single file. Only the moves of a
    // folder add "nothing was moved", since only they could have stopped half way.
    const Case cases[] = {
        {{"mv", t / "s", t / "ro/new"},
         "qen mv: cannot move '" + t / "s" + "' to '" + t / "ro/new" +
             "': Permission denied; nothing was moved\n"},
        {{"mv", t / "s", t / "ro/merge"},
         "qen mv: cannot move '" + t / "s" + "' to '" + t / "ro/merge" +
             "': Permission denied; nothing was moved\n"},
        {{"mv", t / "f", t / "ro"},
         "qen mv: cannot move '" + t / "f" + "' to '" + t / "ro/f" + "': Permission denied\n"},
    };
    for (const Case& c : cases) {
      qen_test::Outcome o = Qen(c.args);
      EXPECT_EQ(1, o.status) << o.err;
      EXPECT_EQ(c.err, o.err);
    }
  });
  EXPECT_EQ(before, Snapshot(t.path()));
  chmod((t / "ro").c_str(), 0755);
  chmod((t / "ro/merge").c_str(), 0755);
}

TEST(QenDryRun, MvSaysWhatWouldHappenAndTouchesNothing) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "s/a=new\ns/b=2\ns/sub/c=3\ns/new/x=4\nd/a=old\nd/sub/\n");
  const Tree before = Snapshot(t.path());
  qen_test::Outcome o = Qen({"mv", "--dry-run", t / "s", t / "d"});
  EXPECT_EQ(0, o.status) << o.err;
  const std::string s = t / "s";
  const std::string d = t / "d";
  // The whole output is compared, so its order counts too: a, b, new, sub/c, by name. The folder
  // sub has no line of its own because d already has it.
  EXPECT_EQ("would replace '" + d + "/a' by '" + s + "/a'\nwould move '" + s + "/b' -> '" + d +
                "/b'\nwould move '" + s + "/new' -> '" + d +
                "/new' (the folder whole)\nwould move '" + s + "/sub/c' -> '" + d + "/sub/c'\n",
            o.out);
  // Dry runs change nothing, so all five commands share one tree, and the snapshot at the end
  // answers for each of them.
  qen_test::Outcome n = Qen({"mv", "--dry-run", "-n", t / "s", t / "d"});
  EXPECT_TRUE(Has(n.out, "would keep '" + s + "/a': '" + d + "/a' exists\n")) << n.out;
  qen_test::Outcome b = Qen({"mv", "--dry-run", "-b", t / "s", t / "d"});
  EXPECT_TRUE(Has(b.out, "(the old one kept as '" + d + "/a~')")) << b.out;
  qen_test::Outcome whole = Qen({"mv", "--dry-run", t / "s", t / "missing"});
  EXPECT_EQ("would move '" + s + "' -> '" + t / "missing" + "' (the folder whole)\n", whole.out);
  qen_test::Outcome one = Qen({"mv", "--dry-run", t / "s/b", t / "d"});
  EXPECT_EQ("would move '" + s + "/b' -> '" + d + "/b'\n", one.out);
  EXPECT_EQ(before, Snapshot(t.path()));
}

TEST(QenDryRun, MirrorSaysWhichFoldersWouldBeMade) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "s/a/b/\ns/.cache/x/\ns/f=1\n");
  const Tree before = Snapshot(t.path());
  qen_test::Outcome o = Qen({"mirror", "--dry-run", t / "s", t / "m"});
  EXPECT_EQ(0, o.status) << o.err;
  // A folder is named before those inside it, since it would have to be made first. The file f
  // gets no line, as mirror makes folders only.
  EXPECT_EQ("would make '" + t / "m" + "'\nwould leave out '" + t / "s/.cache" +
                "' (hidden; --hidden takes it in)\nwould make '" + t / "m/a" + "'\nwould make '" +
                t / "m/a/b" + "'\n",
            o.out);
  qen_test::Outcome hidden = Qen({"mirror", "--dry-run", "--hidden", t / "s", t / "m"});
  EXPECT_TRUE(Has(hidden.out, "would make '" + t / "m/.cache/x" + "'\n")) << hidden.out;
  EXPECT_EQ(before, Snapshot(t.path()));
}

// The status line of a long move at a terminal: the files moved, the bar, bytes, percent and
// time left; Ctrl-C at its full width ends it with one clean line and no echoed "^C", and says
// how many files are whole at both places. With -n nothing at the destination is written, the
// copy under way is taken back, and every source stays whole.
struct TerminalStopCase {
  const char* name;
  bool no_clobber;
};

void PrintTo(const TerminalStopCase& c, std::ostream* os) { *os << c.name; }

class QenMvAtATerminal : public ::testing::TestWithParam<TerminalStopCase> {};

TEST_P(QenMvAtATerminal, ShowsBytesAndTimeLeftAndStopsWithOneCleanLine) {
  QEN_REQUIRE_TOOL();
  // A mount namespace and a tmpfs of its own both need root.
  QEN_REQUIRE_ROOT();
  const bool no_clobber = GetParam().no_clobber;
  TempDir t;
  qen_test::RunInMountNamespace([&] {
    // The sparse source takes up next to no room, so 5 GiB is enough for it and one full copy of
    // its 4 GiB.
    ASSERT_TRUE(qen_test::MountTmpfs(t.path(), "size=5g"));
    MakeTree(t.path(), "src/a=new a\nsrc/b=b\ndst/a=old a\n");
    ASSERT_EQ(0, link((t / "dst/a").c_str(), (t / "snapshot").c_str()));
    const std::string big = t / "src/big.bin";
    // The shift is done in off_t because 4 << 30 is 4294967296, too large for an int. The macro is
    // needed since a fatal failure inside a helper returns only from that helper.
    ASSERT_NO_FATAL_FAILURE(qen_test::WriteSparseFile(big, off_t{4} << 30));
    const int columns = 100;
    Strings args = {"mv"};
    if (no_clobber) args.push_back("-n");
    args.push_back(t / "src");
    args.push_back(t / "dst");
    // Makes the callback type Ctrl-C once only, however often it is called with a screen that
    // still shows the total.
    bool sent = false;
    qen_test::TerminalOutcome run =
        TypeInTerminal(args, RunOptions(), columns, [&](const std::string& screen) {
          // The total appears on the screen once the big file is being counted, which is the sign
          // that a long copy is there to be interrupted.
          if (sent || !Has(screen, " / 4.0 GiB")) return std::string();
          sent = true;
          return std::string("\x03");
        });
    // If the move ended before Ctrl-C was typed, none of the checks below would mean anything.
    ASSERT_TRUE(sent) << run.screen;
    // 128 plus 2, the number of SIGINT: the usual status of a command ended by Ctrl-C.
    EXPECT_EQ(130, run.status) << run.screen;
    Strings frames = qen_test::StatusFrames(run.screen);
    bool full = false;
    for (const std::string& frame : frames) {
      // At most 99 characters on a terminal of 100 columns: the last column stays free, so the
      // line does not wrap and can be redrawn in place.
      EXPECT_LT(frame.size(), static_cast<size_t>(columns)) << frame;
      // Only frames with all the parts are measured, and each overwrites the result of the one
      // before, so the last such frame decides whether the bar reached 99 characters.
      if (Has(frame, " / 4.0 GiB") && Has(frame, "%") && Has(frame, "ETA ") && Has(frame, "] ")) {
        full = frame.size() == static_cast<size_t>(columns - 1);
      }
    }
    EXPECT_TRUE(full) << "a bar of the terminal's full width: " << run.screen;
    EXPECT_FALSE(Has(run.screen, "^C")) << run.screen;
    // The last status is the count alone, on its own line, then the message.
    const size_t last = run.screen.rfind("\r\033[K");
    ASSERT_NE(std::string::npos, last);
    // The sequence that goes back to the line's start and clears it is four characters long:
    // carriage return, escape, "[" and "K". What follows it is the text left standing on the
    // screen.
    const std::string end = run.screen.substr(last + 4);
    EXPECT_EQ(0u, end.find("qen mv: ")) << end;
    EXPECT_TRUE(Has(end, " moved\r\nqen mv: stopped after ")) << end;
    EXPECT_TRUE(Has(end, " whole at both places (copied; the source not yet removed)\r\n")) << end;
    // The count, the "stopped after" line and the line about files whole at both places; anything
    // more would be a leftover of the status line.
    EXPECT_EQ(3u, Lines(end)) << end;

    struct stat st;
    ASSERT_EQ(0, stat(big.c_str(), &st)) << "the file being copied stays at the source";
    EXPECT_EQ(off_t{4} << 30, st.st_size);
    // This holds in both rows: even where dst/a may be replaced, the old inode that snapshot
    // shares must not be written to.
    EXPECT_EQ("old a", ReadFile(t / "snapshot"));
    if (no_clobber) {
      EXPECT_EQ("old a", ReadFile(t / "dst/a"));
      EXPECT_EQ("new a", ReadFile(t / "src/a"));
      EXPECT_FALSE(Exists(t / "dst/big.bin")) << "the copy under way is taken back";
      // The file b has no namesake, and whether its turn came before the stop depends on the order
      // of the folder's entries, so either place is right as long as it is whole there.
      EXPECT_TRUE(ReadFile(t / "src/b") == "b" || ReadFile(t / "dst/b") == "b");
      // The next run makes the file whose copy was taken back (cut short here, to spare the
      // memory of a second copy of 4 GiB).
      ASSERT_EQ(0, truncate(big.c_str(), 1 << 20));
      qen_test::Outcome again = Qen({"mv", "-n", t / "src", t / "dst"});
      EXPECT_EQ(0, again.status) << again.err;
      EXPECT_EQ("old a", ReadFile(t / "dst/a"));
      ASSERT_EQ(0, stat((t / "dst/big.bin").c_str(), &st));
      // 1 << 20 is 1048576 bytes, the length the source was cut to, which tells this copy from any
      // remains of the 4 GiB one.
      EXPECT_EQ(1 << 20, st.st_size);
      EXPECT_FALSE(Exists(big));
    }
    // An ASSERT that fails above returns from the lambda, so this line is reached only when none
    // of them did.
    ASSERT_TRUE(qen_test::Unmount(t.path()));
  });
}

// The same stop is tried with and without -n; the checks on dst/a, on the copy taken back and on
// the second run apply to the "NoClobber" row alone.
INSTANTIATE_TEST_SUITE_P(Cases, QenMvAtATerminal,
                         ::testing::Values(TerminalStopCase{"Replacing", false},
                                           TerminalStopCase{"NoClobber", true}),
                         [](const ::testing::TestParamInfo<TerminalStopCase>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
