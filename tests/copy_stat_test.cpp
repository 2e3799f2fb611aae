// __QEN_CopyStat and the copy's time carry-over: a destination under /storage/ gets the
// source's access and modification times through the same rest under /mnt/media_rw/. Real
// volumes in a scratch root: a tmpfs, and an exFAT image mounted with exfat-fuse.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Qen_utils.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "support/volumes.h"

namespace {

using qen_test::Exists;
using qen_test::GetstatFailed;
using qen_test::LogCapture;
using qen_test::Prop;
using qen_test::ReadFile;
using qen_test::SizeZero;
using qen_test::TempDir;
using qen_test::UnableToOpen;
using qen_test::UtimensatFailed;
using qen_test::WriteFile;

using Strings = std::vector<std::string>;

constexpr struct timespec kAtime = {1600000000, 123456789};
constexpr struct timespec kMtime = {1600000001, 987654321};

void SetTimes(const std::string& path, int flags = 0) {
  const struct timespec times[2] = {kAtime, kMtime};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, flags)) << path;
}

struct Times {
  struct timespec atime;
  struct timespec mtime;
};

Times TimesOf(const std::string& path) {
  struct stat st;
  memset(&st, 0, sizeof(st));
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  return {st.st_atim, st.st_mtim};
}

void ExpectTime(const struct timespec& expected, const struct timespec& actual, const char* what) {
  EXPECT_EQ(expected.tv_sec, actual.tv_sec) << what;
  EXPECT_EQ(expected.tv_nsec, actual.tv_nsec) << what;
}

// Makes /mnt/media_rw/<name> a tmpfs and binds it at /storage/<name>, as the platform does.
void MountVolume(const std::string& name) {
  ASSERT_EQ(0, qen_test::Shell("mkdir -p /mnt/media_rw/" + name + " /storage/" + name));
  ASSERT_TRUE(qen_test::MountTmpfs("/mnt/media_rw/" + name));
  ASSERT_EQ(0, mount(("/mnt/media_rw/" + name).c_str(), ("/storage/" + name).c_str(), nullptr,
                     MS_BIND, nullptr));
}

TEST(CopyStat, NullPathDoesNothing) {
  LogCapture log;
  __QEN_CopyStat(nullptr, "/storage/usb1/f");
  __QEN_CopyStat("/tmp/f", nullptr);
  __QEN_CopyStat(nullptr, nullptr);
  EXPECT_TRUE(log.Messages().empty());
}

// Only a destination that begins with "/storage/" is carried over; the others log one line.
TEST(CopyStat, DestinationOutsideStorageLogsOnlyItsOneLine) {
  TempDir t;
  WriteFile(t / "s", "x");
  for (const char* dst :
       {"/data/f", "/data/storage/f", "/storage", "storage/f", "/storagex/f", "//storage/f", ""}) {
    LogCapture log;
    __QEN_CopyStat((t / "s").c_str(), dst);
    EXPECT_EQ(Strings{Prop(dst)}, log.Messages()) << dst;
  }
  // The copy itself, to a destination outside /storage/.
  int cancel = 0;
  LogCapture log;
  EXPECT_EQ(0, Qen_UtilsCopyFile((t / "s").c_str(), (t / "d").c_str(), &cancel));
  EXPECT_EQ(Strings{Prop(t / "d")}, log.Messages());
}

TEST(CopyStat, TimesReachTheStoragePathInNanoseconds) {
  QEN_REQUIRE_ROOT();
  qen_test::RunInScratchRoot([] {
    MountVolume("usb1");
    ASSERT_EQ(0, mkdir("/storage/usb1/dir", 0755));
    WriteFile("/tmp/s", "payload");
    SetTimes("/tmp/s");
    const std::string d = "/storage/usb1/dir/f";
    int cancel = 0;
    {
      LogCapture log;
      EXPECT_EQ(0, Qen_UtilsCopyFile("/tmp/s", d.c_str(), &cancel));
      EXPECT_EQ((Strings{Prop(d), Prop("/mnt/media_rw/usb1/dir/f")}), log.Messages());
    }
    // The copy's own reads move the source's access time on (relatime) before it is carried:
    // the destination gets the source's times as they are after the copy. Read the times
    // before the content, which would move the destination's access time on in turn.
    const Times at = TimesOf(d);
    ExpectTime(TimesOf("/tmp/s").atime, at.atime, "atime");
    ExpectTime(kMtime, at.mtime, "mtime");
    EXPECT_EQ("payload", ReadFile(d));

    // A link as the source: the link's own times are carried (not followed).
    ASSERT_EQ(0, symlink("/tmp/s", "/tmp/l"));
    const struct timespec link_times[2] = {{1500000000, 5}, {1500000001, 6}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, "/tmp/l", link_times, AT_SYMLINK_NOFOLLOW));
    {
      LogCapture log;
      EXPECT_EQ(0, Qen_UtilsCopyFile("/tmp/l", "/storage/usb1/g", &cancel));
    }
    const Times lt = TimesOf("/storage/usb1/g");
    ExpectTime(TimesOf("/tmp/l").atime, lt.atime, "link atime");
    ExpectTime(link_times[1], lt.mtime, "link mtime");
    EXPECT_EQ("payload", ReadFile("/storage/usb1/g"));
    EXPECT_TRUE(qen_test::Unmount("/storage/usb1"));
    EXPECT_TRUE(qen_test::Unmount("/mnt/media_rw/usb1"));
  });
}

