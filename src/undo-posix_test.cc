// Runs kept with /U and taken back with /R as processes on Linux: killed
// part way, stopped by a full file system, and restores refused after
// damage or foreign changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "test_process.h"
#include "test_util.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = VELKOR_EXE;
const std::string kUsageBox = ExpectedBoxes("velkor", {kExpectedUsageBox});

std::string Box(const std::string& text) {
  return ExpectedBoxes("velkor", {text});
}

std::string Head(const fs::path& path, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Killed while it copies a 200 MiB file source over a target of that size,
// once the target's first bytes have changed: /R gives the target back
// whole.
TEST(LargeFiles, KilledPartWayThenRestored) {
  ScratchDir dir;
  const std::string before = Pattern(200 << 20, 1);
  WriteWholeFile(dir / "t.bin", before);
  WriteWholeFile(dir / "src", Pattern(200 << 20, 2));
  // Names relative to the scratch folder: one that starts with "/" would be
  // a switch.
  char* argv[] = {
      const_cast<char*>(kProgram.c_str()), const_cast<char*>("/S"),
      const_cast<char*>("/Urec"),          const_cast<char*>("t.bin"),
      const_cast<char*>("@src"),           nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.Path().c_str());
  pid_t pid;
  const int spawned =
      posix_spawn(&pid, kProgram.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  const std::string first = before.substr(0, 4096);
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  bool ended = false;
  while (std::chrono::steady_clock::now() < give_up) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    if (Head(dir / "t.bin", 4096) != first) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(fs::exists(dir / "rec")) << "the run ended first";
  const std::string cut = ReadWholeFile(dir / "t.bin");
  // Whether the kill came before the copy's end depends on the machine's
  // speed: the restore must hold either way.
  if (cut.substr(cut.size() - 4096) == before.substr(before.size() - 4096)) {
    std::cout << "killed part way through the copy\n";
  }
  ProcessResult result = RunProgram(kProgram, {"/E", "/Rrec"}, dir.Path(), 120);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.boxes, "");
  EXPECT_TRUE(ReadWholeFile(dir / "t.bin") == before);
  // Again: nothing left to take back, nothing written.
  const auto stamp = fs::last_write_time(dir / "t.bin");
  result = RunProgram(kProgram, {"/E", "/Rrec"}, dir.Path(), 120);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(fs::last_write_time(dir / "t.bin"), stamp);
  EXPECT_TRUE(fs::exists(dir / "rec"));
}

// Kills the process `pid` with `signal` once the bytes at `position` of
// "t.bin" in its working folder are other than `before`'s: its copy has
// passed there.  Does nothing where it has ended; waits at most 60 s.
void KillOnceCopiedPast(pid_t pid, std::int64_t position,
                        const std::string& before, int signal) {
  // Through syscall(): the cross C libraries' headers declare the
  // wrappers without C linkage.
  const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return;
  std::string name = "/proc/";
  name += std::to_string(pid);
  name += "/cwd/t.bin";
  const int target = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  char bytes[512];
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (target >= 0 && std::chrono::steady_clock::now() < give_up) {
    if (pread(target, bytes, sizeof bytes, position) == sizeof bytes &&
        std::memcmp(bytes, before.data() + position, sizeof bytes) != 0) {
      break;
    }
    // Readable once the process has ended.
    pollfd ended = {process, POLLIN, 0};
    if (poll(&ended, 1, 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  syscall(SYS_pidfd_send_signal, process, signal, nullptr, 0);
  if (target >= 0) close(target);
  close(process);
}

// A large file source copied into a larger target at a shift of part of a
// sector, on ext4 and Btrfs (each in an image of its own, where its mkfs
// is installed), killed by SIGINT, SIGTERM or SIGKILL at moments spread
// over the copy, is taken back by /R every time: the target holds its old
// bytes again, or a record the kill left incomplete is refused with the
// target untouched.
TEST(LargeFiles, CopyAtAShiftKilledAtManyMomentsIsTakenBack) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting an image needs root";
  // The source's first MiB lands from memory at kAt, its rest, by the copy,
  // at kRestAt: each page of the source ends 488 bytes into a sector of
  // the target.
  constexpr std::int64_t kAt = (std::int64_t{63} << 20) + 1000;
  constexpr std::int64_t kRestAt = kAt + (1 << 20);
  constexpr std::int64_t kRest = std::int64_t{63} << 20;
  constexpr int kKills = 12;
  const int signals[] = {SIGINT, SIGTERM, SIGKILL};
  ScratchDir dir;
  const std::string before = Pattern(128 << 20, 21);
  WriteWholeFile(dir / "before", before);
  WriteWholeFile(dir / "src", Pattern(64 << 20, 22));
  // A background job starts with SIGINT ignored; env gives it back.  The
  // last sector of the rest tells whether the kill came before its end.
  std::string loop = "i=0; while [ $i -lt " + std::to_string(kKills) +
                     " ]; do "
                     "env --default-signal=INT \"$0\" /S /Urec t.bin /O" +
                     std::to_string(kAt) +
                     " @src & echo $! > ../pid.new; mv ../pid.new ../pid$i; "
                     "wait $! && run=0 || run=$?; "
                     "cmp -s -n 512 -i " +
                     std::to_string(kRestAt + kRest - 512) + ":" +
                     std::to_string((1 << 20) + kRest - 512) +
                     " t.bin src && copy=whole || copy=part; "
                     "\"$0\" /S /E /Rrec && code=0 || code=$?; "
                     "cmp -s t.bin ../before && state=same || "
                     "{ state=differs; cp ../before t.bin; }; "
                     "echo $run $copy $code $state >> ../results; rm -f rec; "
                     "i=$((i + 1)); done; ";
  struct Case {
    const char* file_system;
    const char* mkfs;
  } cases[] = {{"ext4", "mkfs.ext4 -q -F"}, {"btrfs", "mkfs.btrfs -q -f"}};
  int rows_run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_system);
    const std::string tool = std::string("mkfs.") + c.file_system;
    if (!fs::exists("/usr/sbin/" + tool) && !fs::exists("/sbin/" + tool)) {
      std::cout << c.file_system << ": skipped, " << tool
                << " is not installed\n";
      continue;
    }
    for (const char* name : {"img", "mounted", "results"}) {
      fs::remove(dir / name);
    }
    for (int i = 0; i < kKills; ++i) {
      std::string name = "pid";
      name += std::to_string(i);
      fs::remove(dir / name);
    }
    const std::string script =
        "set -e; truncate -s 1G img; " + std::string(c.mkfs) +
        " img > /dev/null; mount -o loop img mnt; : > mounted; "
        "cp before mnt/t.bin; cp src mnt/src; cd mnt; " +
        loop + "cd ..; umount mnt";
    auto script_run = std::async(std::launch::async, [&] {
      return RunWithPrivateMounts(dir.Path(), script, kProgram, 300);
    });
    for (int i = 0; i < kKills; ++i) {
      std::string name = "pid";
      name += std::to_string(i);
      while (!fs::exists(dir / name) &&
             script_run.wait_for(std::chrono::milliseconds(1)) !=
                 std::future_status::ready) {
      }
      std::ifstream listed(dir / name);
      pid_t pid = 0;
      if (!(listed >> pid)) break;
      KillOnceCopiedPast(pid, kRestAt + kRest * (2 * i + 1) / (2 * kKills),
                         before, signals[i % 3]);
    }
    const ProcessResult result = script_run.get();
    if (!fs::exists(dir / "mounted")) {
      std::cout << c.file_system
                << ": skipped, no image could be mounted here: "
                << result.boxes;
      continue;
    }
    ++rows_run;
    EXPECT_EQ(result.exit_code, 0) << result.boxes;
    std::istringstream results(ReadWholeFile(dir / "results"));
    int kills = 0;
    int part_way = 0;
    std::string run, copy, state;
    int code = -1;
    while (results >> run >> copy >> code >> state) {
      SCOPED_TRACE("kill " + std::to_string(kills++) + ", velkor's status " +
                   run + ", its copy " + copy);
      if (copy == "part") ++part_way;
      EXPECT_TRUE(code == 0 || code == 2) << code;
      EXPECT_EQ(state, "same");
    }
    EXPECT_EQ(kills, kKills);
    std::cout << c.file_system << ": " << part_way << " of " << kills
              << " kills came part way through the copy\n";
    EXPECT_GT(part_way, 0);
  }
  if (rows_run == 0) GTEST_SKIP() << "no file system image could be made";
}

// On a file system that shares blocks (XFS with reflink, in an image of
// its own), the old bytes of a large place and the bytes of a large file
// source over it are cloned into the record, not copied (each read once,
// for its checksum), and the old bytes are cloned back by /R, which so
// takes no new space for them; the bytes come back whole.
TEST(LargeFiles, LargePlaceOnXfsSharesItsBlocksWithTheRecord) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting an XFS image needs root";
  if (!fs::exists("/usr/sbin/mkfs.xfs") && !fs::exists("/sbin/mkfs.xfs")) {
    GTEST_SKIP() << "mkfs.xfs (xfsprogs) is not installed";
  }
  ScratchDir dir;
  const std::string before = Pattern(64 << 20, 11);
  const std::string source = Pattern(32 << 20, 12);
  std::string patched = before;
  patched.replace(65536, source.size(), source);
  patched.replace(65536 + source.size(), 3, "XYZ");
  WriteWholeFile(dir / "before", before);
  WriteWholeFile(dir / "patched", patched);
  WriteWholeFile(dir / "src", source);
  // A shell's count of bytes written includes those of the children it has
  // waited for.
  const std::string script =
      "set -e; truncate -s 300M xfs.img; mkfs.xfs -q -m reflink=1 xfs.img; "
      "mount -o loop xfs.img mnt; cp before mnt/t.bin; cp src mnt/src; "
      "free() { sync -f mnt; stat -f -c '%a %S' mnt | "
      "awk '{ print $1 * $2 }'; }; "
      "sh -c '\"$0\" /S /E /Umnt/rec mnt/t.bin /O65536 @mnt/src XYZ; "
      "echo $? > code; sed -n s/[rw]char:.//p /proc/$$/io > io' \"$0\"; "
      "cmp -s mnt/t.bin patched && echo patched > state; "
      "a=$(free); \"$0\" /S /E /Rmnt/rec || echo $? >> code; b=$(free); "
      "cmp -s mnt/t.bin before && echo restored >> state; "
      "echo $((a - b)) > used; umount mnt";
  ProcessResult result = RunWithPrivateMounts(dir.Path(), script, kProgram);
  if (result.exit_code != 0) {
    GTEST_SKIP() << "no XFS image could be mounted here: " << result.boxes;
  }
  EXPECT_EQ(ReadWholeFile(dir / "code"), "0\n");
  EXPECT_EQ(ReadWholeFile(dir / "state"), "patched\nrestored\n");
  // A copy of the place's old bytes would write, and take, 32 MiB.  Each
  // area cloned into the record (the old bytes, the source's over them) is
  // read once, from the record, for its checksum: some 64 MiB in all, and
  // no more.
  std::int64_t read = -1, written = -1, used = -1;
  std::istringstream(ReadWholeFile(dir / "io")) >> read >> written;
  std::istringstream(ReadWholeFile(dir / "used")) >> used;
  std::cout << "the run read " << read << " bytes and wrote " << written
            << "; the take-back took " << used << " bytes of new space\n";
  EXPECT_GT(read, 0);
  EXPECT_LT(read, 72 << 20);
  EXPECT_GT(written, 0);
  EXPECT_LT(written, 4 << 20);
  EXPECT_LT(used, 4 << 20);
}

