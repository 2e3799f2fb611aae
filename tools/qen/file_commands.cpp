// qen mkdir, ls, size, df and rm: the subcommands that act on each path they are given with one
// library call and report its result. Their rows (name, flags, operands, help) come first, as
// each command's usage; the Run functions that the rows name are at the end.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "Qen_utils.h"
#include "file_probes.h"
#include "human_readable.h"
#include "long_listing.h"
#include "messages.h"
#include "qen.h"
#include "quoting.h"
#include "removal_report.h"
#include "terminal.h"
#include "tree_walk.h"

namespace qen_tool {
namespace {

int RunMkdir(const Invocation& inv);
int RunLs(const Invocation& inv);
int RunSize(const Invocation& inv);
int RunDf(const Invocation& inv);
int RunRm(const Invocation& inv);

const Subcommand kFileSubcommands[] = {
    {"mkdir", RunMkdir, "-p|--parents", "PATH...", "[-v] [-p] PATH...",
     "create each PATH with every missing parent",
     "Creates each PATH with every missing parent (Qen_UtilsMakeDir, mode 0755 less umask).\n"
     "  -p, --parents  accepted as mkdir takes it; qen mkdir always makes the parents, and a\n"
     "                 PATH that is a directory already is no error\n"
     "  -v, --verbose  \"qen mkdir: created directory 'D'\" for each folder made, as mkdir -v\n"
     "An empty PATH is refused as mkdir refuses it (\"No such file or directory\"); a PATH\n"
     "that is a link, also one that leads nowhere, is no folder: \"File exists\".\n"
     "Exit status: 0 when the library reports success for every PATH (each whole chain exists\n"
     "as folders), 1 when it reports failure for any (a message says why for each, e.g.\n"
     "\"Not a directory\" when a component is a file, or the volume is full).\n"},
    {"ls", RunLs, "-0|--null -l -a|--all -1", "[DIR...]", "[-0] [-l] [-a] [-1] [DIR...]",
     "list each DIR (.): type and name per entry",
     "Lists each DIR (the working folder, \".\", when none is given) through Qen_UtilsReadDir,\n"
     "one entry a line: \"dir\" or \"file\" (anything that is not a directory, links\n"
     "included), a tab, the name. \".\" and \"..\" are listed as the library delivers them,\n"
     "in the order it delivers them. With several DIRs, as ls does, each listing comes after\n"
     "a line \"DIR:\" and an empty line separates two listings.\n"
     "On a terminal, a name that needs it is quoted as ls quotes it, in a form a shell reads\n"
     "back: 'with space', \"it's\", and $'new\\nline' with C escapes (\\n, \\t, \\033, ...)\n"
     "for anything that is not printable in the locale; elsewhere names are written raw.\n"
     "  -l          ls -l's columns instead of the library's type, from each entry's own\n"
     "              status (not followed): type and mode (drwxr-xr-x), links, owner, group,\n"
     "              size in bytes, the time of the last change to its data, the name, and\n"
     "              \" -> TARGET\" for a link (no \"total\" line)\n"
     "  -a, --all   accepted as ls takes it: every entry is always listed, \".\", \"..\" and\n"
     "              names beginning with '.' included\n"
     "  -1          accepted as ls takes it: one entry a line is the only layout\n"
     "  -0, --null  end each entry with a NUL byte instead of a newline, names raw, for\n"
     "              xargs -0 and the like (headings keep their newlines, as with ls --zero)\n"
     "Exit status: 0 when every DIR opened as a directory, 1 when any did not.\n"},
    {"size", RunSize, "", "FILE", "FILE", "size of FILE in bytes",
     "Prints the size of the regular file FILE in bytes (Qen_UtilsGetFileSize64Bits; a link\n"
     "is followed). Anything else is an error with its reason: \"Is a directory\", or \"not a\n"
     "regular file\" with what it is (a FIFO, a socket, a device).\n"
     "Exit status: 0 with the size; 1 when FILE is not a regular file, cannot be opened for\n"
     "reading (the library reports 0 then, as for an empty file) or cannot be measured (all\n"
     "bits set).\n"},
    {"df", RunDf, "-h|--human-readable", "PATH", "[-h] PATH",
     "available and free bytes of the volume holding PATH",
     "Prints, under a line of headings, two figures for the volume that holds PATH:\n"
     "  Avail             what df prints as Avail: the space a writer without root's\n"
     "                    privilege can use (statvfs: available blocks times fragment size)\n"
     "  QEN_GetFreeSpace  the library's figure: free blocks times block size, the blocks\n"
     "                    reserved for root included, so more than Avail on most volumes\n"
     "  -h, --human-readable  in powers of 1024, as df -h prints sizes (rounded up): 512,\n"
     "                        1.5K, 23M, 1.1G\n"
     "Exit status: 0 on the library's success, 1 on its failure.\n"},
    {"rm", RunRm, "-r|-R|--recursive -f|--force --dry-run", "PATH...",
     "[-v] [-r] [-f] [--dry-run] PATH...", "remove files, or directories with all below them",
     "Removes each PATH: a directory (not a link to one) with everything below it\n"
     "(Qen_UtilsDeleteDirEx), anything else as one file (Qen_UtilsDeleteFile; a link is\n"
     "removed, never what it points to). As rm does, qen refuses an operand whose last\n"
     "component is \".\" or \"..\" (\".\", \"..\", \"dir/.\", \"./..\"): it touches nothing there "
     "and\n"
     "says so; it refuses to remove the root folder too. The other operands are removed.\n"
     "When a directory stays, each entry below it that made it stay is named, as rm names\n"
     "it: \"cannot remove 'd/locked': Permission denied\".\n"
     "  -r, -R, --recursive  accepted as rm takes them; qen rm always removes a directory\n"
     "                       with everything below it\n"
     "  -f, --force          a PATH that does not exist is passed over without a word, and\n"
     "                       no PATH at all is no error\n"
     "  -v, --verbose        \"removed 'F'\" and \"removed directory 'D'\" for each entry as\n"
     "                       it goes, as rm -v\n"
     "  --dry-run            touches nothing: says what would be removed (\"would remove\n"
     "                       'F'\", \"would remove directory 'D'\") and what could not be\n"
     "Exit status: 0 when the library removed every PATH (with -f, every PATH that existed;\n"
     "with --dry-run, when nothing is seen that would stay), 1 when any was refused or not\n"
     "removed (a message gives the reason for each).\n"},
};

}  // namespace

std::vector<Subcommand> FileSubcommands() {
  return {std::begin(kFileSubcommands), std::end(kFileSubcommands)};
}

namespace {

// The prefixes of the chain `path` that name a component, the whole chain last: "a", "a/b",
// "a/b/c" for "a//b/c/".
std::vector<std::string> ChainPrefixes(const std::string& path) {
  std::string whole = path;
  while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
  std::vector<std::string> prefixes;
  for (size_t slash = whole.find('/', 1); slash != std::string::npos;
       slash = whole.find('/', slash + 1)) {
    if (whole[slash - 1] != '/') prefixes.push_back(whole.substr(0, slash));
  }
  prefixes.push_back(whole);
  return prefixes;
}

// The error number that explains why the chain `path` could not be made, looked for after the
// library gave up: the first component that exists but is no directory (ENOTDIR, or EEXIST for
// the last one; a link that leads nowhere exists too), a component that cannot be looked at,
// else what the library left.
int ChainError(const std::string& path, int saved_errno) {
  const std::vector<std::string> prefixes = ChainPrefixes(path);
  for (size_t i = 0; i < prefixes.size(); ++i) {
    const bool last = i + 1 == prefixes.size();
    struct stat st;
    if (stat(prefixes[i].c_str(), &st) != 0) {
      int err = errno;
      // A link that leads nowhere stands where the directory would go, as mkdir says.
      if (err == ENOENT && lstat(prefixes[i].c_str(), &st) == 0) return last ? EEXIST : ENOTDIR;
      // A missing component: making it failed, and the library's errno says why.
      return err == ENOENT && saved_errno != 0 ? saved_errno : err;
    }
    if (!S_ISDIR(st.st_mode)) return last ? EEXIST : ENOTDIR;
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

// How qen ls writes one listing: the entry's end, the quoting, and -l's columns.
struct ListStyle {
  bool quote = false;
  bool long_form = false;
  char end = '\n';
};

// `name` as the listing shows it.
std::string Shown(const ListStyle& style, const std::string& name) {
  return style.quote ? QuoteName(name) : name;
}

// The target of the link `name` in the directory `dir_fd`; empty when it cannot be read.
std::string LinkTarget(int dir_fd, const char* name) {
  std::vector<char> target(QEN_PATH_MAX + 1);
  ssize_t n = readlinkat(dir_fd, name, target.data(), target.size() - 1);
  return n > 0 ? std::string(target.data(), static_cast<size_t>(n)) : std::string();
}

// Lists one directory, after `heading` when that is not empty; false when it does not open.
bool ListOne(const Invocation& inv, const std::string& path, const std::string& heading,
             const ListStyle& style) {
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
  // -l lays its columns out to the widest entry: the rows are written once all are read.
  std::vector<LongRow> rows;
  std::vector<std::string> names;
  const time_t now = time(nullptr);
  for (;;) {
    long before = telldir(dir);
    if (Qen_UtilsReadDir(dir, entry) == 1) {
      std::string name = Shown(style, entry->name);
      if (style.long_form) {
        struct stat st;
        if (fstatat(dirfd(dir), entry->name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          rows.push_back(RowOf(st, now));
          if (S_ISLNK(st.st_mode))
            name += " -> " + Shown(style, LinkTarget(dirfd(dir), entry->name));
        } else {
          rows.push_back(UnknownRow());
        }
        names.push_back(name);
        continue;
      }
      fputs(entry->type == QEN_ENTRY_DIR ? "dir\t" : "file\t", stdout);
      fwrite(name.data(), 1, name.size(), stdout);
      putchar(style.end);
      continue;
    }
    if (telldir(dir) == before) break;
    ++passed_over;
  }
  Qen_UtilsCloseDir(dir);
  const std::vector<std::string> columns = LayOut(rows);
  for (size_t i = 0; i < columns.size(); ++i) {
    fputs(columns[i].c_str(), stdout);
    fwrite(names[i].data(), 1, names[i].size(), stdout);
    putchar(style.end);
  }
  if (passed_over > 0) {
    fflush(stdout);
    Complain(inv, "note: the library passed over " + std::to_string(passed_over) +
                      " entries below " + Quoted(path) + " (names too long for its entry record)");
  }
  return true;
}

// rm --dry-run on the directory `path`: what the removal would take, its entries before it, and
// what it could not (told as the removal would tell it); false when anything would stay.
bool DryRunTree(const Invocation& inv, const std::string& path) {
  std::vector<std::string> staying;  // entries that would stay, and so keep their directories
  auto holds_staying = [&staying](const std::string& folder) {
    for (const std::string& s : staying) {
      if (s.size() > folder.size() && s.compare(0, folder.size(), folder) == 0 &&
          s[folder.size()] == '/') {
        return true;
      }
    }
    return false;
  };
  int walked = WalkTree(path, FTW_DEPTH, [&](const char* entry, const struct stat&, int type, int) {
    int err = 0;
    struct stat st;
    if (type == FTW_NS) {
      err = lstat(entry, &st) != 0 ? errno : EIO;
    } else if (type == FTW_DNR) {
      int fd = open(entry, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      err = fd < 0 ? errno : EACCES;
      if (fd >= 0) close(fd);
    } else {
      err = RemovalError(entry);
      if (err == ENOTEMPTY) err = 0;  // its entries would go first
    }
    if (err != 0) {
      fflush(stdout);
      Complain(inv, "cannot remove " + Quoted(entry) + ": " + strerror(err));
      staying.push_back(entry);
    } else if (type == FTW_DP) {
      if (!holds_staying(entry)) printf("would remove directory %s\n", Quoted(entry).c_str());
    } else {
      printf("would remove %s\n", Quoted(entry).c_str());
    }
    return 0;
  });
  if (walked != 0) {
    // The walk itself stopped (a path too long for the system, say): nothing more is known.
    int err = errno;
    fflush(stdout);
    Complain(inv, "cannot look below " + Quoted(path) + ": " + strerror(err));
    return false;
  }
  return staying.empty();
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
  if (inv.Has("--dry-run")) {
    if (!exists) {
      Complain(inv, "cannot remove " + Quoted(path) + ": " + strerror(lstat_errno));
      return false;
    }
    if (is_dir)
      return DryRunTree(inv, path.substr(0, std::max<size_t>(1, path.find_last_not_of('/') + 1)));
    int err = RemovalError(path);
    if (err != 0) {
      Complain(inv, "cannot remove " + Quoted(path) + ": " + strerror(err));
      return false;
    }
    printf("would remove %s\n", Quoted(path).c_str());
    return true;
  }
  ForgetLogLines();
  errno = 0;
  int rc;
  int saved_errno;
  bool told_below = false;
  if (is_dir) {
    RemovalReport report(inv, inv.verbose);
    rc = Qen_UtilsDeleteDirEx(path.c_str());
    saved_errno = errno;
    told_below = report.told_below();
  } else {
    rc = Qen_UtilsDeleteFile(path.c_str());
    saved_errno = errno;
    if (rc == 0 && inv.verbose) printf("removed %s\n", Quoted(path).c_str());
  }
  if (rc == 0) return true;
  // What stayed below a directory has been named; the directory stays because of it, as with rm.
  if (told_below) return false;
  std::string reason =
      lstat_errno != 0 ? strerror(lstat_errno) : LibraryReason(saved_errno, "not removed");
  fflush(stdout);
  Complain(inv, "cannot remove " + Quoted(path) + ": " + reason +
                    (is_dir ? " (whatever could be removed below it is gone)" : ""));
  return false;
}

// Makes one chain; false when the library reports failure.
bool MakeOne(const Invocation& inv, const std::string& path) {
  // The library makes nothing of an empty path and says it is done; mkdir refuses it.
  if (path.empty()) {
    Complain(inv, "cannot create directory " + Quoted(path) + ": " + strerror(ENOENT));
    return false;
  }
  // -v names the directories that were not there before.
  std::vector<std::string> missing;
  if (inv.verbose) {
    for (const std::string& prefix : ChainPrefixes(path)) {
      struct stat st;
      if (lstat(prefix.c_str(), &st) != 0) missing.push_back(prefix);
    }
  }
  errno = 0;
  int rc = Qen_UtilsMakeDir(path.c_str());
  int saved_errno = errno;
  // What was made is named also when the chain stopped part way, as mkdir -pv does.
  for (const std::string& made : missing) {
    struct stat st;
    if (lstat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      printf("qen mkdir: created directory %s\n", Quoted(made).c_str());
    }
  }
  if (rc == 0) return true;
  int err;
  if (rc == -2) {
    err = ENOSPC;
  } else if (path.size() > QEN_PATH_MAX) {
    err = ENAMETOOLONG;
  } else {
    err = ChainError(path, saved_errno);
  }
  fflush(stdout);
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
  ListStyle style;
  style.end = inv.Has("-0") ? '\0' : '\n';
  style.long_form = inv.Has("-l");
  // As ls: names are quoted for a person at a terminal, given raw to a program.
  style.quote = !inv.Has("-0") && isatty(STDOUT_FILENO) == 1;
  // As ls: no DIR lists the working directory.
  const std::vector<std::string> dirs = inv.args.empty() ? std::vector<std::string>{"."} : inv.args;
  bool several = dirs.size() > 1;
  bool listed = false;
  for (const std::string& path : dirs) {
    // The headings are those of ls: "DIR:" before each listing, an empty line between two.
    std::string heading;
    if (several) heading = (listed ? "\n" : "") + Shown(style, path) + ":\n";
    if (ListOne(inv, path, heading, style)) {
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
  // df's Avail: what is left to a writer without root's privilege, in fragments as df counts.
  struct statvfs vfs;
  bool have_avail = statvfs(inv.args[0].c_str(), &vfs) == 0;
  uint64_t unit = have_avail && vfs.f_frsize != 0 ? vfs.f_frsize : have_avail ? vfs.f_bsize : 0;
  uint64_t avail = have_avail ? static_cast<uint64_t>(vfs.f_bavail) * unit : 0;
  auto shown = [&inv](uint64_t n) { return inv.Has("-h") ? DfHumanSize(n) : std::to_string(n); };
  const std::string headings[2] = {"Avail", "QEN_GetFreeSpace"};
  const std::string values[2] = {have_avail ? shown(avail) : "-", shown(bytes)};
  // Right-aligned under their headings, as df's numbers are.
  std::string lines[2];
  for (int i = 0; i < 2; ++i) {
    size_t width = std::max(headings[i].size(), values[i].size());
    const char* gap = i == 0 ? "" : " ";
    lines[0] += gap + std::string(width - headings[i].size(), ' ') + headings[i];
    lines[1] += gap + std::string(width - values[i].size(), ' ') + values[i];
  }
  printf("%s\n%s\n", lines[0].c_str(), lines[1].c_str());
  return kExitOk;
}

int RunRm(const Invocation& inv) { return EachOperand(inv, RemoveOne); }

}  // namespace

}  // namespace qen_tool
