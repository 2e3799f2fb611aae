// A file system that can "lose power": a FUSE file system served by a thread of the test process,
// which passes every operation through to a backing directory and records, in the order it served
// them, the ones that change what a power cut would leave. Two such volumes (two mounts, each of
// its own device) may share one record, so that a cut is one moment on both. The replay of such a
// recording, the state of a cut after any recorded operation, is in support/power_cut_replay.h.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qen_test {

// True when this build has the recording file system (libfuse3 was found).
bool RecordingFsBuilt();

// One recorded operation. Paths are relative to the mount's root ("src/a/f").
struct RecordedOp {
  enum class Kind {
    kCreate,
    kMkdir,
    kWrite,
    kTruncate,
    kRename,
    kUnlink,
    kRmdir,
    kFlush,
    kFlushDir,
    kFlushVolume
  };
  Kind kind = Kind::kCreate;
  std::string path;     // the entry (a rename's old name); for a write, truncate or flush, a name
                        // the file had when it was opened (informative only)
  std::string to;       // a rename's new name
  uint64_t file = 0;    // the file's identity: create, write, truncate, flush
  uint64_t offset = 0;  // write: where
  uint64_t length = 0;  // write: how much; truncate: the new size
  unsigned flags = 0;   // rename: its flags; flush: 1 for fdatasync, 0 for fsync
  std::shared_ptr<const std::string> content;  // flush: the file's bytes as flushed
  // A flush of the whole volume: every file there was, by identity, with its bytes as flushed.
  std::vector<std::pair<uint64_t, std::shared_ptr<const std::string>>> volume;
};

// "fdatasync #12 (src/a/f) 4096 bytes", "rename src/a -> dst/a", ...
std::string Describe(const RecordedOp& op);

// A tree as the replay sees it: every entry by path, 0 for a directory, else the file's identity.
using EntryMap = std::map<std::string, uint64_t>;

// What a file would read after the cut: the bytes of its last flush, up to `size` (zeros past
// them, where a size change extended it).
struct DurableData {
  std::shared_ptr<const std::string> flushed;
  uint64_t size = 0;
};

// The durable starting point of a recording: the backing tree as it was when recording started,
// every file in it taken as flushed.
struct FsStart {
  EntryMap entries;
  std::map<uint64_t, DurableData> files;
};

struct Journal;

class RecordingFs {
 public:
  // Mounts a FUSE file system on `mountpoint` serving `backing` (both existing directories) and
  // serves it on a thread until Unmount(). Needs root and /dev/fuse, and belongs in a private mount
  // namespace; see mounted(). With a `name`, the volume's paths are recorded below that name
  // ("name/src/a/f"), and its root is the entry `name`.
  RecordingFs(const std::string& backing, const std::string& mountpoint,
              const std::string& name = "");
  // Another volume, whose operations go into the record of `shared`, in the one order in which
  // the two served them, its paths below `name` (another than any other volume's of the record).
  RecordingFs(const std::string& backing, const std::string& mountpoint, RecordingFs& shared,
              const std::string& name);
  ~RecordingFs();  // unmounts
  RecordingFs(const RecordingFs&) = delete;
  RecordingFs& operator=(const RecordingFs&) = delete;

  // False when the mount failed (`error()` says why).
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Checks through the mount that a file's fdatasync and a directory's fsync reach the file system
  // (and are recorded); false with a reason otherwise. Leaves nothing behind; call Restart() after.
  bool FlushesReachIt(std::string* why);

  // Records a flush of the whole volume (what the kernel does not pass to a FUSE daemon): every
  // file's data, as it is now, is on storage from here on. Call it while no request is served
  // (from the thread that just flushed, say).
  void RecordVolumeFlush();

  // Reports every time in slots of `slot_ns` nanoseconds and the change time as the modification
  // time, as vfat (2 s slots, no change time of its own) and the coarse clocks of device kernels
  // (4 to 10 ms) leave them; 0: as the backing directory has them.
  void ReportTimesIn(long slot_ns);

  // Forgets what was recorded; the backing trees of every volume of the record, as they are now,
  // become the durable start, which start() of this volume then returns.
  void Restart();

  const FsStart& start() const { return start_; }
  // The whole record, of every volume that shares it.
  std::vector<RecordedOp> Ops() const;

  // Unmounts and stops serving; true when the mount is gone.
  bool Unmount();

  struct State;  // the serving side, shared with the FUSE callbacks

 private:
  RecordingFs(const std::string& backing, const std::string& mountpoint,
              std::shared_ptr<Journal> journal, const std::string& name);

  std::string mountpoint_;
  std::unique_ptr<State> state_;
  std::thread server_;
  bool mounted_ = false;
  std::string error_;
  FsStart start_;
};

}  // namespace qen_test
