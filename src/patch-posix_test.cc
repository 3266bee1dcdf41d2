// The patch engine on what only POSIX systems allow: a source that is
// written, linked and resized while it is open for reading (Windows refuses
// all three), the system's copy between file systems and its clones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>

#include "patch.h"
#include "platform.h"
#include "state.h"
#include "test_util.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

// The source is the target itself, by its own name or through a link, and
// the write lands before, on or after the bytes still to be read: the
// result is what reading it whole first gives.
TEST(PosixEngine, LargeSourceThatIsTheTargetItself) {
  ScratchDir dir_;
  const std::string content = Pattern(2621443, 7);  // 2.5 MiB and 3 bytes
  CurrentDir here(dir_.Path());
  WriteWholeFile("t.bin", content);
  fs::create_hard_link("t.bin", "hard");
  fs::create_symlink("t.bin", "sym");
  struct Case {
    std::string source;
    std::uint64_t offset;
    std::int64_t read_chunk;
  } cases[] = {
      {"@t.bin", 0, -1},       {"@t.bin", 5, -1},       {"@t.bin", 5, 4093},
      {"@hard", 1048577, -1},  {"@sym", 2621442, -1},   {"@sym", 2621443, -1},
      {"@hard", 2621443, 999}, {"@t.bin", 3000000, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " at " + std::to_string(c.offset));
    WriteWholeFile("t.bin", content);
    TestPlatform os;
    os.read_chunk = c.read_chunk;
    ResetRunState(os);
    std::uint64_t offset = c.offset;
    Failure code = Process("t.bin", c.source, offset);
    std::string after = ReadWholeFile("t.bin");
    if (c.offset > content.size()) {
      EXPECT_EQ(code, Failure::kOffsetBeyondEnd);
      EXPECT_TRUE(after == content);
    } else {
      EXPECT_EQ(code, Failure::kNone);
      EXPECT_EQ(offset, c.offset + content.size());
      EXPECT_TRUE(after == content.substr(0, c.offset) + content)
          << after.size();
    }
    ResizeBuffer(0);
    EXPECT_EQ(os.open_files, 0);
  }
}

// Only the size a source had when it was opened is copied, and only bytes
// read from it: a source that grows adds nothing, one that shrinks gives the
// bytes it still has.  The change comes between the source's first MiB and
// its copy; the target is written above the source (copied from the top
// down) and past its end (copied forward).
TEST(PosixEngine, LargeSourceThatChangesSizeBeforeItIsCopied) {
  ScratchDir dir_;
  TestPlatform os_;
  ResetRunState(os_);
  const std::string content = Pattern(3 * 1048576, 7);
  const std::string far_target = Pattern(3 * 1048576 + 10, 9);
  CurrentDir here(dir_.Path());
  struct Case {
    const char* name;
    std::function<void()> change;
    std::size_t copied;
  } changes[] = {
      {"grows", [] { WriteWholeFile("src", Pattern(3 * 1048576, 7) + "more"); },
       3 * 1048576},
      {"shrinks", [] { fs::resize_file("src", 1572864); }, 1572864},
      {"shrinks into its first MiB", [] { fs::resize_file("src", 100); },
       1048576},
  };
  for (const std::string& target : {std::string("0123456789"), far_target}) {
    for (const Case& c : changes) {
      SCOPED_TRACE(std::string(c.name) + ", target of " +
                   std::to_string(target.size()) + " bytes");
      WriteWholeFile("src", content);
      WriteWholeFile("t.bin", target);
      std::uint64_t offset = target.size() - 8;
      ASSERT_EQ(DecodeSource("@src"), std::int64_t{3 * 1048576});
      c.change();
      EXPECT_EQ(PatchFile("t.bin", offset, velkor::Run.DataBuffer.get(),
                          velkor::Run.DataLength),
                Failure::kNone);
      EXPECT_EQ(offset, target.size() - 8 + c.copied);
      EXPECT_TRUE(ReadWholeFile("t.bin") ==
                  target.substr(0, target.size() - 8) +
                      content.substr(0, c.copied));
    }
  }
  ResizeBuffer(0);
  EXPECT_EQ(os_.open_files, 0);
}

