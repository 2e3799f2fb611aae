// qen mkdir, ls, size, df and rm: the subcommands that act on each path they are given with one
// library call and report its result. Their rows (name, flags, operands, help) come first, as
// each command's usage; the Run functions that the rows name are at the end.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <vector>

#include "Qen_utils.h"
#include "file_probes.h"
#include "human_readable.h"
#include "messages.h"
#include "qen.h"
#include "quoting.h"
#include "terminal.h"

namespace qen_tool {
namespace {

int RunMkdir(const Invocation& inv);
int RunLs(const Invocation& inv);
int RunSize(const Invocation& inv);
int RunDf(const Invocation& inv);
int RunRm(const Invocation& inv);

const Command kFileCommands[] = {
    {"mkdir", RunMkdir, "-p|--parents", "PATH...",
     "mkdir PATH...           create each PATH with every missing parent",
     "Usage: qen mkdir [-q] [-p] PATH...\n"
     "Creates each PATH with every missing parent (Qen_UtilsMakeDir, mode 0755 less umask).\n"
     "  -p, --parents  accepted as mkdir takes it; qen mkdir always makes the parents, and a\n"
     "                 PATH that is a directory already is no error\n"
     "Exit status: 0 when the library reports success for every PATH (each whole chain exists\n"
     "as folders), 1 when it reports failure for any (a message says why for each, e.g.\n"
     "\"Not a directory\" when a component is a file, or the volume is full).\n"},
    {"ls", RunLs, "-0|--null", "[DIR...]",
     "ls [-0] [DIR...]        list each DIR (.): type and name per entry",
     "Usage: qen ls [-q] [-0|--null] [DIR...]\n"
     "Lists each DIR (the working folder, \".\", when none is given) through Qen_UtilsReadDir,\n"
     "one entry a line: \"dir\" or \"file\" (anything\n"
     "that is not a directory, links included), a tab, the name. \".\" and \"..\" are listed\n"
     "as the library delivers them. With several DIRs, as ls does, each listing comes after a\n"
     "line \"DIR:\" and an empty line separates two listings.\n"
     "On a terminal, a name that needs it is quoted as ls quotes it, in a form a shell reads\n"
     "back: 'with space', \"it's\", and $'new\\nline' with C escapes (\\n, \\t, \\033, ...)\n"
     "for anything that is not printable in the locale; elsewhere names are written raw.\n"
     "  -0, --null  end each entry with a NUL byte instead of a newline, names raw, for\n"
     "              xargs -0 and the like (headings keep their newlines, as with ls --zero)\n"
     "Exit status: 0 when every DIR opened as a directory, 1 when any did not.\n"},
    {"size", RunSize, "", "FILE", "size FILE               size of FILE in bytes",
     "Usage: qen size [-q] FILE\n"
     "Prints the size of the regular file FILE in bytes (Qen_UtilsGetFileSize64Bits; a link\n"
     "is followed). Anything else is an error with its reason: \"Is a directory\", or \"not a\n"
     "regular file\" with what it is (a FIFO, a socket, a device).\n"
     "Exit status: 0 with the size; 1 when FILE is not a regular file, cannot be opened for\n"
     "reading (the library reports 0 then, as for an empty file) or cannot be measured (all\n"
     "bits set).\n"},
    {"df", RunDf, "-h|--human-readable", "PATH",
     "df [-h] PATH            free bytes of the volume holding PATH",
     "Usage: qen df [-q] [-h] PATH\n"
     "Prints the free bytes of the volume that holds PATH (QEN_GetFreeSpace: free blocks\n"
     "times block size, blocks reserved for root included).\n"
     "  -h, --human-readable  in powers of 1024, as df -h prints sizes (rounded up): 512,\n"
     "                        1.5K, 23M, 1.1G\n"
     "Exit status: 0 on the library's success, 1 on its failure.\n"},
    {"rm", RunRm, "-r|-R|--recursive -f|--force", "PATH...",
     "rm [-rf] PATH...        remove files, or directories with all below them",
     "Usage: qen rm [-q] [-r] [-f] PATH...\n"
     "Removes each PATH: a directory (not a link to one) with everything below it\n"
     "(Qen_UtilsDeleteDirEx), anything else as one file (Qen_UtilsDeleteFile; a link is\n"
     "removed, never what it points to). As rm does, qen refuses an operand whose last\n"
     "component is \".\" or \"..\" (\".\", \"..\", \"dir/.\", \"./..\"): it touches nothing there "
     "and\n"
     "says so; it refuses to remove the root folder too. The other operands are removed.\n"
     "  -r, -R, --recursive  accepted as rm takes them; qen rm always removes a directory\n"
     "                       with everything below it\n"
     "  -f, --force          a PATH that does not exist is passed over without a word\n"
     "Exit status: 0 when the library removed every PATH (with -f, every PATH that existed),\n"
     "1 when any was refused or not removed (a message gives the reason for each).\n"},
};

}  // namespace

std::vector<Command> FileCommands() { return {std::begin(kFileCommands), std::end(kFileCommands)}; }

namespace {

// The error number that explains why the chain `path` could not be made, looked for after the
// library gave up: the first component that exists but is no directory (ENOTDIR, or EEXIST for
// the last one), a component that cannot be looked at, else what the library left.
int ChainError(const std::string& path, int saved_errno) {
  std::string whole = path;
  while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
  std::vector<std::string> prefixes;
  for (size_t slash = whole.find('/', 1); slash != std::string::npos;
       slash = whole.find('/', slash + 1)) {
    if (whole[slash - 1] != '/') prefixes.push_back(whole.substr(0, slash));
  }
  prefixes.push_back(whole);
  for (size_t i = 0; i < prefixes.size(); ++i) {
    struct stat st;
    if (stat(prefixes[i].c_str(), &st) != 0) {
      // A missing component: making it failed, and the library's errno says why.
      return errno == ENOENT && saved_errno != 0 ? saved_errno : errno;
    }
    if (!S_ISDIR(st.st_mode)) return i + 1 == prefixes.size() ? EEXIST : ENOTDIR;
  }
  return saved_errno;
}

// True when the last component of `path` is "." or "..", trailing '/' aside.
bool EndsInDotOrDotDot(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return false;  // "/" or "//": the root, refused on its own
  size_t begin = path.rfind('/', end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  std::string last = path.substr(begin, end + 1 - begin);
  return last == "." || last == "..";
}

// Lists one directory, after `heading` when that is not empty; false when it does not open.
bool ListOne(const Invocation& inv, const std::string& path, const std::string& heading, bool quote,
             char end) {
  DIR* dir = Qen_UtilsOpenDir(path.c_str());
  if (dir == nullptr) {
    int err = errno;
    fflush(stdout);  // the message comes after what was listed before
    Complain(inv, "cannot open directory " + Quoted(path) + ": " + strerror(err));
    return false;
  }
  fwrite(heading.data(), 1, heading.size(), stdout);
  // Qen_UtilsReadDir gives 0 both at the end and for an entry it passes over; only the stream's
  // position tells them apart.
  std::vector<char> storage(sizeof(Qen_UtilsDirEntry));
  auto* entry = reinterpret_cast<Qen_UtilsDirEntry*>(storage.data());
  unsigned long long passed_over = 0;
  for (;;) {
    long before = telldir(dir);
    if (Qen_UtilsReadDir(dir, entry) == 1) {
      std::string name = quote ? QuoteName(entry->name) : std::string(entry->name);
      fputs(entry->type == QEN_ENTRY_DIR ? "dir\t" : "file\t", stdout);
      fwrite(name.data(), 1, name.size(), stdout);
      putchar(end);
      continue;
    }
    if (telldir(dir) == before) break;
    ++passed_over;
  }
  Qen_UtilsCloseDir(dir);
  if (passed_over > 0) {
    Complain(inv, "note: the library passed over " + std::to_string(passed_over) +
                      " entries below " + Quoted(path) + " (names too long for its entry record)");
  }
  return true;
}

// Removes one operand; false when it was refused or not removed.
bool RemoveOne(const Invocation& inv, const std::string& operand) {
  std::string path = operand;
  if (EndsInDotOrDotDot(path)) {
    Complain(inv, "refusing to remove '.' or '..' directory: skipping " + Quoted(path));
    return false;
  }
  struct stat st;
  bool exists = lstat(path.c_str(), &st) == 0;
  int lstat_errno = exists ? 0 : errno;
  // rm -f: what is not there needs no removing (a component on the way may be missing or a file).
  if (!exists && (lstat_errno == ENOENT || lstat_errno == ENOTDIR) && inv.Has("-f")) return true;
  bool is_dir = exists && S_ISDIR(st.st_mode);
  if (is_dir && path.size() > 1 && path.back() == '/') {
    // "link/" resolves through the link; what is named is the link itself, removed as a file.
    std::string bare = path.substr(0, path.find_last_not_of('/') + 1);
    struct stat bare_st;
    if (!bare.empty() && lstat(bare.c_str(), &bare_st) == 0 && S_ISLNK(bare_st.st_mode)) {
      path = bare;
      is_dir = false;
    }
  }
  if (is_dir) {
    struct stat root;
    if (stat("/", &root) == 0 && root.st_dev == st.st_dev && root.st_ino == st.st_ino) {
      Complain(inv, "refusing to remove the root folder");
      return false;
    }
  }
  ForgetLogLines();
  errno = 0;
  int rc = is_dir ? Qen_UtilsDeleteDirEx(path.c_str()) : Qen_UtilsDeleteFile(path.c_str());
  int saved_errno = errno;
  if (rc == 0) return true;
  std::string reason =
      lstat_errno != 0 ? strerror(lstat_errno) : LibraryReason(saved_errno, "not removed");
  Complain(inv, "cannot remove " + Quoted(path) + ": " + reason +
                    (is_dir ? " (whatever could be removed below it is gone)" : ""));
  return false;
}

// Makes one chain; false when the library reports failure.
bool MakeOne(const Invocation& inv, const std::string& path) {
  errno = 0;
  int rc = Qen_UtilsMakeDir(path.c_str());
  int saved_errno = errno;
  if (rc == 0) return true;
  int err;
  if (rc == -2) {
    err = ENOSPC;
  } else if (path.size() > QEN_PATH_MAX) {
    err = ENAMETOOLONG;
  } else {
    err = ChainError(path, saved_errno);
  }
  Complain(inv, "cannot create directory " + Quoted(path) + ": " +
                    (err != 0 ? strerror(err) : "the library reported failure"));
  return false;
}

// Runs `one` on every operand, the failed ones included: kExitOk when it succeeded for all.
int EachOperand(const Invocation& inv, bool (*one)(const Invocation&, const std::string&)) {
  int status = kExitOk;
  for (const std::string& path : inv.args) {
    if (!one(inv, path)) status = kExitFailed;
  }
  return status;
}

int RunMkdir(const Invocation& inv) { return EachOperand(inv, MakeOne); }

int RunLs(const Invocation& inv) {
  int status = kExitOk;
  bool null = inv.Has("-0");
  // As ls: names are quoted for a person at a terminal, given raw to a program.
  bool quote = !null && isatty(STDOUT_FILENO) == 1;
  // As ls: no DIR lists the working folder.
  const std::vector<std::string> dirs = inv.args.empty() ? std::vector<std::string>{"."} : inv.args;
  bool several = dirs.size() > 1;
  bool listed = false;
  for (const std::string& path : dirs) {
    // The headings are those of ls: "DIR:" before each listing, an empty line between two.
    std::string heading;
    if (several) heading = (listed ? "\n" : "") + (quote ? QuoteName(path) : path) + ":\n";
    if (ListOne(inv, path, heading, quote, null ? '\0' : '\n')) {
      listed = true;
    } else {
      status = kExitFailed;
    }
  }
  return status;
}

int RunSize(const Invocation& inv) {
  const std::string& path = inv.args[0];
  // Only a regular file has a size in bytes to tell; measuring anything else says nothing.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    Complain(inv, "cannot measure " + Quoted(path) + ": " + strerror(errno));
    return kExitFailed;
  }
  if (S_ISDIR(st.st_mode)) {
    Complain(inv, "cannot measure " + Quoted(path) + ": " + strerror(EISDIR));
    return kExitFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    Complain(inv, "cannot measure " + Quoted(path) + ": not a regular file (" + KindOf(st.st_mode) +
                      ")");
    return kExitFailed;
  }
  errno = 0;
  uint64_t size = Qen_UtilsGetFileSize64Bits(path.c_str());
  int saved_errno = errno;
  if (size == UINT64_MAX) {
    Complain(inv, "cannot measure " + Quoted(path) + ": seeking to its end failed" +
                      (saved_errno != 0 ? std::string(" (") + strerror(saved_errno) + ")" : ""));
    return kExitFailed;
  }
  if (size == 0) {
    // The library gives 0 for a file it cannot open too; tell the two apart for the exit status.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      Complain(inv, "cannot open " + Quoted(path) + ": " + strerror(errno));
      return kExitFailed;
    }
    close(fd);
  }
  printf("%" PRIu64 "\n", size);
  return kExitOk;
}

int RunDf(const Invocation& inv) {
  uint64_t bytes = 0;
  ForgetLogLines();
  errno = 0;
  int rc = QEN_GetFreeSpace(inv.args[0].c_str(), &bytes);
  int saved_errno = errno;
  if (rc != 0) {
    Complain(inv, "cannot read the free space of " + Quoted(inv.args[0]) + ": " +
                      LibraryReason(saved_errno, "the library reported failure"));
    return kExitFailed;
  }
  if (inv.Has("-h")) {
    printf("%s\n", DfHumanSize(bytes).c_str());
  } else {
    printf("%" PRIu64 "\n", bytes);
  }
  return kExitOk;
}

int RunRm(const Invocation& inv) { return EachOperand(inv, RemoveOne); }

}  // namespace

}  // namespace qen_tool
