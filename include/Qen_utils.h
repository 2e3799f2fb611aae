// libQen_utils: file and tree operations for storage volumes, a blocking command queue, a
// descriptor registry, string hashes, an allocation trace and an elapsed-time clock.
//
// Results are plain integers (0 success, -1 failure unless a function says otherwise); every
// message goes to the platform log at error priority under the tag "qen-utils". Nothing here
// throws. Callers serialise access to what they share (registry lists, the trace list).
#ifndef QEN_UTILS_H_
#define QEN_UTILS_H_

// C callers need C11: the records are laid out with alignas and held to their sizes by
// static_assert. An older standard would otherwise fail further down, on those lines.
#if !defined(__cplusplus) && (!defined(__STDC_VERSION__) || __STDC_VERSION__ < 201112L)
#error "Qen_utils.h needs C11 or later (-std=c11): its records use alignas and static_assert"
#endif

#include <dirent.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <assert.h>    // static_assert (C11)
#include <stdalign.h>  // alignas (C11)
#endif

#define QEN_EXPORT __attribute__((visibility("default")))

#define QEN_ENTRY_NONE 0
#define QEN_ENTRY_FILE 1
#define QEN_ENTRY_DIR 2

#define QEN_PATH_MAX 4096             // longest path the library accepts or builds
#define QEN_DIR_ENTRY_NAME_SIZE 4100  // Qen_UtilsDirEntry::name
#define QEN_FD_NODE_INFO_SIZE 4384    // Qen_UtilsFdNode::info
#define QEN_MEM_TRACE_NAME_SIZE 50    // OsclMemTraceRec::name

// One directory entry as the library reports it.
typedef struct Qen_UtilsDirEntry {
  int32_t type;  // QEN_ENTRY_NONE, QEN_ENTRY_FILE or QEN_ENTRY_DIR
  char name[QEN_DIR_ENTRY_NAME_SIZE];
} Qen_UtilsDirEntry;

// A queued record: 64 bytes copied whole. Only FreedeQueuedCommand reads the payload fields.
typedef struct Command {
  uint64_t callerData[2];
  void* pPayload1;  // heap block owned by the record, or null
  void* pPayload2;  // heap block owned by the record, or null
  uint64_t callerData2[4];
} Command;

// One registered descriptor; a single heap block owned by the registry list.
typedef struct Qen_UtilsFdNode {
  int32_t fd;
  char path[QEN_PATH_MAX + 1];
  uint32_t pathHash;
  alignas(8) unsigned char info[QEN_FD_NODE_INFO_SIZE];
  struct Qen_UtilsFdNode* next;
} Qen_UtilsFdNode;

// One live traced allocation.
typedef struct OsclMemTraceRec {
  uint32_t size;
  char name[QEN_MEM_TRACE_NAME_SIZE];
  int32_t line;
  void* block;
  struct OsclMemTraceRec* next;
} OsclMemTraceRec;

// Elapsed time since the process-wide base second.
typedef struct Qen_UtilsTimeVal {
  uint32_t sec;
  uint32_t msec;  // millisecond part of the current wall-clock second
} Qen_UtilsTimeVal;