// Where the rest of a large source went.
enum class Path {
  kSystemForward,    // forward, copied by the system
  kRefusedThenLoop,  // forward, the system refused, the buffer's loop
  kSystemDown,       // from the top down, by the system
  kBufferDown,       // from the top down, through the buffer
  kEndConfirmed,     // the system said the source ended; a read said not
  kNoMemory,         // no memory for the buffer: nothing of it copied
};

// Checks that the calls `os` recorded are those of `path`, for a rest of
// `rest` bytes.
void ExpectPath(const TestPlatform& os, Path path, std::int64_t rest) {
  const TestPlatform::Calls& calls = os.calls;
  EXPECT_EQ(calls.clones_shared, 0);
  switch (path) {
    case Path::kSystemForward:
    case Path::kSystemDown:
      EXPECT_EQ(calls.system_copied, rest);
      EXPECT_EQ(calls.read_at, 0);
      break;
    case Path::kRefusedThenLoop:
      EXPECT_EQ(calls.system_refused, 1);
      EXPECT_EQ(calls.system_copied, 0);
      EXPECT_EQ(calls.read_at, rest);
      break;
    case Path::kBufferDown:
      EXPECT_EQ(calls.system_refused + calls.system_claimed_end, 0);
      EXPECT_EQ(calls.system_copied, 0);
      EXPECT_EQ(calls.read_at, rest);
      break;
    case Path::kEndConfirmed:
      // The read found bytes where the end was claimed, and the copy went on
      // (through the buffer, up to a part copied on its own).
      EXPECT_EQ(calls.system_claimed_end, 1);
      EXPECT_GT(calls.read_at, 0);
      EXPECT_EQ(calls.system_copied + calls.read_at, rest);
      break;
    case Path::kNoMemory:
      EXPECT_EQ(calls.system_copied, 0);
      EXPECT_EQ(calls.read_at, 0);
      break;
  }
}

// True when `a` and `b` are on file systems of different types.
bool OtherFileSystemTypes(const fs::path& a, const fs::path& b) {
  struct statfs sa, sb;
  return statfs(a.c_str(), &sa) == 0 && statfs(b.c_str(), &sb) == 0 &&
         sa.f_type != sb.f_type;
}

