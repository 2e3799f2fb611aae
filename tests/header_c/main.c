/* A C caller of the library: the header compiles as C11 (only the C-linkage functions, records
 * and constants are seen), and calls through it reach the library. Exits 0 when every check
 * holds, else prints the first one that does not. */
#include <Qen_utils.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "header as C: %s\n", what);
    ++failures;
  }
}

int main(void) {
  check(hash("abc") == 0x612748ABu, "hash(\"abc\") is 0x612748AB");
  check(sizeof(Qen_UtilsDirEntry) == 4104, "Qen_UtilsDirEntry has the C++ layout");
  check(sizeof(Command) == 64, "Command has the C++ layout");

  const char* base = getenv("QEN_TEST_TMPDIR");
  char dir[QEN_PATH_MAX + 1];
  snprintf(dir, sizeof(dir), "%s/header-c-XXXXXX", base != NULL ? base : "/tmp");
  check(mkdtemp(dir) != NULL, "a scratch folder is made");
  char chain[QEN_PATH_MAX + 16];
  snprintf(chain, sizeof(chain), "%s/a/b", dir);
  check(Qen_UtilsMakeDir(chain) == 0, "Qen_UtilsMakeDir makes a chain");
  check(Qen_UtilsCheckDir(chain) == 1, "Qen_UtilsCheckDir sees it");
  char path[QEN_PATH_MAX + 16];
  snprintf(path, sizeof(path), "%s/a/name", dir);
  add_tempdir_toEnd(path);
  check(strstr(path, "/a/.name") != NULL, "add_tempdir_toEnd hides the last name");
  check(Qen_UtilsDeleteDir(dir) == 0, "Qen_UtilsDeleteDir removes the folder");
  check(access(dir, F_OK) != 0, "the folder is gone");

  Qen_UtilsTimeVal tv;
  check(Qen_UtilsGetMilliseconds(&tv) == 1, "Qen_UtilsGetMilliseconds fills the record");
  return failures == 0 ? 0 : 1;
}