#ifdef __cplusplus
extern "C" {
#endif

// --- debug level ---
// 1 when the last loadLogLevel() found "ro.debug_level" to be exactly "0x4948", else 0.
QEN_EXPORT extern int32_t logLevelHigh;
QEN_EXPORT void loadLogLevel(void);

// --- directories ---
// Creates `path` with every missing parent (mode 0755 less umask). 0 when the whole chain
// exists as directories, -2 when the file system has no space, -1 otherwise (also for paths
// longer than 4,096 characters, and where a component exists but is not a directory).
QEN_EXPORT int Qen_UtilsMakeDir(const char* path);
// 1 when `path` opens as a directory, else 0.
QEN_EXPORT int Qen_UtilsCheckDir(const char* path);
// A directory stream owned by the caller (close it with Qen_UtilsCloseDir), or null.
QEN_EXPORT DIR* Qen_UtilsOpenDir(const char* path);
// 1 when the next entry was delivered into `entry`, 0 at the end, on error or for a null record.
QEN_EXPORT int Qen_UtilsReadDir(DIR* dir, Qen_UtilsDirEntry* entry);
// Closes the stream; always 1.
QEN_EXPORT int Qen_UtilsCloseDir(DIR* dir);

// --- files and volumes ---
// Free bytes (f_bfree * f_bsize) of the volume holding `path` into *bytes; 0 or -1.
QEN_EXPORT int QEN_GetFreeSpace(const char* path, uint64_t* bytes);

// --- removal ---
// Empties and removes one file; 0 when the path was removed.
QEN_EXPORT int Qen_UtilsDeleteFile(const char* path);
// Same as Qen_UtilsDeleteDirEx(path).
QEN_EXPORT int Qen_UtilsDeleteDir(const char* path);

// --- copy ---
// Copies `src` to `dst` in 131,072-byte chunks; any thread may set *cancel to non-zero to stop
// it (the destination is then removed). 0 when the destination holds exactly the source's bytes.
QEN_EXPORT int Qen_UtilsCopyFile(const char* src, const char* dst, int* cancel);

// --- move and mirror ---
QEN_EXPORT void recursiveMove(const char* src, const char* dst);
QEN_EXPORT void __ProcesRmpDir(const char* src, const char* dst);
QEN_EXPORT void __ProcesRmpDirIncludeHidden(const char* src, const char* dst);
// Puts a '.' before the last component of `path`, in place; the buffer needs one spare byte.
QEN_EXPORT void add_tempdir_toEnd(char* path);

// --- hashes ---
// The ELF hash of `str` (bytes taken unsigned) through a four-step bit mixer; 0 for the empty
// string (and for a null pointer).
QEN_EXPORT uint32_t hash(const char* str);

// --- descriptor registry (callers serialise each list) ---
// Appends one node (path cut to 4,096 characters, pathHash of the whole path, 4,384 bytes of
// `info` copied); logs each earlier node with the same non-zero hash. When no node can be
// allocated, or an argument is null, nothing is recorded.
QEN_EXPORT void Qen_UtilsAdd_toFdList(Qen_UtilsFdNode** head, int fd, const char* path,
                                      const void* info);
// Releases every node whose pathHash equals hash(path); paths are compared by hash alone.
QEN_EXPORT void Qen_UtilsRemove_MountPath(Qen_UtilsFdNode** head, const char* path);
// Releases every node and sets *head to null. Descriptors are not closed.
QEN_EXPORT void Qen_UtilsClose_allOpenFds(Qen_UtilsFdNode** head);
// Walks from `node` to the last node; writes nothing, changes nothing.
QEN_EXPORT void Qen_UtilsPrint_allOpenFds(Qen_UtilsFdNode* node);

// --- allocation trace (callers serialise) ---
QEN_EXPORT extern OsclMemTraceRec* gpFenkOsclMemTrace;
// Allocates `size` bytes and records them (name stored without its first character, at most
// 49 kept) at the tail of the list. The block may be null (the record then stays, with a null
// block); when not even the record can be allocated, nothing is allocated or recorded. A null
// name is stored as the empty name.
QEN_EXPORT void* QEN_OsclMemMalloc(uint32_t size, const char* name, int32_t line);
// Releases the block of the oldest record holding `block` (null matches a failed allocation)
// and that record; an address that no record holds is logged as a double free, not released.
QEN_EXPORT void QEN_OsclMemFree(void* block, const char* file, int32_t line);
// Logs every record in list order, then the total of their sizes; changes nothing.
QEN_EXPORT void QEN_OsclCheckMemoryLeak(void);

// --- clock: these two return 1 when filled, 0 when the wall clock cannot be read ---
// Both measure from one process-wide base second, taken by the first successful reading of
// either (safely, when first readings race). Elapsed seconds are formed modulo 2^32 and a value
// at or past 1,924,992,000 is moved into 1,924,905,600 .. 1,924,991,999.
QEN_EXPORT int Qen_UtilsGetMilliseconds(Qen_UtilsTimeVal* out);
QEN_EXPORT int Qen_UtilsGetMicroSeconds(uint64_t* out);

#ifdef __cplusplus
}  // extern "C"

