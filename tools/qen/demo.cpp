// qen demo's script: the steps of its guided tour of the library's file operations on a sample
// tree (build it, list it, mirror it, copy and cancel a copy, merge it into another directory, hide
// a name, remove it all), each saying what it called, what that returned and what changed, and
// checking it. The row that declares qen demo (name, flags, operands, help) comes first, as its
// usage; RunDemo, at the end, hands the script to the narration engine (demo_narration.h).
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Qen_utils.h"
#include "demo_narration.h"
#include "file_probes.h"
#include "human_readable.h"
#include "move_count.h"
#include "qen.h"
#include "tree_walk.h"

namespace qen_tool {
namespace {

// Declared early because the table below needs its address, while the definition stays at the end,
// after the steps it lists.
int RunDemo(const Invocation& inv);

const Subcommand kDemoSubcommands[] = {
    {"demo", RunDemo, "", "", "[-q]", "a guided tour in a fresh temporary folder",
     "Builds a small sample tree in a fresh folder below $TMPDIR (or /tmp), then mirrors it,\n"
     "copies a file and cancels a copy from a second thread, merges a tree into an existing\n"
     "folder, hides a name and removes it all, printing what each step did, what the library\n"
     "returned and what it logged (-q leaves the log lines out). The folder is removed at the\n"
     "end, also when a step fails or a signal stops the tour.\n"
     "Exit status: 0 when every step did what the account says, 1 otherwise; 130 after\n"
     "Ctrl-C (SIGINT), 143 after SIGTERM (kill), once the folder is removed. After SIGHUP or\n"
     "SIGPIPE the tool ends by that signal.\n"},
};

}  // namespace

std::vector<Subcommand> DemoSubcommands() {
  return {std::begin(kDemoSubcommands), std::end(kDemoSubcommands)};
}

namespace {

// True only when a single write took the whole content and the close succeeded; a short write
// counts as a failure and is not retried.
bool WriteFile(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // close comes first in the condition so that the descriptor is released even when the write
  // failed.
  return close(fd) == 0 && ok;
}

// The long name of the sample tree: 200 characters.
std::string LongName() {
  // The start has 23 characters and each addition 9, so the loop stops at 203 after twenty rounds;
  // the cut to 196 plus ".txt" gives exactly 200.
  std::string name = "a-file-with-a-long-name";
  while (name.size() < 196) name += "-and-more";
  name.resize(196);
  return name + ".txt";
}

// The sample tree's directories, through the library; false when one was not made.
bool MakeSampleDirs(Tour& t) {
  const char* const folders[] = {"photos/2024/summer", "photos/2024/winter", "photos/My Albums",
                                 "photos/.cache/thumbs", "archive/2024"};
  bool ok = true;
  for (const char* f : folders) {
    int rc = Qen_UtilsMakeDir(t.P(f).c_str());
    t.Say("Qen_UtilsMakeDir(\"" + t.P(f) + "\")" + Result(rc));
    t.Expect(rc == 0 && Qen_UtilsCheckDir(t.P(f).c_str()), std::string(f) + " was not made");
    ok = ok && rc == 0;
  }
  return ok;
}

// The sample tree's files, by plain writes; false when one was not written.
bool WriteSampleFiles(Tour& t) {
  struct File {
    std::string path;
    std::string content;
  };
  // Later steps rely on these names and sizes: the 3000 bytes of beach.jpg, the nine entries of
  // photos/, the holiday notes that Hide renames and spring.jpg, which must survive the merge. The
  // count of 11 is also written out in BuildSample's text.
  const File files[] = {
      {"photos/notes.txt", "Trip list: tickets, charger, the good camera.\n"},
      {"photos/holiday notes 2024.txt", "A name with spaces.\n"},
      {"photos/" + LongName(), "A name of 200 characters.\n"},
      {"photos/.hidden-settings", "theme=dark\n"},
      {"photos/2024/summer/beach.jpg", std::string(3000, 'b')},
      {"photos/2024/summer/sunset.jpg", std::string(2000, 's')},
      {"photos/2024/winter/snow.jpg", std::string(1500, 'w')},
      {"photos/My Albums/family.jpg", std::string(2500, 'f')},
      {"photos/.cache/thumbs/beach.thumb", std::string(100, 't')},
      {"archive/readme.txt", "The archive, older than the photos.\n"},
      {"archive/2024/spring.jpg", std::string(1200, 'p')},
  };
  bool ok = true;
  for (const File& f : files) {
    bool written = WriteFile(t.P(f.path), f.content);
    t.Expect(written, "cannot write " + f.path);
    ok = ok && written;
  }
  return ok;
}

bool BuildSample(Tour& t) {
  t.Step("Build a sample tree (Qen_UtilsMakeDir for the folders, plain writes for the files)");
  bool ok = MakeSampleDirs(t);
  ok = WriteSampleFiles(t) && ok;
  t.Abbreviate(LongName(), Shorten(LongName()));
  t.Say("plus 11 files: hidden entries (.cache/, .hidden-settings), a name with spaces, a name");
  t.Say("of 200 characters, and an archive folder that already holds a 2024 folder");
  uint64_t size = Qen_UtilsGetFileSize64Bits(t.P("photos/2024/summer/beach.jpg").c_str());
  t.Say("Qen_UtilsGetFileSize64Bits(\"" + t.P("photos/2024/summer/beach.jpg") + "\") -> " +
        std::to_string(size));
  t.Expect(size == 3000, "beach.jpg should measure 3000 bytes");
  uint64_t free_bytes = 0;
  t.BeginLog();
  int rc = QEN_GetFreeSpace(t.root().c_str(), &free_bytes);
  t.Say("QEN_GetFreeSpace(\"" + t.root() + "\", &bytes)" + Result(rc) + ", bytes = " +
        std::to_string(free_bytes) + " (" + HumanBytes(static_cast<double>(free_bytes)) + ")");
  t.EndLog();
  t.Expect(rc == 0, "free space should be readable");
  return ok;
}

void ListPhotos(Tour& t) {
  t.Step("List photos/ entry by entry (Qen_UtilsOpenDir, Qen_UtilsReadDir, Qen_UtilsCloseDir)");
  DIR* dir = Qen_UtilsOpenDir(t.P("photos").c_str());
  t.Expect(dir != nullptr, "photos/ should open");
  if (dir == nullptr) return;
  std::vector<char> storage(sizeof(Qen_UtilsDirEntry));
  auto* entry = reinterpret_cast<Qen_UtilsDirEntry*>(storage.data());
  std::vector<std::string> lines;
  // Any result but 1 ends the listing, so this relies on every sample name fitting the entry
  // record. The count checked at the end would show an entry that went missing.
  while (Qen_UtilsReadDir(dir, entry) == 1) {
    // "dir " is padded to the width of "file" so that the names align.
    lines.push_back(std::string(entry->type == QEN_ENTRY_DIR ? "dir " : "file") + "  " +
                    Shorten(entry->name));
  }
  int rc = Qen_UtilsCloseDir(dir);
  // Directory order depends on the file system, so sorting keeps the account the same between
  // runs. As the type leads each line, folders come before files.
  std::sort(lines.begin(), lines.end());
  for (const std::string& l : lines) t.Say("  " + l);
  t.Say(std::to_string(lines.size()) + " entries (\".\" and \"..\" included, as the library " +
        "delivers them); Qen_UtilsCloseDir" + Result(rc));
  // Nine is ".", "..", the folders 2024, My Albums and .cache, and four files, one of them hidden.
  t.Expect(lines.size() == 9, "photos/ should list 9 entries");
}

void Mirror(Tour& t) {
  t.Step("Mirror the folder structure of photos/ (folders only, no files)");
  t.BeginLog();
  __ProcesRmpDir(t.P("photos").c_str(), t.P("mirror").c_str());
  t.Say("__ProcesRmpDir(\"" + t.P("photos") + "\", \"" + t.P("mirror") + "\")  (returns nothing)");
  t.EndLog();
  // Tree gives a sorted list with a '/' after each folder, so the exact comparison below also
  // fails if a file was made, since that would appear without the slash.
  std::vector<std::string> made = Tree(t.P("mirror"));
  SayTree(t, "mirror/ now holds:", made);
  t.Expect(
      made == (std::vector<std::string>{"2024/", "2024/summer/", "2024/winter/", "My Albums/"}),
      "mirror/ should hold exactly the four visible folders");

  t.BeginLog();
  // A second destination keeps this result apart from the first mirror.
  __ProcesRmpDirIncludeHidden(t.P("photos").c_str(), t.P("mirror-all").c_str());
  t.Say("__ProcesRmpDirIncludeHidden(\"" + t.P("photos") + "\", \"" + t.P("mirror-all") + "\")");
  t.EndLog();
  made = Tree(t.P("mirror-all"));
  SayTree(t, "mirror-all/ now holds:", made);
  // The four visible folders plus .cache/ and .cache/thumbs/ make six.
  t.Expect(made.size() == 6, "mirror-all/ should hold the hidden folders too");
  t.Say("(both log every name beginning with '.', files too, as a \"folder\"; no file is made)");
}

// Copies a small file whole.
void CopySmall(Tour& t) {
  // Stays 0, so this copy is never asked to stop.
  int cancel = 0;
  t.BeginLog();
  int rc =
      Qen_UtilsCopyFile(t.P("photos/notes.txt").c_str(), t.P("notes-copy.txt").c_str(), &cancel);
  t.Say("Qen_UtilsCopyFile(\"" + t.P("photos/notes.txt") + "\", \"" + t.P("notes-copy.txt") +
        "\", &cancel)" + Result(rc));
  t.EndLog();
  t.Say("notes-copy.txt holds " + std::to_string(SizeOf(t.P("notes-copy.txt"))) +
        " bytes, as many as the source");
  t.Say("(\"tring to change prop\" is the time carry-over looking at the destination; only");
  t.Say("copies below /storage/ get the source's times)");
  // Compares the sizes, not the contents.
  t.Expect(rc == 0 && SizeOf(t.P("notes-copy.txt")) == SizeOf(t.P("photos/notes.txt")),
           "the small copy should be complete");
}

// Copies `src` to `dst` while a second thread sets the cancellation flag once `dst` has reached
// `at` bytes; gives the copy's result in `rc` and returns the size seen then (0 when the copy
// finished first).
uint64_t CopyCancelledAt(const std::string& src, const std::string& dst, uint64_t at, int* rc) {
  // A plain int because the library takes a pointer to one; the other thread therefore sets it
  // with the atomic builtin instead of through std::atomic.
  int cancel = 0;
  // Lets the second thread leave its loop when the copy ends before `dst` reaches `at`; without it
  // the join below could wait forever.
  std::atomic<bool> copy_done{false};
  std::atomic<uint64_t> seen_at_cancel{0};
  std::thread canceller([&] {
    while (!copy_done.load()) {
      // Watching the size instead of waiting a fixed time ties the cancellation to the copy's
      // progress, however fast the disk is.
      uint64_t seen = SizeOf(dst);
      if (seen >= at) {
        seen_at_cancel = seen;
        __atomic_store_n(&cancel, 1, __ATOMIC_SEQ_CST);
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  *rc = Qen_UtilsCopyFile(src.c_str(), dst.c_str(), &cancel);
  // Must be set before the join, which waits for the loop that reads it. The join in turn must
  // come before the return, because the thread uses this function's locals by reference.
  copy_done = true;
  canceller.join();
  return seen_at_cancel;
}

// Copies a large file and cancels the copy from a second thread.
void CopyCancelled(Tour& t) {
  // 256 MiB without data blocks: instant to make, and the copy writes every byte of it.
  const std::string big = t.P("big.bin");
  const std::string big_copy = t.P("big-copy.bin");
  constexpr uint64_t kBigSize = 256ull << 20;
  // The flag is set at about 1 MiB of 256 MiB, which leaves nearly the whole copy still to run
  // when the cancellation arrives.
  constexpr uint64_t kCancelAt = 1ull << 20;
  int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool made = fd >= 0 && ftruncate(fd, kBigSize) == 0;
  if (fd >= 0) close(fd);
  t.Expect(made, "cannot make big.bin");
  // Ends only this part; the miss is already counted and the tour goes on with the next step.
  if (!made) return;

  t.BeginLog();
  int rc = 0;
  uint64_t seen_at_cancel = CopyCancelledAt(big, big_copy, kCancelAt, &rc);
  t.Say("Qen_UtilsCopyFile(\"" + big + "\" (" + HumanBytes(kBigSize) + "), \"" + big_copy +
        "\", &cancel)" + Result(rc));
  if (seen_at_cancel != 0) {
    t.Say("a second thread set cancel = 1 once the destination had reached " +
          HumanBytes(static_cast<double>(seen_at_cancel)) + ";");
    t.Say("the copy finished the chunk in progress, stopped and removed its destination:");
  } else {
    t.Say("the copy finished before the second thread saw it reach " + HumanBytes(kCancelAt));
  }
  t.EndLog();
  bool gone = !Exists(big_copy);
  t.Say(std::string("big-copy.bin afterwards: ") + (gone ? "gone" : "still there"));
  // Both outcomes are accepted. A size of 0 means the flag was never set, so nothing is asked of
  // the copy; otherwise it must have returned -1 and removed its destination.
  t.Expect(seen_at_cancel == 0 || (rc == -1 && gone),
           "a cancelled copy should return -1 and leave no destination");
  // Removed now so that it does not appear in the entry count of RemoveAll. A big-copy.bin that
  // was completed stays until that step.
  remove(big.c_str());
}

void Copy(Tour& t) {
  t.Step("Copy a file, then cancel a larger copy from a second thread (Qen_UtilsCopyFile)");
  CopySmall(t);
  CopyCancelled(t);
}

void Merge(Tour& t) {
  t.Step("Merge photos/ into the existing archive/ (recursiveMove)");
  SayTree(t, "archive/ before:", Tree(t.P("archive")));
  // Which source directories have a counterpart (merged) and which not (renamed there whole).
  std::string merged;
  std::string handed;
  for (const std::string& e : Tree(t.P("photos"))) {
    if (e.back() != '/' || e.find('/') != e.size() - 1) continue;
    std::string& list = Qen_UtilsCheckDir(t.P("archive/" + e).c_str()) ? merged : handed;
    list += (list.empty() ? "" : ", ") + e;
  }
  uint64_t removed_before = RemovedFileCount();
  t.BeginLog();
  recursiveMove(t.P("photos").c_str(), t.P("archive").c_str());
  t.Say("recursiveMove(\"" + t.P("photos") + "\", \"" + t.P("archive") + "\")  (returns nothing)");
  std::vector<std::string> lines = t.EndLog();
  uint64_t moved = RemovedFileCount() - removed_before;
  t.Say("files copied one by one and their sources removed: " + std::to_string(moved) +
        " (one \"DeleteFile\" line each);");
  t.Say("merged, as they exist on both sides: " + merged);
  t.Say("renamed there whole, which logs nothing, as archive/ lacked them: " + handed);
  std::vector<std::string> after = Tree(t.P("archive"));
  SayTree(t, "archive/ after:", after);
  std::vector<std::string> left = Tree(t.P("photos"));
  SayTree(t, "photos/ after (merged folders stay, emptied):", left);
  t.Expect(CountNonDirectories(t.P("photos")) == 0, "photos/ should hold no file any more");
  t.Expect(Exists(t.P("archive/2024/spring.jpg")) && Exists(t.P("archive/2024/summer/beach.jpg")),
           "archive/2024 should hold both the old and the moved photos");
}

void Hide(Tour& t) {
  t.Step("Hide a name (add_tempdir_toEnd), then mirror again");
  // The file lies here only because Merge moved it out of photos/, so this step has to come after
  // that one.
  std::string path = t.P("archive/holiday notes 2024.txt");
  std::vector<char> buffer(path.begin(), path.end());
  buffer.resize(buffer.size() + 2, '\0');  // the transform needs one spare byte
  add_tempdir_toEnd(buffer.data());
  // Reads up to the terminator, so unused spare bytes do not end up in the name.
  std::string hidden = buffer.data();
  t.Say("add_tempdir_toEnd(\"" + path + "\") turns the text into \"" + hidden + "\"");
  // Done by the demo itself, with the transformed text as the new name.
  int rc = rename(path.c_str(), hidden.c_str());
  t.Say("the demo renames the file to it: rename()" + Result(rc));
  t.Expect(rc == 0 && Exists(hidden), "the hidden name should exist");
  t.BeginLog();
  __ProcesRmpDir(t.P("archive").c_str(), t.P("archive-folders").c_str());
  t.Say("__ProcesRmpDir(\"" + t.P("archive") + "\", \"" + t.P("archive-folders") +
        "\")  (returns nothing)");
  t.EndLog();
  SayTree(t, "archive-folders/ now holds:", Tree(t.P("archive-folders")));
  // Merge brought .cache into archive/, so there is a hidden folder for this mirror to leave out.
  t.Expect(!Exists(t.P("archive-folders/.cache")), "the mirror should pass over .cache");
}

// Has to be the last step, since it removes the work folder itself. Tour's destructor also removes
// the folder, which covers tours that stop before they get here.
void RemoveAll(Tour& t) {
  t.Step("Remove everything (Qen_UtilsDeleteFile, Qen_UtilsDeleteDirEx)");
  t.BeginLog();
  // The file left by CopySmall is deleted on its own first, to show the call for a single file
  // before the one for a whole tree.
  int rc = Qen_UtilsDeleteFile(t.P("notes-copy.txt").c_str());
  t.Say("Qen_UtilsDeleteFile(\"" + t.P("notes-copy.txt") + "\")" + Result(rc));
  t.EndLog();
  t.Expect(rc == 0 && !Exists(t.P("notes-copy.txt")), "notes-copy.txt should be gone");
  // Counted before the call, as there is nothing left to count afterwards; the work folder itself
  // is not included.
  size_t entries = Tree(t.root()).size();
  t.BeginLog();
  rc = Qen_UtilsDeleteDirEx(t.root().c_str());
  t.Say("Qen_UtilsDeleteDirEx(\"" + t.root() + "\") on " + std::to_string(entries) + " entries" +
        Result(rc));
  t.EndLog();
  bool gone = !Exists(t.root());
  t.Say(std::string("$D afterwards: ") + (gone ? "gone" : "still there"));
  t.Expect(rc == 0 && gone, "the whole work folder should be gone");
}

int RunDemo(const Invocation& inv) {
  // BuildSample stands apart from the list because its result decides whether the rest runs. The
  // others run in the order given, and that order matters: Hide needs what Merge moved, and
  // RemoveAll deletes the copy made by Copy.
  const TourScript script = {"the file operations of libQen_utils on a sample tree",
                             BuildSample,
                             {ListPhotos, Mirror, Copy, Merge, Hide, RemoveAll}};
  return PresentTour(inv, script);
}

}  // namespace

}  // namespace qen_tool
