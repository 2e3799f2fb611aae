// The device builds, as far as a Debian host can check them: Android.bp asks for the 64-bit
// library only, and the android-ndk preset stops at configure with one message naming
// ANDROID_NDK when that does not lead to an NDK (and uses the NDK's toolchain when it does).
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "support/table.h"
#include "support/temp_dir.h"

namespace {

using qen_test::ReadFile;
using qen_test::TempDir;

// <build>/tests/device_build_test: the build folder is two levels up, and its cache names the
// source folder and the cmake that configured it.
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

TEST(AndroidBp, BuildsTheLibraryFor64BitOnly) {
  std::string bp = ReadFile(SourceDir() + "/Android.bp");
  ASSERT_NE("<missing>", bp);
  size_t module = bp.find("cc_library_shared {");
  ASSERT_NE(std::string::npos, module);
  std::string body = bp.substr(module, bp.find("\n}", module) - module);
  EXPECT_NE(std::string::npos, body.find("name: \"libQen_utils\""));
  EXPECT_EQ(1u, Count(body, "\n    compile_multilib: \"64\",\n")) << body;
}

// One configure of the android-ndk preset, in a folder of the test's own.
struct NdkCase {
  const char* name;
  const char* ndk;      // the value of `variable` ("$T" the test's folder), or null: unset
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

}  // namespace
