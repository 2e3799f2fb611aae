// The device builds and the presets, as far as a Debian host can check them: Android.bp asks for
// the 64-bit library, tool and tests only, the build-list check fails on a copy of Android.bp or
// TEST_MAPPING that has left out a file or a group, saying what to add where, every build
// preset builds in parallel, and the android-ndk preset stops at configure with one message
// naming ANDROID_NDK when that does not lead to an NDK (and uses the NDK's toolchain when it
// does).
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "support/table.h"
#include "support/temp_dir.h"

namespace {

using qen_test::ReadFile;
using qen_test::TempDir;

// <build>/tests/device_build_test: the build directory is two levels up, and its cache names the
// source directory and the cmake that configured it.
std::string CacheValue(const std::string& key) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "";
  std::string build(self, static_cast<size_t>(n));
  build = build.substr(0, build.rfind('/'));
  build = build.substr(0, build.rfind('/'));
  std::string cache = ReadFile(build + "/CMakeCache.txt");
  size_t at = cache.find("\n" + key + ":");
  if (at == std::string::npos) return "";
  at = cache.find('=', at) + 1;
  return cache.substr(at, cache.find('\n', at) - at);
}

std::string SourceDir() { return CacheValue("CMAKE_HOME_DIRECTORY"); }

// Quoted for sh.
std::string Sh(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ShellRun {
  int status = -1;
  std::string output;  // standard output and error
};

ShellRun Shell(const std::string& command) {
  ShellRun r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.output.append(buf, n);
  int ws = pclose(p);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

// CMake wraps a message's lines at word boundaries: compare with every run of blanks as one.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    bool blank = c == ' ' || c == '\n' || c == '\t';
    if (!blank) {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The module of Android.bp that starts with `head` ("cc_library {"), up to its closing brace.
std::string BpModule(const std::string& bp, const std::string& head, const std::string& name) {
  for (size_t at = bp.find("\n" + head); at != std::string::npos;
       at = bp.find("\n" + head, at + 1)) {
    std::string body = bp.substr(at + 1, bp.find("\n}", at) - at);
    if (body.find("\n    name: \"" + name + "\",\n") != std::string::npos) return body;
  }
  return "";
}

TEST(AndroidBp, BuildsTheLibraryFor64BitOnly) {
  std::string bp = ReadFile(SourceDir() + "/Android.bp");
  ASSERT_NE("<missing>", bp);
  std::string body = BpModule(bp, "cc_library {", "libQen_utils");
  ASSERT_NE("", body) << bp;
  EXPECT_EQ(1u, Count(body, "\n    compile_multilib: \"64\",\n")) << body;
}

// The tool and the test programs take their defaults from one module, which is 64-bit only too
// (they use the library's records), and the tests run as root in the platform's general suite.
TEST(AndroidBp, BuildsTheToolAndTheTestsFor64BitOnlyAndTheTestsAsRoot) {
  std::string bp = ReadFile(SourceDir() + "/Android.bp");
  ASSERT_NE("<missing>", bp);
  std::string tool_defaults = BpModule(bp, "cc_defaults {", "libQen_utils_tool_defaults");
  EXPECT_EQ(1u, Count(tool_defaults, "\n    compile_multilib: \"64\",\n")) << tool_defaults;
  std::string tool = BpModule(bp, "cc_binary {", "qen");
  EXPECT_NE(std::string::npos, tool.find("defaults: [\"libQen_utils_tool_defaults\"]")) << tool;
  std::string support = BpModule(bp, "cc_library_static {", "libQen_utils_test_support");
  EXPECT_NE(std::string::npos, support.find("defaults: [\"libQen_utils_tool_defaults\"]"))
      << support;
  std::string test_defaults = BpModule(bp, "cc_defaults {", "libQen_utils_test_defaults");
  EXPECT_NE(std::string::npos, test_defaults.find("defaults: [\"libQen_utils_tool_defaults\"]"))
      << test_defaults;
  EXPECT_NE(std::string::npos, test_defaults.find("test_suites: [\"general-tests\"]"));
  EXPECT_NE(std::string::npos, test_defaults.find("require_root: true"));
  EXPECT_EQ(std::string::npos, bp.find("compile_multilib: \"both\""));
}

// Every build preset builds in parallel (the hidden base's job count; -j on the command line
// still wins), whatever generator the machine has.
TEST(Presets, EveryBuildPresetBuildsInParallel) {
  std::string presets = ReadFile(SourceDir() + "/CMakePresets.json");
  ASSERT_NE("<missing>", presets);
  size_t begin = presets.find("\"buildPresets\"");
  ASSERT_NE(std::string::npos, begin);
  std::string build = presets.substr(begin, presets.find("]", begin) - begin);
  EXPECT_NE(std::string::npos, build.find("\"jobs\": 8")) << build;
  size_t presets_seen = 0;
  for (size_t at = build.find("{\"name\": "); at != std::string::npos;
       at = build.find("{\"name\": ", at + 1)) {
    std::string entry = build.substr(at, build.find('}', at) - at);
    EXPECT_NE(std::string::npos, entry.find("\"inherits\": \"base\"")) << entry;
    ++presets_seen;
  }
  EXPECT_LT(0u, presets_seen);
  EXPECT_EQ(Count(build, "\"configurePreset\": "), presets_seen) << build;
}

// One configure of the android-ndk preset, in a directory of the test's own.
struct NdkCase {
  const char* name;
  const char* ndk;      // the value of `variable` ("$T" the test's directory), or null: unset
  const char* message;  // part of the one error, or of the output of a configure that works
  bool configures;
  const char* variable = "ANDROID_NDK";  // ANDROID_NDK_HOME and ANDROID_NDK_ROOT do as well
};

void PrintTo(const NdkCase& c, std::ostream* os) { *os << c.name; }

class AndroidNdkPreset : public ::testing::TestWithParam<NdkCase> {};

TEST_P(AndroidNdkPreset, ConfiguresWithTheNdkOrStopsWithOneMessageNamingIt) {
  const NdkCase& c = GetParam();
  std::string cmake = CacheValue("CMAKE_COMMAND");
  ASSERT_NE("", cmake);
  TempDir t;
  // A stand-in NDK whose toolchain file only says that it was reached (the host's compilers
  // then build for the host).
  ASSERT_EQ(0, Shell("mkdir -p " + Sh(t / "ndk/build/cmake")).status);
  qen_test::WriteFile(t / "ndk/build/cmake/android.toolchain.cmake",
                      "message(STATUS \"stand-in NDK toolchain reached\")\n");
  std::string env = "env -u ANDROID_NDK -u ANDROID_NDK_HOME -u ANDROID_NDK_ROOT";
  if (c.ndk != nullptr) {
    std::string ndk = c.ndk;
    if (ndk.rfind("$T", 0) == 0) ndk = t.path() + ndk.substr(2);
    env += std::string(" ") + c.variable + "=" + Sh(ndk);
  }
  ShellRun r = Shell("cd " + Sh(SourceDir()) + " && " + env + " " + Sh(cmake) +
                     " --preset android-ndk -B " + Sh(t / "build"));
  EXPECT_EQ(c.configures, r.status == 0) << r.output;
  EXPECT_EQ(c.configures ? 0u : 1u, Count(r.output, "CMake Error")) << r.output;
  EXPECT_NE(std::string::npos, OneLine(r.output).find(c.message)) << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("unable to find a build program")) << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("COMPILER not set")) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AndroidNdkPreset,
    ::testing::Values(
        NdkCase{"Unset", nullptr, "needs the environment variable ANDROID_NDK", false},
        NdkCase{"Empty", "", "needs the environment variable ANDROID_NDK", false},
        NdkCase{"NoNdkThere", "$T/nothing",
                "which holds no build/cmake/android.toolchain.cmake: set ANDROID_NDK", false},
        NdkCase{"TheNdksToolchainIsUsed", "$T/ndk", "stand-in NDK toolchain reached", true},
        NdkCase{"AndroidNdkHome", "$T/ndk", "stand-in NDK toolchain reached", true,
                "ANDROID_NDK_HOME"},
        NdkCase{"AndroidNdkRoot", "$T/ndk", "stand-in NDK toolchain reached", true,
                "ANDROID_NDK_ROOT"},
        NdkCase{"AndroidNdkHomeWithNoNdkThere", "$T/nothing",
                "The environment variable ANDROID_NDK_HOME is", false, "ANDROID_NDK_HOME"},
        NdkCase{"UnsetNamesAllThree", nullptr,
                "ANDROID_NDK (or ANDROID_NDK_HOME or ANDROID_NDK_ROOT)", false}),
    qen_test::RowName());

// Copies Android.bp and TEST_MAPPING of the tree into `t`, the text `from` of `file` (one of the
// two, where it must be) replaced by `to`.
void WriteChangedCopies(const TempDir& t, const char* file, const char* from, const char* to) {
  for (const char* name : {"Android.bp", "TEST_MAPPING"}) {
    std::string text = ReadFile(SourceDir() + "/" + name);
    ASSERT_NE("<missing>", text) << name;
    if (std::string(name) == file) {
      size_t at = text.find(from);
      ASSERT_NE(std::string::npos, at) << from << " is not in " << name;
      text.replace(at, strlen(from), to);
    }
    qen_test::WriteFile(t / name, text);
  }
}

// The build-list check (cmake/CheckBuildLists.cmake) on a copy of Android.bp or TEST_MAPPING with
// one thing changed: it fails, saying what to add or remove where.
struct ListsCase {
  const char* name;
  const char* file;     // "Android.bp" or "TEST_MAPPING": the one changed
  const char* from;     // the text replaced (it must be there) ...
  const char* to;       // ... by this
  const char* message;  // part of the check's output, every run of blanks one space
  bool agrees = false;
  bool needs_bpfmt = false;  // the check reads Android.bp's syntax only where bpfmt is installed
};

void PrintTo(const ListsCase& c, std::ostream* os) { *os << c.name; }

class BuildListCheck : public ::testing::TestWithParam<ListsCase> {};

TEST_P(BuildListCheck, FailsSayingWhatToAddWhere) {
  const ListsCase& c = GetParam();
  if (c.needs_bpfmt && Shell("command -v bpfmt").status != 0) {
    GTEST_SKIP() << "bpfmt is not installed (Debian's blueprint-tools; scripts/setup.sh)";
  }
  std::string cmake = CacheValue("CMAKE_COMMAND");
  ASSERT_NE("", cmake);
  std::string lists = CacheValue("QenUtils_BINARY_DIR") + "/build-lists.cmake";
  ASSERT_NE("<missing>", ReadFile(lists)) << lists;
  TempDir t;
  ASSERT_NO_FATAL_FAILURE(WriteChangedCopies(t, c.file, c.from, c.to));
  ShellRun r = Shell(Sh(cmake) + " -DLISTS=" + Sh(lists) + " -DANDROID_BP=" + Sh(t / "Android.bp") +
                     " -DTEST_MAPPING=" + Sh(t / "TEST_MAPPING") + " -P " +
                     Sh(SourceDir() + "/cmake/CheckBuildLists.cmake"));
  EXPECT_EQ(c.agrees, r.status == 0) << r.output;
  EXPECT_NE(std::string::npos, OneLine(r.output).find(c.message)) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildListCheck,
    ::testing::Values(
        ListsCase{"AsTheTreeHasThem", "Android.bp", "", "", "CMake and Android.bp agree", true},
        ListsCase{"ALibrarySourceMissing", "Android.bp", "        \"src/files/copy.cpp\",\n", "",
                  "file src/files/copy.cpp is in CMake (QEN_SOURCES in cmake/Sources.cmake) but "
                  "not in Android.bp (srcs of libQen_utils): add \"src/files/copy.cpp\", to srcs "
                  "of libQen_utils in Android.bp"},
        ListsCase{"AToolSourceMissing", "Android.bp", "        \"tools/qen/main.cpp\",\n", "",
                  "tools/qen/main.cpp is in QEN_TOOL_SOURCES (cmake/Sources.cmake) but not in "
                  "Android.bp: add \"tools/qen/main.cpp\", to srcs of cc_binary \"qen\""},
        ListsCase{"AToolSourceTooMany", "Android.bp", "        \"tools/qen/main.cpp\",\n",
                  "        \"tools/qen/main.cpp\",\n        \"tools/qen/main2.cpp\",\n",
                  "tools/qen/main2.cpp is in srcs of cc_binary \"qen\" in Android.bp"},
        ListsCase{"AFixtureMissing", "Android.bp", "        \"tests/support/child.cpp\",\n", "",
                  "tests/support/child.cpp is in QEN_TEST_SUPPORT_SOURCES (cmake/Sources.cmake) "
                  "but not in Android.bp: add \"tests/support/child.cpp\", to srcs of "
                  "cc_library_static \"libQen_utils_test_support\""},
        ListsCase{"AGroupsModuleMissing", "Android.bp",
                  "cc_test {\n    name: \"libQen_utils_hash_test\",\n"
                  "    defaults: [\"libQen_utils_test_defaults\"],\n"
                  "    srcs: [\"tests/hash_test.cpp\"],\n}\n",
                  "",
                  "test group hash (QEN_TEST_GROUPS in cmake/Sources.cmake) has no module in "
                  "Android.bp: add, in its sorted place among the cc_test modules, cc_test { name: "
                  "\"libQen_utils_hash_test\", defaults: [\"libQen_utils_test_defaults\"], srcs: "
                  "[\"tests/hash_test.cpp\"], } and {\"name\": \"libQen_utils_hash_test\"} to "
                  "\"presubmit\" in TEST_MAPPING"},
        ListsCase{"AGroupsFileNotBuilt", "Android.bp", "srcs: [\"tests/hash_test.cpp\"]",
                  "srcs: [\"tests/clock_test.cpp\"]",
                  "cc_test \"libQen_utils_hash_test\" does not build tests/hash_test.cpp"},
        ListsCase{"AHostOnlyGroupOnTheDevice", "Android.bp", "name: \"libQen_utils_hash_test\"",
                  "name: \"libQen_utils_views_test\"",
                  "cc_test \"libQen_utils_views_test\" is for views, which "
                  "QEN_HOST_ONLY_TEST_GROUPS in cmake/Sources.cmake leaves out"},
        ListsCase{"ATestNotMapped", "TEST_MAPPING", "\"libQen_utils_hash_test\"",
                  "\"libQen_utils_hashes_test\"",
                  "cc_test \"libQen_utils_hash_test\" of Android.bp is not in TEST_MAPPING: add "
                  "{\"name\": \"libQen_utils_hash_test\"} to \"presubmit\" there"},
        ListsCase{"AndroidBpThatDoesNotParse", "Android.bp", "name: \"libQen_utils_hash_test\",",
                  "name: \"libQen_utils_hash_test\"", "Android.bp as bpfmt reads it", false, true},
        ListsCase{"TestMappingThatIsNoJson", "TEST_MAPPING", "\"presubmit\": [",
                  "\"presubmit\": [,", "TEST_MAPPING is not valid JSON"},
        ListsCase{"TheToolsVersionDiffers", "Android.bp", "-DQEN_VERSION=\\\"",
                  "-DQEN_VERSION=\\\"0.", "has QEN_VERSION \"0."}),
    qen_test::RowName());

// Android.bp's lists and TEST_MAPPING are written from cmake/Sources.cmake
// (cmake/update_android_bp.py, `cmake --build BUILD --target update_android_bp`): a copy that has
// drifted from the lists in one way is written back to what the check takes.
struct DriftCase {
  const char* name;
  const char* file;  // "Android.bp" or "TEST_MAPPING": the one changed
  const char* from;  // the text replaced (it must be there) ...
  const char* to;    // ... by this
};

void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.name; }