// Every way the rest of a large file source can go, on real files: each
// case checks the calls the copy made (the path it took) as well as the
// bytes.  /dev/shm, a tmpfs, is the other file system; clones are refused
// by the test platform, whatever the scratch folder's file system (the
// clone has a test of its own, on XFS).
TEST(PosixEngine, EveryPathOfTheCopy) {
  ScratchDir dir;
  CurrentDir here(dir.Path());
  const std::int64_t mib = 1048576;
  const std::string content = Pattern(3 * mib + 7, 41);
  const std::string big_target = Pattern(2 * mib, 42);
  const std::int64_t rest = std::ssize(content) - mib;
  const fs::path shm =
      "/dev/shm/velkor-test-" + std::to_string(getpid()) + ".bin";
  const bool have_shm =
      fs::is_directory("/dev/shm") && OtherFileSystemTypes("/dev/shm", ".");
  struct Case {
    const char* name;
    std::string target;
    std::uint64_t offset;
    bool other_file_system;
    int claims_end_early;
    int failing_allocations;
    Failure code;
    Path path;
  } cases[] = {
      {"forward, by the system", "0123456789", 0, false, 0, 0, Failure::kNone,
       Path::kSystemForward},
      {"forward, appended past a larger target", big_target, 2 * mib, false, 0,
       0, Failure::kNone, Path::kSystemForward},
      {"forward across file systems, refused, then the loop", "0123456789", 0,
       true, 0, 0, Failure::kNone, Path::kRefusedThenLoop},
      {"from the top down by the system, 1 MiB and 1 byte apart", big_target,
       mib + 1, false, 0, 0, Failure::kNone, Path::kSystemDown},
      {"from the top down through the buffer, 5 bytes apart", "0123456789", 5,
       false, 0, 0, Failure::kNone, Path::kBufferDown},
      {"from the top down across file systems", "0123456789", 5, true, 0, 0,
       Failure::kNone, Path::kBufferDown},
      {"an early end confirmed, forward", "0123456789", 0, false, 1, 0,
       Failure::kNone, Path::kEndConfirmed},
      {"an early end confirmed, from the top down", big_target, mib + 1, false,
       1, 0, Failure::kNone, Path::kEndConfirmed},
      {"no memory for the buffer, from the top down", "0123456789", 5, false, 0,
       1, Failure::kWriteFailed, Path::kNoMemory},
      {"no memory for the buffer, forward after a refusal", "0123456789", 0,
       true, 0, 1, Failure::kWriteFailed, Path::kNoMemory},
  };
  WriteWholeFile("src", content);
  if (have_shm) WriteWholeFile(shm, content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_file_system && !have_shm) {
      std::cout << "[  SKIPPED ] " << c.name
                << ": /dev/shm is no file system of another type here\n";
      continue;
    }
    if (c.failing_allocations > 0 && !AllocationsCanFail()) {
      std::cout << "[  SKIPPED ] " << c.name
                << ": another allocator replaces this program's (valgrind)\n";
      continue;
    }
    WriteWholeFile("t.bin", c.target);
    TestPlatform os;
    // The scratch folder's file system may clone (XFS, btrfs): refused, so
    // that each case takes the path it names.
    os.clones_refused = true;
    os.claims_end_early = c.claims_end_early;
    ResetRunState(os);
    std::uint64_t offset = c.offset;
    std::string source = "@";
    source += c.other_file_system ? shm.string() : std::string("src");
    failing_allocations = c.failing_allocations;
    const Failure code = Process("t.bin", source, offset);
    failing_allocations = 0;
    EXPECT_EQ(code, c.code);
    ExpectPath(os, c.path, rest);
    const std::string after = ReadWholeFile("t.bin");
    if (c.code == Failure::kNone) {
      std::string expected = c.target;
      expected.resize(std::max<std::size_t>(
          expected.size(),
          static_cast<std::size_t>(c.offset) + content.size()));
      expected.replace(c.offset, content.size(), content);
      EXPECT_EQ(offset, c.offset + content.size());
      EXPECT_TRUE(after == expected) << after.size();
    } else {
      EXPECT_EQ(offset, c.offset);
      EXPECT_EQ(velkor::Run.ErrorDetail, std::to_string(c.offset));
      EXPECT_EQ(StrayBytes(after, c.target, c.offset, content), "");
      // Nothing of the rest landed: it goes first where it lands on the
      // buffer's bytes by position, else after them.
      EXPECT_EQ(after.size(), std::max<std::size_t>(c.target.size(),
                                                    c.offset == 0 ? mib : 0));
    }
    ResizeBuffer(0);
    EXPECT_EQ(os.open_files, 0);
  }
  if (have_shm) fs::remove(shm);
}

// Runs the test's body in a mount namespace of its own and comes back to
// the first one, so that what it mounts goes with it, whatever happens.
class PrivateMounts {
 public:
  PrivateMounts() : home_(open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC)) {
    // A change of propagation ignores the source and the type; named all
    // the same, since valgrind takes a null type for a fault.
    ok_ = home_ >= 0 && unshare(CLONE_NEWNS) == 0 &&
          mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0;
  }
  ~PrivateMounts() {
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNS);
      close(home_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int home_;
  bool ok_ = false;
};

