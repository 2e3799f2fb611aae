// Traced allocation: every live traced block has a record in one process-wide list, oldest first.
#include <stdlib.h>
#include <string.h>

#include "Qen_utils.h"
#include "platform/log.h"

OsclMemTraceRec* gpFenkOsclMemTrace = nullptr;

void* QEN_OsclMemMalloc(uint32_t size, const char* name, int32_t line) {
  auto* rec = static_cast<OsclMemTraceRec*>(calloc(1, sizeof(OsclMemTraceRec)));
  // Without a record the block could never be released through the trace: none is made.
  if (rec == nullptr) return nullptr;
  if (gpFenkOsclMemTrace == nullptr) {
    gpFenkOsclMemTrace = rec;
  } else {
    OsclMemTraceRec* last = gpFenkOsclMemTrace;
    while (last->next != nullptr) last = last->next;
    last->next = rec;
  }
  rec->block = malloc(size);
  rec->size = size;
  rec->line = line;
  // The stored name drops the caller's first character (a name of 0 or 1 characters is empty).
  if (name != nullptr && name[0] != '\0') {
    memcpy(rec->name, name + 1, strnlen(name + 1, QEN_MEM_TRACE_NAME_SIZE - 1));
  }
  return rec->block;
}

void QEN_OsclMemFree(void* block, const char* file, int32_t line) {
  if (gpFenkOsclMemTrace == nullptr) {
    QEN_LOG("*** Double free file name line (gpFenkOsclMemTrace == NULL)*********");
    return;
  }
  for (OsclMemTraceRec** link = &gpFenkOsclMemTrace; *link != nullptr; link = &(*link)->next) {
    OsclMemTraceRec* rec = *link;
    if (rec->block == block) {
      *link = rec->next;
      free(rec->block);
      free(rec);
      return;
    }
  }
  QEN_LOG("*** Double free file name %s line %d*********", file, line);
}

void QEN_OsclCheckMemoryLeak(void) {
  uint32_t total = 0;
  if (gpFenkOsclMemTrace == nullptr) {
    QEN_LOG("***** NO MEMORY LEAK ************************");
  } else {
    for (const OsclMemTraceRec* rec = gpFenkOsclMemTrace; rec != nullptr; rec = rec->next) {
      QEN_LOG("***** MEMORY LEAK fn Name %s Line number %d size %d", rec->name, rec->line,
              static_cast<int>(rec->size));
      total += rec->size;
    }
  }
  QEN_LOG("***** Total Mem Allocated = %d", static_cast<int>(total));
}