// --- exported under C++ names (C++ callers only) ---
// Size of the file in bytes; 0 when it cannot be opened, all bits set when seeking fails.
QEN_EXPORT uint64_t Qen_UtilsGetFileSize64Bits(const char* path);
// Removes a directory with everything below it; 0 when the directory itself was removed.
QEN_EXPORT int Qen_UtilsDeleteDirEx(const char* path);
// Gives a destination under "/storage/" the source's access and modification times through the
// matching path under "/mnt/media_rw/".
QEN_EXPORT void __QEN_CopyStat(const char* src, const char* dst);
// The ELF (PJW) hash, bytes taken unsigned; always below 0x10000000; 0 for a null pointer.
QEN_EXPORT uint32_t elfhash(const char* str);

// Bounded blocking FIFO of Command records; one mutex and two condition variables. Any number
// of threads may put and take at once; construction and destruction are the owner's alone.
class QEN_EXPORT QenCommandQ {
 public:
  // A ring of `capacity` slots, allocated here once. A capacity below 1 is taken as 1. When the
  // ring cannot be allocated, `commands` is null and `capacity` 0: such a queue is never able
  // to store a record, so every put waits as on a full queue and every take as on an empty one
  // (each logging its line once); nothing is ever written through the null ring.
  explicit QenCommandQ(int capacity);
  virtual ~QenCommandQ();
  QenCommandQ(const QenCommandQ&) = delete;
  QenCommandQ& operator=(const QenCommandQ&) = delete;

  // Stores a copy after the newest record; blocks while the queue is full.
  void enQueueCommand(Command command);
  // Removes and returns the oldest record; blocks while the queue is empty.
  Command deQueueCommand();
  // Releases pPayload2, then pPayload1 (a block that both name is released once). Takes no
  // lock and touches no member: any thread may call it at any time.
  void FreedeQueuedCommand(Command command);

  int32_t rear;      // slot of the newest record, -1 when empty
  int32_t front;     // slot of the oldest record, -1 when empty
  int32_t capacity;  // number of slots
  Command* commands;
  pthread_mutex_t mutex;
  pthread_cond_t notFull;
  pthread_cond_t notEmpty;
};
#endif  // __cplusplus

static_assert(sizeof(Qen_UtilsDirEntry) == 4104, "Qen_UtilsDirEntry layout");
static_assert(offsetof(Qen_UtilsDirEntry, name) == 4, "Qen_UtilsDirEntry layout");
static_assert(sizeof(Command) == 64, "Command layout");
static_assert(offsetof(Command, pPayload1) == 16, "Command layout");
static_assert(offsetof(Command, pPayload2) == 24, "Command layout");
static_assert(sizeof(Qen_UtilsFdNode) == 8504, "Qen_UtilsFdNode layout");
static_assert(offsetof(Qen_UtilsFdNode, path) == 4, "Qen_UtilsFdNode layout");
static_assert(offsetof(Qen_UtilsFdNode, pathHash) == 4104, "Qen_UtilsFdNode layout");
static_assert(offsetof(Qen_UtilsFdNode, info) == 4112, "Qen_UtilsFdNode layout");
static_assert(offsetof(Qen_UtilsFdNode, next) == 8496, "Qen_UtilsFdNode layout");
static_assert(sizeof(OsclMemTraceRec) == 80, "OsclMemTraceRec layout");
static_assert(offsetof(OsclMemTraceRec, name) == 4, "OsclMemTraceRec layout");
static_assert(offsetof(OsclMemTraceRec, line) == 56, "OsclMemTraceRec layout");
static_assert(offsetof(OsclMemTraceRec, block) == 64, "OsclMemTraceRec layout");
static_assert(offsetof(OsclMemTraceRec, next) == 72, "OsclMemTraceRec layout");
static_assert(sizeof(Qen_UtilsTimeVal) == 8, "Qen_UtilsTimeVal layout");
static_assert(offsetof(Qen_UtilsTimeVal, msec) == 4, "Qen_UtilsTimeVal layout");

#endif  // QEN_UTILS_H_