// On a file system that shares blocks (XFS with reflink, in an image of
// its own mounted through a loop device), the rest is cloned in one
// request wherever the file system takes it: at a distance far under a
// MiB too, where a copy by position would go through the buffer.  Where it
// refuses (the ranges overlap in one file), the copy goes on by position;
// where the rest ends inside the target within a block, its whole blocks
// are cloned and the last part is copied (first, where the copy runs from
// the top down).
TEST(PosixEngine, CloneOnACopyOnWriteFileSystem) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting an XFS image needs root";
  if (!fs::exists("/usr/sbin/mkfs.xfs") && !fs::exists("/sbin/mkfs.xfs")) {
    GTEST_SKIP() << "mkfs.xfs (xfsprogs) is not installed";
  }
  ScratchDir dir;
  CurrentDir here(dir.Path());
  fs::create_directory("mnt");
  ASSERT_EQ(std::system("truncate -s 320M xfs.img && "
                        "mkfs.xfs -q -m reflink=1 xfs.img"),
            0);
  PrivateMounts mounts;
  if (!mounts.ok()) GTEST_SKIP() << "no mount namespace of its own here";
  if (std::system("mount -o loop xfs.img mnt 2>/dev/null") != 0) {
    GTEST_SKIP() << "the XFS image cannot be mounted here";
  }
  const std::int64_t mib = 1048576;
  const std::string content = Pattern(8 * mib, 43);
  const std::string odd = Pattern(3 * mib + 7, 44);
  struct Case {
    const char* name;
    const std::string& source_bytes;
    std::string target;
    bool source_is_target;
    std::uint64_t offset;
    int clones_shared;
    int clones_refused;
    std::int64_t system_copied;
    std::int64_t read_at;
  } cases[] = {
      {"a 4 KiB distance, cloned", content, Pattern(2 * mib, 45), false, 4096,
       1, 0, 0, 0},
      {"a MiB's distance, cloned", content, Pattern(2 * mib, 45), false, mib, 1,
       0, 0, 0},
      {"the target itself, refused, then by the system from the top down",
       content, "", true, mib, 0, 1, 7 * mib, 0},
      {"the rest ends inside the target: its whole blocks cloned", odd,
       Pattern(8 * mib, 46), false, 4 * mib + 4096, 1, 1, 7, 0},
      {"the same 4 KiB above the source: its last part first", odd,
       Pattern(8 * mib, 46), false, 4096, 1, 1, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = c.source_is_target ? c.source_bytes : c.target;
    WriteWholeFile("mnt/t.bin", target);
    if (!c.source_is_target) WriteWholeFile("mnt/src", c.source_bytes);
    TestPlatform os;
    ResetRunState(os);
    std::uint64_t offset = c.offset;
    ASSERT_EQ(Process("mnt/t.bin",
                      c.source_is_target ? "@mnt/t.bin" : "@mnt/src", offset),
              Failure::kNone);
    EXPECT_EQ(os.calls.clones_shared, c.clones_shared);
    EXPECT_EQ(os.calls.clones_refused, c.clones_refused);
    EXPECT_EQ(os.calls.system_copied, c.system_copied);
    EXPECT_EQ(os.calls.read_at, c.read_at);
    std::string expected = target;
    expected.resize(std::max<std::size_t>(
        expected.size(),
        static_cast<std::size_t>(c.offset) + c.source_bytes.size()));
    expected.replace(c.offset, c.source_bytes.size(), c.source_bytes);
    EXPECT_EQ(offset, c.offset + c.source_bytes.size());
    EXPECT_TRUE(ReadWholeFile("mnt/t.bin") == expected);
    ResizeBuffer(0);
    EXPECT_EQ(os.open_files, 0);
  }
  EXPECT_EQ(std::system("umount mnt"), 0);
}

// A large file source that shrinks between its first MiB and its check is
// compared as far as it still goes, as it would be written.
TEST(PosixEngine, CheckOfALargeFileSourceThatShrinks) {
  ScratchDir dir;
  const std::string big = Pattern(3 * 1048576, 6);
  CurrentDir here(dir.Path());
  WriteWholeFile("big", big);
  WriteWholeFile("t.bin", big.substr(0, 1048576 + 100));
  TestPlatform os;
  ResetRunState(os);
  ASSERT_EQ(DecodeSource("@big"), static_cast<std::int64_t>(big.size()));
  fs::resize_file("big", 1048576 + 50);
  EXPECT_EQ(CheckFile("t.bin", 0, 1048576 + 100, velkor::Run.DataBuffer.get(),
                      velkor::Run.DataLength),
            Failure::kNone);
  ResizeBuffer(0);
  EXPECT_EQ(os.open_files, 0);
}

}  // namespace
}  // namespace velkor
