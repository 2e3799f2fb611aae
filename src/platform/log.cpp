// Logging through liblog and the debug-level flag.
#include "platform/log.h"

#include <android/log.h>
#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include "Qen_utils.h"
#include "platform/properties.h"

int32_t logLevelHigh = 0;

namespace qen {

// printf-style on purpose: liblog takes a format, and -Wformat checks every message against it.
void Log(const char* fmt, ...) {  // NOLINT(cert-dcl50-cpp)
  const int saved_errno = errno;
  va_list args;
  va_start(args, fmt);
  __android_log_vprint(ANDROID_LOG_ERROR, kLogTag, fmt, args);
  va_end(args);
  errno = saved_errno;
}

}  // namespace qen

void loadLogLevel(void) {
  char value[qen::kPropertyValueMax];
  memset(value, 0, sizeof(value));
  qen::PropertyGet("ro.debug_level", value, "");
  // One aligned 32-bit store: a concurrent reader sees the old or the new value, never a mix.
  __atomic_store_n(&logLevelHigh, strcmp(value, "0x4948") == 0 ? 1 : 0, __ATOMIC_RELAXED);
}