// A file system that fills part way through the writes: every byte and the
// size go back, the record goes, and the messages are those of any run.
TEST(UndoProcess, FullFileSystemPartWayIsRolledBack) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  ScratchDir dir;
  WriteWholeFile(dir / "big", std::string(256 * 1024, 'B'));
  const std::string script =
      "set -e; mount -t tmpfs -o size=128k none mnt; "
      "printf 0123456789 > mnt/t.bin; "
      "\"$0\" /Umnt/rec mnt/t.bin AB /O4 @big 2> boxes >out; "
      "cp mnt/t.bin after.bin; ls mnt > listed";
  ProcessResult result = RunWithPrivateMounts(dir.Path(), script, kProgram);
  if (result.exit_code != 0) {
    GTEST_SKIP() << "no private mount namespace here: " << result.boxes;
  }
  EXPECT_EQ(ReadWholeFile(dir / "boxes"),
            Box("Couldn't write to file!\n4") + kUsageBox);
  EXPECT_EQ(ReadWholeFile(dir / "out"), "");
  EXPECT_EQ(ReadWholeFile(dir / "after.bin"), "0123456789");
  EXPECT_EQ(ReadWholeFile(dir / "listed"), "t.bin\n");
}

// Restores refused as processes, nothing written: a record cut short, one
// with a byte changed, a foreign change in a recorded place; one outside
// the recorded places is no obstacle.  And an existing record is never a
// /U record.
TEST(UndoProcess, RestoresRefusedAndAllowed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> meanwhile;
    int code;
    std::string boxes;
    int kept = -1;  // where the foreign '!' stays after the take-back
  } cases[] = {
      {"a record cut short",
       [](const fs::path& dir) {
         const std::string r = ReadWholeFile(dir / "rec");
         WriteWholeFile(dir / "rec", r.substr(0, r.size() - 1));
       },
       2, Box("Wrong source specified!\n/Rrec") + kUsageBox},
      {"a record with one byte changed",
       [](const fs::path& dir) {
         std::string r = ReadWholeFile(dir / "rec");
         r[r.size() / 2] ^= 0x40;
         WriteWholeFile(dir / "rec", r);
       },
       2, Box("Wrong source specified!\n/Rrec") + kUsageBox},
      {"a foreign change in a place the run wrote",
       [](const fs::path& dir) {
         std::string t = ReadWholeFile(dir / "t.bin");
         t[3] = '!';
         WriteWholeFile(dir / "t.bin", t);
       },
       // Reported where the place first differs from its bytes before the
       // run.
       6, Box("Unexpected bytes in file!\n2") + kUsageBox, -1},
      // Not the run's byte, though in a sector it wrote: kept.
      {"a foreign change beside the place, in its sector",
       [](const fs::path& dir) {
         std::string t = ReadWholeFile(dir / "t.bin");
         t[300] = '!';
         WriteWholeFile(dir / "t.bin", t);
       },
       0, "", 300},
      {"a foreign change outside the recorded sectors",
       [](const fs::path& dir) {
         std::string t = ReadWholeFile(dir / "t.bin");
         t[1500] = '!';
         WriteWholeFile(dir / "t.bin", t);
       },
       0, "", 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string before = Pattern(2000, 5);
    WriteWholeFile(dir / "t.bin", before);
    ProcessResult result = RunProgram(
        kProgram, {"/S", "/E", "/Urec", "t.bin", "/O2", "AB"}, dir.Path());
    ASSERT_EQ(result.exit_code, 0);
    c.meanwhile(dir.Path());
    const std::string changed = ReadWholeFile(dir / "t.bin");
    result = RunProgram(kProgram, {"/E", "/Rrec"}, dir.Path());
    EXPECT_EQ(result.exit_code, c.code);
    EXPECT_EQ(result.boxes, c.boxes);
    if (c.code != 0) {
      // Nothing written.
      EXPECT_TRUE(ReadWholeFile(dir / "t.bin") == changed);
    } else {
      before[static_cast<std::size_t>(c.kept)] = '!';
      EXPECT_TRUE(ReadWholeFile(dir / "t.bin") == before);
    }
  }
  ScratchDir dir;
  WriteWholeFile(dir / "t.bin", "0123456789");
  WriteWholeFile(dir / "rec", "mine");
  ProcessResult result =
      RunProgram(kProgram, {"/E", "/Urec", "t.bin", "AB"}, dir.Path());
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.boxes, Box("Wrong file specified!\nrec") + kUsageBox);
  EXPECT_EQ(ReadWholeFile(dir / "t.bin"), "0123456789");
  EXPECT_EQ(ReadWholeFile(dir / "rec"), "mine");
}