// The mapping is by text alone; a raw path that does not exist is logged, the copy still counts.
TEST(CopyStat, RawPathThatDoesNotExistIsLoggedAndTheCopySucceeds) {
  QEN_REQUIRE_ROOT();
  qen_test::RunInScratchRoot([] {
    ASSERT_EQ(0, qen_test::Shell("mkdir -p /storage/emulated/0"));
    WriteFile("/tmp/s", "x");
    int cancel = 0;
    LogCapture log;
    EXPECT_EQ(0, Qen_UtilsCopyFile("/tmp/s", "/storage/emulated/0/f", &cancel));
    EXPECT_EQ((Strings{Prop("/storage/emulated/0/f"), Prop("/mnt/media_rw/emulated/0/f"),
                       UtimensatFailed(ENOENT)}),
              log.Messages());
    EXPECT_EQ("x", ReadFile("/storage/emulated/0/f"));
  });
}

TEST(CopyStat, MissingSourceAndRemovedDestinationAreLogged) {
  QEN_REQUIRE_ROOT();
  qen_test::RunInScratchRoot([] {
    MountVolume("usb1");
    const std::string d = "/storage/usb1/f";
    const std::string raw = "/mnt/media_rw/usb1/f";
    int cancel = 0;
    {
      LogCapture log;
      EXPECT_EQ(-1, Qen_UtilsCopyFile("/tmp/missing", d.c_str(), &cancel));
      EXPECT_EQ((Strings{SizeZero("/tmp/missing"), UnableToOpen("src", "/tmp/missing", 2), Prop(d),
                         Prop(raw), GetstatFailed(ENOENT)}),
                log.Messages());
      EXPECT_FALSE(Exists(d));
    }
    // A copy cancelled from another thread: its destination is gone when the times come.
    const int fd = open("/tmp/big", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, 256 << 20));
    close(fd);
    std::atomic<bool> done{false};
    std::thread canceller([&] {
      while (!done.load()) {
        struct stat st;
        if (stat(raw.c_str(), &st) == 0 && st.st_size > 0) {
          __atomic_store_n(&cancel, 1, __ATOMIC_RELEASE);
          return;
        }
      }
    });
    {
      LogCapture log;
      EXPECT_EQ(-1, Qen_UtilsCopyFile("/tmp/big", d.c_str(), &cancel));
      done = true;
      canceller.join();
      const Strings m = log.Messages();
      ASSERT_FALSE(m.empty());
      EXPECT_EQ(UtimensatFailed(ENOENT), m.back());
      EXPECT_FALSE(Exists(d));
    }
    EXPECT_TRUE(qen_test::Unmount("/storage/usb1"));
    EXPECT_TRUE(qen_test::Unmount("/mnt/media_rw/usb1"));
  });
}

// An SD card's file system. exfat-fuse keeps whole seconds of both times (observed with
// exfat-fuse 1.3.0: the hundredths field is not used), and its directory stream gives "." and
// ".." without an entry type.
TEST(CopyStat, ExfatVolumeHoldsTheTimesAsItCan) {
  QEN_REQUIRE_EXFAT();
  qen_test::RunInScratchRoot([] {
    {
      qen_test::MediaVolume card("1234-ABCD", 16);
      ASSERT_TRUE(card.ok());
      const std::string& raw_dir = card.raw();
      const std::string& storage_dir = card.storage();
      ASSERT_EQ(0, mkdir((storage_dir + "/DCIM").c_str(), 0755));
      WriteFile("/tmp/s", "photo");
      SetTimes("/tmp/s");
      const std::string d = storage_dir + "/DCIM/img.jpg";
      int cancel = 0;
      {
        LogCapture log;
        EXPECT_EQ(0, Qen_UtilsCopyFile("/tmp/s", d.c_str(), &cancel));
        EXPECT_EQ((Strings{Prop(d), Prop(raw_dir + "/DCIM/img.jpg")}), log.Messages());
      }
      const Times at = TimesOf(d);
      ExpectTime({TimesOf("/tmp/s").atime.tv_sec, 0}, at.atime, "atime");
      ExpectTime({kMtime.tv_sec, 0}, at.mtime, "mtime");
      EXPECT_EQ("photo", ReadFile(d));

      DIR* dir = opendir(storage_dir.c_str());
      ASSERT_NE(nullptr, dir);
      int dots = 0;
      while (const struct dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
          ++dots;
          EXPECT_EQ(DT_UNKNOWN, e->d_type) << e->d_name;
        } else if (strcmp(e->d_name, "DCIM") == 0) {
          EXPECT_EQ(DT_DIR, e->d_type);
        }
      }
      closedir(dir);
      EXPECT_EQ(2, dots);

      // The tree removal walks such a volume like any other.
      LogCapture log;
      EXPECT_EQ(0, Qen_UtilsDeleteDirEx((storage_dir + "/DCIM").c_str()));
      EXPECT_FALSE(Exists(storage_dir + "/DCIM"));
      EXPECT_TRUE(qen_test::Unmount(storage_dir));
    }  // the FUSE volume is unmounted here, before the body ends
  });
}

}  // namespace

