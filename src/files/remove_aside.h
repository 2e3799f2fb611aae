// The removal of a checked name with no moment in which a file renamed over it is removed in its
// place: the name is taken aside first, and whatever a process killed meanwhile left under an
// aside name is put back under its own by the next walk that meets it.
#pragma once

#include <stddef.h>
#include <string.h>
#include <sys/stat.h>

#include "Qen_utils.h"
#include "platform/unique_fd.h"

namespace qen {

// Every name under which the library sets a file aside begins so. The whole name is the prefix,
// eight hexadecimal digits that tell the process that made it, a '.', and the file's own name,
// so that the file can always be put back. A name too long for that (more than kAsideNameLongest
// bytes) is not taken aside.
inline constexpr char kAsidePrefix[] = ".qen-aside";
inline constexpr size_t kAsidePrefixLength = sizeof(kAsidePrefix) - 1;
inline constexpr size_t kAsideNameLongest = 255 - kAsidePrefixLength - 9;

// Unlinks the entry `name` of `dir_fd`, which was checked to be the file of status `checked` (held
// open by the caller, so that its inode number is given to no other), if it is still that file: the
// name is renamed aside (without replacing anything), the file under the aside name is checked
// against `checked` (device and inode, size, mtime, links and mode; the rename itself moves the
// change time), and only then unlinked. A file that was renamed over the name meanwhile is what
// went aside, and is put back under its name; where that name has been taken again since, it is
// kept beside it under a visible name (see PutBackAside). Where nothing can be set aside (a name
// too long for an aside name, a name with a
// '/', a file system that refuses), the name is looked at just before it is unlinked, as the
// best that is left. `leased`, when not -1, is a descriptor of the file that holds a write lease
// of it: where another process has begun to open the file by then (the lease is breaking), it is
// put back and kept too, since that opener would otherwise write into a file that no name holds.
// Returns true when the name was removed; false otherwise, with `*changed` telling whether that
// was because the name no longer led to the file checked or is being opened.
bool RemoveCheckedName(BorrowedFd dir_fd, const char* name, const struct stat& checked,
                       bool* changed, int leased = -1);

// RemoveCheckedName in its two steps, for a caller that unlinks on another thread than the one
// that checked. The first takes `name` aside (its aside name written to `aside`, NAME_MAX + 1
// bytes) and checks the file there: kAside when it is the file checked, still aside; kRemoved
// when no aside name could be had and the name was unlinked after a last look; kChanged when the
// name no longer led to the file checked (put back, or never taken aside); kFailed when nothing
// was removed for another reason.
enum class AsideStep { kAside, kRemoved, kChanged, kFailed };
AsideStep SetCheckedNameAside(BorrowedFd dir_fd, const char* name, const struct stat& checked,
                              char* aside);
// The second step, after kAside: unlinks `aside` unless the lease held by `leased` (-1: none) is
// breaking, in which case, or when the unlink fails, the file goes back under `name` (`*changed`
// true for a breaking lease). True when it was removed.
bool UnlinkAside(BorrowedFd dir_fd, const char* aside, const char* name, int leased, bool* changed);

// What a walk does with an entry whose name may be an aside name.
enum class AsideEntry {
  kOrdinary,  // not an aside name: handled as any other entry
  kPutBack,   // put back, under the name written to the caller's buffer
  kPassOver,  // one of this process's own removals in flight, or one that could not be put back
};

// Puts the file listed as `listed` in `dir_fd`, if that is an aside name that another process
// (one killed between the rename and the unlink, say) left, back under its own name, or, where
// that is taken, under "<stem> (kept).<ext>" (" (kept 2)" to " (kept 9)" when that is taken too)
// beside it. `out` gets the name it has now (NAME_MAX + 1 bytes).
AsideEntry PutBackAside(BorrowedFd dir_fd, const char* listed, char* out);

// The aside names that one level of a walk put back, so that an entry renamed back while its
// directory is read, which the stream may list again, is handled once. It costs nothing but one
// look at each name until the level meets an aside name. Owned by one level of one walk.
class AsideRecovery {
 public:
  AsideRecovery() = default;
  AsideRecovery(const AsideRecovery&) = delete;
  AsideRecovery& operator=(const AsideRecovery&) = delete;
  ~AsideRecovery();

  // The entry to handle in place of `entry`, listed in `dir_fd`: `entry` itself for an ordinary
  // name or a directory; a record of this object's own, holding the name it was put back under, for
  // an aside name; null for an entry to pass over (see AsideEntry, and a name put back before and
  // listed again). The record stays good until the next call.
  const Qen_UtilsDirEntry* Take(int dir_fd, const Qen_UtilsDirEntry& entry) {
    if (entry.type == QEN_ENTRY_DIR) return &entry;
    if (names_ == nullptr && strncmp(entry.name, kAsidePrefix, kAsidePrefixLength) != 0) {
      return &entry;
    }
    return TakeListed(dir_fd, entry);
  }

 private:
  const Qen_UtilsDirEntry* TakeListed(int dir_fd, const Qen_UtilsDirEntry& entry);
  bool Remember(const char* name);

  char* names_ = nullptr;  // the names put back, each terminated, one after the other
  size_t used_ = 0;
  size_t capacity_ = 0;
  Qen_UtilsDirEntry* put_back_ = nullptr;
};

}  // namespace qen
