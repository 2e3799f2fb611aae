// Uses a few functions of the installed library; prints what it found and exits 0 when every
// value is the one the library documents. argv[1]: a directory to work in.
#include <Qen_utils.h>
#include <stdio.h>
#include <string.h>

#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: qen_consumer WORKDIR\n");
    return 2;
  }
  int failures = 0;
  auto check = [&failures](bool ok, const char* what) {
    printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    failures += ok ? 0 : 1;
  };
  const std::string root = std::string(argv[1]) + "/consumer-tree";
  check(Qen_UtilsMakeDir((root + "/a/b").c_str()) == 0, "Qen_UtilsMakeDir makes a chain");
  check(Qen_UtilsCheckDir((root + "/a/b").c_str()) == 1, "Qen_UtilsCheckDir sees it");
  check(hash("abc") == 0x612748ABu, "hash(\"abc\") is 0x612748AB");
  check(elfhash("abc") == 0x00006783u, "elfhash(\"abc\") is 0x00006783");

  QenCommandQ queue(2);
  Command in;
  memset(&in, 0, sizeof(in));
  in.callerData[0] = 42;
  queue.enQueueCommand(in);
  check(queue.deQueueCommand().callerData[0] == 42, "QenCommandQ hands a record over");

  check(Qen_UtilsDeleteDirEx(root.c_str()) == 0, "Qen_UtilsDeleteDirEx removes the tree");
  check(Qen_UtilsCheckDir(root.c_str()) == 0, "the tree is gone");
  return failures == 0 ? 0 : 1;
}