// A sparse target gets its holes back: the run writes a few bytes into a
// hole, and /R frees the file system's block again, not only its zeros,
// unless another program wrote beside the run's bytes there since.
TEST(UndoProcess, HolesComeBackAsHoles) {
  struct Case {
    const char* name;
    bool other_writes;
  } cases[] = {{"the hole as the run left it", false},
               {"another program's byte beside the run's", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path target = dir / "t.bin";
    {
      std::ofstream out(target, std::ios::binary);
      out.seekp((1 << 20) - 3);
      out << "end";
    }
    constexpr off_t kPlace = 200000;
    const auto hole_at = [&](off_t at) {
      const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
      const off_t hole = ::lseek(fd, at, SEEK_HOLE);
      ::close(fd);
      return hole == at;
    };
    if (!hole_at(kPlace / 65536 * 65536)) {
      GTEST_SKIP() << "no holes in the scratch folder's file system";
    }
    const std::string before = ReadWholeFile(target);
    ProcessResult result =
        RunProgram(kProgram, {"/S", "/E", "/Urec", "t.bin", "/O200000", "hole"},
                   dir.Path());
    ASSERT_EQ(result.exit_code, 0);
    ASSERT_FALSE(hole_at(kPlace));
    std::string expected = before;
    if (c.other_writes) {
      std::fstream f(target, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(kPlace + 10);
      f << '!';
      expected[kPlace + 10] = '!';
    }
    result = RunProgram(kProgram, {"/S", "/E", "/Rrec"}, dir.Path());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(ReadWholeFile(target) == expected);
    EXPECT_EQ(hole_at(kPlace / 4096 * 4096), !c.other_writes);
  }
}

// The record holds the bytes it took back from its targets: it is made
// for its owner alone, whatever the umask.  A target the run may write but
// not read has no bytes to keep: the run is refused before any write,
// naming the target.  Needs root (another user).
TEST(UndoProcess, RecordIsItsOwnersAndATargetItCannotReadIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "another user needs root";
  ScratchDir dir;
  const std::string script =
      "set -e; umask 000; chmod 777 .; printf 0123456789 > t.bin; "
      "printf 0123456789 > wo.bin; chmod 666 t.bin; chmod 222 wo.bin; "
      "run() { setpriv --reuid 65534 --regid 65534 --clear-groups \"$@\"; }; "
      "set +e; run \"$0\" /S /E /Urec t.bin AB; echo $? > code1; "
      "stat -c %a rec > mode; "
      "run \"$0\" /E /Uwo.rec wo.bin AB > out 2>&1; echo $? > code2; "
      "cat wo.bin > after; test -e wo.rec && echo kept > kept; true";
  ProcessResult result = RunWithPrivateMounts(dir.Path(), script, kProgram);
  if (result.exit_code == 77) GTEST_SKIP() << result.boxes;
  ASSERT_EQ(result.exit_code, 0) << result.boxes;
  EXPECT_EQ(ReadWholeFile(dir / "code1"), "0\n");
  EXPECT_EQ(ReadWholeFile(dir / "mode"), "600\n");
  EXPECT_EQ(ReadWholeFile(dir / "code2"), "3\n");
  EXPECT_EQ(ReadWholeFile(dir / "out"),
            Box("Wrong file specified!\nwo.bin") + kUsageBox);
  EXPECT_EQ(ReadWholeFile(dir / "after"), "0123456789");
  EXPECT_FALSE(fs::exists(dir / "kept"));
}

}  // namespace
}  // namespace velkor