const DriftCase kDrifts[] = {
    {"AsTheTreeHasThem", "Android.bp", "", ""},
    {"ALibrarySourceMissing", "Android.bp", "        \"src/files/copy.cpp\",\n", ""},
    {"AToolSourceTooMany", "Android.bp", "        \"tools/qen/main.cpp\",\n",
     "        \"tools/qen/main.cpp\",\n        \"tools/qen/main2.cpp\",\n"},
    {"AFixtureMissing", "Android.bp", "        \"tests/support/child.cpp\",\n", ""},
    {"AGroupsModuleMissing", "Android.bp",
     "cc_test {\n    name: \"libQen_utils_hash_test\",\n"
     "    defaults: [\"libQen_utils_test_defaults\"],\n    srcs: [\"tests/hash_test.cpp\"],\n}\n",
     ""},
    {"AHostOnlyGroupOnTheDevice", "Android.bp", "name: \"libQen_utils_hash_test\"",
     "name: \"libQen_utils_views_test\""},
    {"ATestNotMapped", "TEST_MAPPING", "\"libQen_utils_hash_test\"",
     "\"libQen_utils_hashes_test\""},
};

class AndroidBpUpdate : public ::testing::TestWithParam<DriftCase> {};

TEST_P(AndroidBpUpdate, WritesBackWhatTheCheckTakes) {
  const DriftCase& c = GetParam();
  std::string cmake = CacheValue("CMAKE_COMMAND");
  ASSERT_NE("", cmake);
  if (Shell("command -v python3").status != 0) GTEST_SKIP() << "python3 is not installed";
  std::string lists = CacheValue("QenUtils_BINARY_DIR") + "/build-lists.cmake";
  ASSERT_NE("<missing>", ReadFile(lists)) << lists;
  TempDir t;
  ASSERT_NO_FATAL_FAILURE(WriteChangedCopies(t, c.file, c.from, c.to));
  ShellRun update = Shell("python3 " + Sh(SourceDir() + "/cmake/update_android_bp.py") + " " +
                          Sh(lists) + " " + Sh(t / "Android.bp") + " " + Sh(t / "TEST_MAPPING"));
  ASSERT_EQ(0, update.status) << update.output;
  // Written back as the tree has them, byte for byte, whatever drifted.
  EXPECT_EQ(ReadFile(SourceDir() + "/Android.bp"), ReadFile(t / "Android.bp"));
  EXPECT_EQ(ReadFile(SourceDir() + "/TEST_MAPPING"), ReadFile(t / "TEST_MAPPING"));
  ShellRun check =
      Shell(Sh(cmake) + " -DLISTS=" + Sh(lists) + " -DANDROID_BP=" + Sh(t / "Android.bp") +
            " -DTEST_MAPPING=" + Sh(t / "TEST_MAPPING") + " -P " +
            Sh(SourceDir() + "/cmake/CheckBuildLists.cmake"));
  EXPECT_EQ(0, check.status) << check.output;
}

INSTANTIATE_TEST_SUITE_P(Drifts, AndroidBpUpdate, ::testing::ValuesIn(kDrifts),
                         qen_test::RowName());

}  // namespace