namespace {

// The carry-over stamps only the file that the raw path names whole: a ".." that would climb
// out of /mnt/media_rw/, a "." and a raw path too long to hold (which, cut, names another file)
// get the first line and nothing more. A victim file stands where each wrong path would lead.
TEST(CopyStat, RawPathThatClimbsOrDoesNotFitStampsNothing) {
  QEN_REQUIRE_ROOT();
  qen_test::RunInScratchRoot([] {
    MountVolume("usb1");
    WriteFile("/tmp/s", "x");
    SetTimes("/tmp/s");
    ASSERT_EQ(0, qen_test::Shell("mkdir -p /mnt/media_rw/usb1/dir"));
    WriteFile("/mnt/victim", "v");
    WriteFile("/mnt/media_rw/usb1/dir/f", "f");
    // A chain of directories whose path from "/mnt/media_rw/" fills 4,094 characters with a file:
    // the raw path of anything longer below it would be cut to that file's path.
    std::string rest = "usb1";
    const std::string component(200, 'c');
    while (strlen("/mnt/media_rw/") + rest.size() + 1 + component.size() < 4094) {
      rest += "/" + component;
      ASSERT_EQ(0, mkdir(("/mnt/media_rw/" + rest).c_str(), 0755)) << rest.size();
    }
    rest += "/" + std::string(4094 - strlen("/mnt/media_rw/") - rest.size() - 1, 'v');
    ASSERT_EQ(4094u, strlen("/mnt/media_rw/") + rest.size());
    const int fd = open(("/mnt/media_rw/" + rest).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string cut_victim = "/mnt/media_rw/" + rest;
    const Times victim_before = TimesOf("/mnt/victim");
    const Times f_before = TimesOf("/mnt/media_rw/usb1/dir/f");
    const Times cut_before = TimesOf(cut_victim);
    for (const std::string& dst : Strings{"/storage/usb1/../../victim", "/storage/usb1/./dir/f",
                                          "/storage/usb1/dir/../dir/f", "/storage/" + rest + "x"}) {
      LogCapture log;
      __QEN_CopyStat("/tmp/s", dst.c_str());
      // The log cuts a line at 1,023 characters: the long one is matched by its beginning.
      const Strings lines = log.Messages();
      ASSERT_EQ(1u, lines.size()) << dst.substr(0, 60);
      EXPECT_EQ(0u, Prop(dst).find(lines[0])) << dst.substr(0, 60);
    }
    ExpectTime(victim_before.mtime, TimesOf("/mnt/victim").mtime, "victim");
    ExpectTime(f_before.mtime, TimesOf("/mnt/media_rw/usb1/dir/f").mtime, "dir/f");
    ExpectTime(cut_before.mtime, TimesOf(cut_victim).mtime, "cut path");
  });
}

// The copy never writes through a link at its destination, and its times do not go through
// one either: a link left at the destination keeps its target's times.
TEST(CopyStat, LinkAtTheDestinationIsNotFollowedByTheCarryOver) {
  QEN_REQUIRE_ROOT();
  qen_test::RunInScratchRoot([] {
    MountVolume("usb1");
    WriteFile("/tmp/s", "x");
    SetTimes("/tmp/s");
    WriteFile("/tmp/outside", "outside");
    const struct timespec old[2] = {{1400000000, 0}, {1400000001, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, "/tmp/outside", old, 0));
    ASSERT_EQ(0, symlink("/tmp/outside", "/storage/usb1/l"));
    int cancel = 0;
    LogCapture log;
    EXPECT_EQ(-1, Qen_UtilsCopyFile("/tmp/s", "/storage/usb1/l", &cancel));
    EXPECT_EQ((Strings{UnableToOpen("dst", "/storage/usb1/l", 40), Prop("/storage/usb1/l"),
                       Prop("/mnt/media_rw/usb1/l")}),
              log.Messages());
    EXPECT_EQ("outside", ReadFile("/tmp/outside"));
    ExpectTime(old[1], TimesOf("/tmp/outside").mtime, "outside");
  });
}

}  // namespace
