// Whole runs that only make sense on Linux: devices, FIFOs, permissions,
// links, raw argument bytes and files past 4 GiB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>

#include "patch.h"
#include "state.h"
#include "test_process.h"
#include "test_util.h"
#include "velkor.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = VELKOR_EXE;
const std::string kUsageBox = ExpectedBoxes("velkor", {kExpectedUsageBox});

std::string Box(const std::string& text) {
  return ExpectedBoxes("velkor", {text});
}

// A whole run of the program on one target: the boxes it shows and the
// target's content afterwards.
struct TargetRun {
  const char* name;
  std::vector<std::string> arguments;
  std::string boxes;
  std::string target_after;
};

TEST(PosixRun, DevicesFifosAndLinks) {
  ScratchDir dir;
  WriteWholeFile(dir / "t.bin", "0123456789");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "sub");
  fs::create_symlink("t.bin", dir / "link");
  fs::create_symlink("nothing", dir / "dangling");
  fs::create_symlink("sub", dir / "sublink");
  const TargetRun cases[] = {
      {"full device",
       {"/F/dev/full", "X"},
       Box("Couldn't write to file!\n0") + kUsageBox,
       "0123456789"},
      {"FIFO as source",
       {"t.bin", "@fifo"},
       Box("Wrong source specified!\n@fifo") + kUsageBox,
       "0123456789"},
      {"FIFO as target with no reader",
       {"fifo", "X"},
       Box("Offset bigger then file size!\n0") + kUsageBox,
       "0123456789"},
      {"character device as source",
       {"t.bin", "@/dev/zero", "@/dev/null"},
       Box("Wrong source specified!\n@/dev/zero") +
           Box("Wrong source specified!\n@/dev/null") + kUsageBox,
       "0123456789"},
      {"link to the target is followed",
       {"link", "/O3", "XY"},
       "",
       "012XY56789"},
      {"dangling link and link to a folder",
       {"dangling", "X", "/Fsublink", "Y", "/Ft.bin", "@dangling"},
       Box("Wrong file specified!\ndangling") +
           Box("Wrong file specified!\nsublink") +
           Box("Wrong source specified!\n@dangling") + kUsageBox,
       "0123456789"},
      {"absolute target through /F",
       {"/F" + (dir / "t.bin").string(), "/O9", "Z"},
       "",
       "012345678Z"},
      {"bytes of a UTF-8 argument",
       {"t.bin", "h\xc3\xa9!"},
       "",
       "h\xc3\xa9!456789"},
      {"switches of non-ASCII bytes are ignored",
       {"t.bin", "/\xc3\xa9", "/\xff", "/\x01\x02", "Q"},
       "",
       "Q123456789"},
      {"empty arguments are dropped",
       {"", "t.bin", "", "A", ""},
       "",
       "A123456789"},
  };
  for (const TargetRun& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWholeFile(dir / "t.bin", "0123456789");
    ProcessResult result = RunProgram(kProgram, c.arguments, dir.Path());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.boxes, c.boxes);
    EXPECT_EQ(result.stray_output, "");
    EXPECT_EQ(ReadWholeFile(dir / "t.bin"), c.target_after);
    EXPECT_EQ(ListTree(dir.Path()),
              (std::vector<std::string>{"dangling", "fifo", "link", "sub/",
                                        "sublink", "t.bin"}));
  }
}

// A write that fails as a process: the exit status under /E is its code;
// without /E, 0.
TEST(PosixRun, FailedWriteIsTheExitStatusOfE) {
  ScratchDir dir;
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
  } cases[] = {{{"/E", "/F/dev/full", "X"}, 4}, {{"/F/dev/full", "X"}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    ProcessResult result = RunProgram(kProgram, c.arguments, dir.Path());
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.boxes, Box("Couldn't write to file!\n0") + kUsageBox);
    EXPECT_EQ(result.stray_output, "");
  }
}

// A program that is running cannot be written ("Text file busy"): it is
// refused like any target that cannot be opened for writing, and left as it
// was.  (Users patch a copy and rename it over the program.)
TEST(PosixRun, RunningProgramIsRefusedAsATarget) {
  ScratchDir dir;
  fs::copy_file("/bin/sleep", dir / "server");
  const std::string before = ReadWholeFile(dir / "server");
  const std::string server = (dir / "server").string();
  char* argv[] = {const_cast<char*>(server.c_str()), const_cast<char*>("60"),
                  nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, server.c_str(), nullptr, nullptr, argv, environ),
            0);
  ProcessResult result =
      RunProgram(kProgram, {"server", "/O$10", "$9090"}, dir.Path());
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.boxes, Box("Offset bigger then file size!\n16") + kUsageBox);
  EXPECT_TRUE(ReadWholeFile(dir / "server") == before);
}

// File sources longer than one MiB go from file to file in the kernel, or
// through a plain loop where it refuses (a source on another file system);
// the target as its own source, by name or link, gives what reading it
// whole first would.
TEST(PosixRun, LargeFileSourcesFromFileToFile) {
  ScratchDir dir;
  const std::string content = Pattern(2621443, 7);  // 2.5 MiB and 3 bytes
  std::string with_abc = content;
  with_abc.replace(3, 3, "ABC");
  // /dev/shm is a tmpfs, the scratch folder usually not.
  const fs::path other_fs =
      "/dev/shm/velkor-test-" + std::to_string(getpid()) + ".bin";
  const bool have_other_fs = fs::is_directory("/dev/shm");
  if (have_other_fs) WriteWholeFile(other_fs, content);
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string target_after;
  } cases[] = {
      {"another file",
       {"t.bin", "/O7", "@src"},
       content.substr(0, 7) + content},
      {"itself, the write above the read",
       {"t.bin", "/O5", "@t.bin"},
       content.substr(0, 5) + content},
      {"itself at offset 0 after a patch, then the offset moved past it",
       {"t.bin", "/O3", "ABC", "/O0", "@t.bin", "END"},
       with_abc + "END"},
      {"a hard link to itself",
       {"/Ft.bin", "/O1048580", "@hard"},
       content.substr(0, 1048580) + content},
      {"a symbolic link to itself, appended",
       {"t.bin", "/O2621443", "@sym"},
       content + content},
  };
  // t.bin is rewritten in place for each case, so the links stay its own.
  WriteWholeFile(dir / "t.bin", content);
  fs::create_hard_link(dir / "t.bin", dir / "hard");
  fs::create_symlink("t.bin", dir / "sym");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWholeFile(dir / "t.bin", content);
    WriteWholeFile(dir / "src", content);
    ProcessResult result = RunProgram(kProgram, c.arguments, dir.Path());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.boxes, "");
    EXPECT_TRUE(ReadWholeFile(dir / "t.bin") == c.target_after);
  }
  if (have_other_fs) {
    WriteWholeFile(dir / "t.bin", "0123456789");
    ProcessResult result = RunProgram(
        kProgram, {"t.bin", "/O9", "@" + other_fs.string()}, dir.Path());
    fs::remove(other_fs);
    EXPECT_EQ(result.boxes, "");
    EXPECT_TRUE(ReadWholeFile(dir / "t.bin") == "012345678" + content);
  }
}

// Root may write read-only files, so the run drops to an ordinary user.
TEST(PosixRun, PermissionsAsAnOrdinaryUser) {
  ScratchDir dir;
  fs::permissions(dir.Path(), fs::perms::all);
  WriteWholeFile(dir / "t.bin", "0123456789");
  WriteWholeFile(dir / "ro.bin", "0123456789");
  WriteWholeFile(dir / "secret", "hidden");
  fs::permissions(dir / "t.bin", fs::perms::all);
  fs::permissions(dir / "ro.bin", fs::perms::owner_read |
                                      fs::perms::group_read |
                                      fs::perms::others_read);
  fs::permissions(dir / "secret", fs::perms::owner_write);
  std::vector<std::string> arguments = {"t.bin", "@secret", "A", "/Fro.bin",
                                        "B"};
  std::string program = kProgram;
  if (geteuid() == 0) {
    arguments.insert(arguments.begin(), {"--reuid", "65534", "--regid", "65534",
                                         "--clear-groups", kProgram});
    program = "/usr/bin/setpriv";
  }
  ProcessResult result = RunProgram(program, arguments, dir.Path());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.boxes, Box("Wrong source specified!\n@secret") +
                              Box("Offset bigger then file size!\n1") +
                              kUsageBox);
  EXPECT_EQ(ReadWholeFile(dir / "t.bin"), "A123456789");
  EXPECT_EQ(ReadWholeFile(dir / "ro.bin"), "0123456789");
}

// A display that cannot be opened: the dialog helper is started, fails, and
// the boxes still reach the user on standard error.
TEST(PosixRun, UnreachableDisplayFallsBackToStandardError) {
  ScratchDir dir;
  WriteWholeFile(dir / "t.bin", "0123456789");
  ProcessResult result = RunProgram(kProgram, {"t.bin", "A", "@nofile", "B"},
                                    dir.Path(), 30, ":2147483");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.boxes, Box("Wrong source specified!\n@nofile") + kUsageBox);
  EXPECT_EQ(result.stray_output, "");
  EXPECT_EQ(ReadWholeFile(dir / "t.bin"), "AB23456789");
}

// A write stopped by the file-size limit fails like any other: the message
// with the offset, the offset kept for the next source, the run to its end.
TEST(PosixRun, FileSizeLimitFailsTheWriteNotTheRun) {
  std::string target(4096, '.');
  for (std::size_t i = 0; i < target.size(); ++i) target[i] = '0' + i % 10;
  std::string big(8192, '.');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = 'a' + i % 26;
  const TargetRun cases[] = {
      {"write at the limit",
       {"t4k.bin", "/O4096", "ABC", "/O0", "XY"},
       Box("Couldn't write to file!\n4096") + kUsageBox,
       "XY" + target.substr(2)},
      {"write stopped part way",
       {"t4k.bin", "/O4000", "@big.bin", "Z"},
       Box("Couldn't write to file!\n4000") + kUsageBox,
       target.substr(0, 4000) + "Z" + big.substr(1, 95)},
  };
  for (const TargetRun& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteWholeFile(dir / "t4k.bin", target);
    WriteWholeFile(dir / "big.bin", big);
    StartConditions limited;
    limited.file_size_limit = 4096;  // ulimit -f 4
    ProcessResult result =
        RunProgramUnder(limited, kProgram, c.arguments, dir.Path());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.boxes, c.boxes);
    EXPECT_EQ(result.stray_output, "");
    EXPECT_EQ(ReadWholeFile(dir / "t4k.bin"), c.target_after);
  }
}

// Messages to a standard error whose reader has gone are dropped; every
// source is still handled.
TEST(PosixRun, StandardErrorWithoutAReader) {
  ScratchDir dir;
  WriteWholeFile(dir / "t.bin", "0123456789");
  StartConditions gone;
  gone.stderr_reader_gone = true;
  ProcessResult result = RunProgramUnder(
      gone, kProgram, {"t.bin", "$zz", "ABC", "@missing", "DEF"}, dir.Path());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stray_output, "");
  EXPECT_EQ(ReadWholeFile(dir / "t.bin"), "ABCDEF6789");
}

// Reads `size` bytes of `path` at `offset`.
std::string ReadAt(const fs::path& path, off_t offset, size_t size) {
  std::string bytes(size, '?');
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  ssize_t got = pread(fd, bytes.data(), size, offset);
  close(fd);
  bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return bytes;
}

TEST(PosixRun, SparseTargetPast4GiB) {
  ScratchDir dir;
  const off_t five_gib = off_t{5} << 30;
  {
    int fd = open((dir / "big").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, five_gib), 0);
    close(fd);
  }
  // The sources land back to back across 4 GiB, and an offset just past the
  // end of a 5 GiB file is refused with its full value.
  ProcessResult result = RunProgram(
      kProgram, {"big", "/O$FFFFFFFF", "AB", "$4344", "/O0", "S"}, dir.Path());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.boxes, "");
  EXPECT_EQ(ReadAt(dir / "big", 0xFFFFFFFF - 1, 6), std::string("\0ABCD\0", 6));
  EXPECT_EQ(ReadAt(dir / "big", 0, 2), std::string("S\0", 2));
  EXPECT_EQ(fs::file_size(dir / "big"), static_cast<uintmax_t>(five_gib));

  // Appending at the very end of a file larger than 4 GiB.
  TestPlatform os;
  ResetRunState(os);
  std::uint64_t offset = static_cast<std::uint64_t>(five_gib);
  ASSERT_EQ(PatchFile((dir / "big").string(), offset, "END", 3),
            Failure::kNone);
  EXPECT_EQ(offset, static_cast<std::uint64_t>(five_gib) + 3);
  EXPECT_EQ(ReadAt(dir / "big", five_gib - 1, 5), std::string("\0END", 4));
  offset += 1;
  EXPECT_EQ(PatchFile((dir / "big").string(), offset, "X", 1),
            Failure::kOffsetBeyondEnd);
  EXPECT_EQ(velkor::Run.ErrorDetail, std::to_string(five_gib + 4));
}

// Compares `size` bytes of `a` from `a_offset` with `b` from `b_offset`.
bool SameBytes(const fs::path& a, off_t a_offset, const fs::path& b,
               off_t b_offset, off_t size) {
  int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
  bool same = fa >= 0 && fb >= 0;
  std::vector<char> ba(1 << 22), bb(1 << 22);
  for (off_t done = 0; same && done < size;) {
    size_t want = static_cast<size_t>(std::min<off_t>(size - done, 1 << 22));
    ssize_t ga = pread(fa, ba.data(), want, a_offset + done);
    ssize_t gb = pread(fb, bb.data(), want, b_offset + done);
    same = ga > 0 && ga == gb && std::memcmp(ba.data(), bb.data(), ga) == 0;
    done += ga;
  }
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return same;
}

// A source of 2.5 GiB, past every 32-bit size, is copied in pieces by the
// kernel (from offset 0, forward) and written exactly.
TEST(LargeFiles, SparseSourceOfTwoAndAHalfGiB) {
  ScratchDir dir;
  const off_t size = (off_t{5} << 30) / 2;
  {
    int fd = open((dir / "src").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    for (off_t at : {off_t{0}, (off_t{1} << 31) - 1, off_t{1} << 31,
                     off_t{1} << 32 >> 1 | 12345, size - 1}) {
      ASSERT_EQ(pwrite(fd, "M", 1, at), 1);
    }
    close(fd);
  }
  WriteWholeFile(dir / "t.bin", "0123456789");
  TestPlatform os;
  ResetRunState(os);
  CurrentDir here(dir.Path());
  std::uint64_t offset = 0;
  ASSERT_EQ(Process("t.bin", "@src", offset), Failure::kNone);
  ASSERT_EQ(Process("t.bin", "END", offset), Failure::kNone);
  ResizeBuffer(0);
  EXPECT_EQ(os.open_files, 0);
  EXPECT_EQ(os.calls.system_copied, size - 1048576);
  EXPECT_EQ(os.calls.read_at, 0);
  EXPECT_EQ(offset, static_cast<std::uint64_t>(size + 3));
  EXPECT_EQ(fs::file_size(dir / "t.bin"), static_cast<uintmax_t>(size + 3));
  EXPECT_EQ(ReadAt(dir / "t.bin", size - 1, 4), "MEND");
  EXPECT_TRUE(SameBytes(dir / "src", 0, dir / "t.bin", 0, size));
}

// A write that runs out of space part way, on a tiny file system of its own.
TEST(PosixFaults, FullFileSystemPartWay) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  ScratchDir dir;
  WriteWholeFile(dir / "big", std::string(256 * 1024, 'B'));
  const std::string script =
      "set -e; mount -t tmpfs -o size=128k none mnt; "
      "printf 0123456789 > mnt/t.bin; "
      "\"$0\" mnt/t.bin /O4 @big OK 2> boxes >out; "
      "cp mnt/t.bin after.bin";
  ProcessResult result = RunWithPrivateMounts(dir.Path(), script, kProgram);
  if (result.exit_code != 0) {
    GTEST_SKIP() << "no private mount namespace here: " << result.boxes;
  }
  EXPECT_EQ(ReadWholeFile(dir / "boxes"),
            Box("Couldn't write to file!\n4") + kUsageBox);
  EXPECT_EQ(ReadWholeFile(dir / "out"), "");
  // The offset stayed at 4, so OK lands where the failed source began; the
  // bytes in front of it are untouched, those behind it are what the full
  // disk took.
  std::string after = ReadWholeFile(dir / "after.bin");
  ASSERT_GT(after.size(), 6u);
  EXPECT_EQ(after.substr(0, 6), "0123OK");
  EXPECT_EQ(after.find_first_not_of('B', 6), std::string::npos);
}

// A run started without standard input, output or error (as cron and some
// launchers start programs) holds /dev/null on each of them while it shows
// its messages, so that no file of the run, and no message, took their
// place; its files are those of a run with them open.  A stand-in box helper
// lists what velkor holds on 0, 1 and 2 for each box.
TEST(PosixRun, ClosedStandardDescriptorsHoldTheNullDevice) {
  const std::string big = Pattern(1048576 + 4099, 3);
  struct Case {
    std::vector<int> closed;
    std::string held;  // at each box: descriptor, what it is open on
  } cases[] = {
      {{0}, "0 /dev/null\n1 pipe\n2 pipe\n"},
      {{1}, "0 /dev/null\n1 /dev/null\n2 pipe\n"},
      {{2}, "0 /dev/null\n1 pipe\n2 /dev/null\n"},
      {{0, 1, 2}, "0 /dev/null\n1 /dev/null\n2 /dev/null\n"},
  };
  for (const Case& c : cases) {
    std::string name = "closed:";
    for (int fd : c.closed) name.append(" ").append(std::to_string(fd));
    SCOPED_TRACE(name);
    ScratchDir dir;
    fs::create_directory(dir / "bin");
    fs::copy_file(kProgram, dir / "bin/velkor");
    WriteStandInDialog(dir / "bin",
                       kStandInShowsBox +
                           "for fd in 0 1 2; do\n"
                           "  echo \"$fd $(readlink /proc/$PPID/fd/$fd)\"\n"
                           "done | sed 's/pipe:.*/pipe/' >>../held\n");
    fs::create_directory(dir / "run");
    WriteWholeFile(dir / "run/t.bin", "0123456789");
    WriteWholeFile(dir / "run/big", big);
    StartConditions conditions;
    conditions.closed_descriptors = c.closed;
    conditions.display = ":0";
    ProcessResult result = RunProgramUnder(
        conditions, (dir / "bin/velkor").string(),
        {"t.bin", "$zz", "/O2", "@big", "DEF"}, (dir / "run").string());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.boxes, "");
    EXPECT_EQ(result.stray_output, "");
    // Two boxes: the failure and the usage text.
    EXPECT_EQ(ReadWholeFile(dir / "held"), c.held + c.held);
    EXPECT_TRUE(ReadWholeFile(dir / "run/t.bin") == "01" + big + "DEF");
    EXPECT_TRUE(ReadWholeFile(dir / "run/big") == big);
    EXPECT_EQ(ListTree(dir / "run"),
              (std::vector<std::string>{"big", "t.bin"}));
  }
}

// While a message waits (here on a standard error nobody reads yet; a box
// waits for its user), no file of the run is open: the patched program can
// be run meanwhile, and nothing of the run sits on standard input or output
// either, though the run was started without them.
TEST(PosixRun, NoFileOpenWhileAMessageWaits) {
  ScratchDir dir;
  const fs::path script = dir / "t.sh";
  WriteWholeFile(script, "#!/bin/sh\nexit 7\n");
  fs::permissions(script, fs::perms::owner_all);
  WriteWholeFile(dir / "big", Pattern(2 * 1048576, 5));
  WriteWholeFile(dir / "u.bin", "0123456789");
  // A detail longer than any pipe's page, so that its message waits.
  const std::string zs(100000, 'z');
  StartConditions conditions;
  conditions.closed_descriptors = {0, 1};
  std::map<int, std::string> open_files;  // descriptor to what it is open on
  int exit_meanwhile = -1;
  conditions.while_first_message_waits = [&](int pid) {
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : fs::directory_iterator(fds)) {
      std::error_code error;
      fs::path target = fs::read_symlink(entry.path(), error);
      open_files[std::stoi(entry.path().filename().string())] = target.string();
    }
    exit_meanwhile = WEXITSTATUS(std::system(script.c_str()));
  };
  ProcessResult result = RunProgramUnder(
      conditions, kProgram,
      {"u.bin", "/O3", "@big", "/Ft.sh", "/O15", "3", "$" + zs}, dir.Path());
  EXPECT_EQ(result.stalled, "");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.boxes ==
              Box("Wrong source specified!\n$" + zs) + kUsageBox);
  EXPECT_EQ(exit_meanwhile, 3);
  EXPECT_EQ(ReadWholeFile(script), "#!/bin/sh\nexit 3\n");
  EXPECT_EQ(open_files[0], "/dev/null");
  EXPECT_EQ(open_files[1], "/dev/null");
  EXPECT_TRUE(open_files[2].starts_with("pipe:")) << open_files[2];
  for (const auto& [fd, file] : open_files) {
    EXPECT_EQ(file.find(dir.Path().string()), std::string::npos) << fd;
  }
}

// A large source whose copy the file-size limit stops part way, in each
// direction: the write fails with the offset, the offset stays, and the
// next source lands there.  Forward (at offset 0) the kernel's copy runs
// into the limit after the first MiB; from the top down (5 bytes above the
// source) the top chunk runs into it first.  Either way the file ends at the
// limit, with each byte that landed at its place.
TEST(PosixRun, FileSizeLimitStopsTheCopyOfALargeSource) {
  const std::string big = Pattern(2 * 1048576, 9);
  const std::size_t limit = 1536 * 1024;
  struct Case {
    const char* name;
    std::string offset;
    std::string before;  // its first 10 bytes after the run
  } cases[] = {
      // The buffer's MiB landed before the copy went on.
      {"forward", "0", "XY" + big.substr(2, 8)},
      {"from the top down", "5", "01234XY789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteWholeFile(dir / "t.bin", "0123456789");
    WriteWholeFile(dir / "big", big);
    StartConditions limited;
    limited.file_size_limit = static_cast<long long>(limit);
    ProcessResult result =
        RunProgramUnder(limited, kProgram,
                        {"t.bin", "/O" + c.offset, "@big", "XY"}, dir.Path());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.boxes,
              Box("Couldn't write to file!\n" + c.offset) + kUsageBox);
    // XY lands where the failed source began; the copy stopped part way,
    // at the limit, and what it landed is the source's bytes at their
    // places (zeros where it had not reached).
    std::string after = ReadWholeFile(dir / "t.bin");
    EXPECT_EQ(after.size(), limit);
    EXPECT_EQ(after.substr(0, 10), c.before);
    const std::size_t at = std::stoul(c.offset);
    EXPECT_EQ(StrayBytes(after, c.before, at, big), "");
    EXPECT_EQ(after.substr(limit - 4096), big.substr(limit - 4096 - at, 4096));
  }
}

// Between file systems the kernel refuses to copy by itself (EXDEV); the
// copy then goes through this process, byte for byte the same.  The source
// sits on a tmpfs of its own, the target on the scratch folder's disk, and
// the copy starts at offset 0, where it goes forward and the kernel is
// asked first.
TEST(PosixRun, LargeSourceFromAnotherFileSystem) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  ScratchDir dir;
  const std::string big = Pattern(3 * 1048576 + 5, 11);
  WriteWholeFile(dir / "big", big);
  WriteWholeFile(dir / "t.bin", "0123456789");
  const std::string script =
      "set -e; mount -t tmpfs -o size=8m none mnt; cp big mnt/big; "
      "test \"$(stat -f -c %T mnt)\" != \"$(stat -f -c %T .)\"; "
      "\"$0\" t.bin @mnt/big END 2> boxes >out";
  ProcessResult result = RunWithPrivateMounts(dir.Path(), script, kProgram);
  if (result.exit_code != 0) {
    GTEST_SKIP() << "no private tmpfs of another type here: " << result.boxes;
  }
  EXPECT_EQ(ReadWholeFile(dir / "boxes"), "");
  EXPECT_EQ(ReadWholeFile(dir / "out"), "");
  EXPECT_TRUE(ReadWholeFile(dir / "t.bin") == big + "END");
}

// A source that is the target reached by another name that shares no
// device and inode with it: the upper-layer file of an overlayfs file, or
// a file and its view through bindfs (FUSE).  The result is what reading the
// source whole first gives, wherever the write lands against the bytes still
// to be read.  Needs root for the mounts.
// `size` is the source's; the write lands one byte on, just past the first
// MiB, near the end, and on the source itself.
void ExpectAliasedCopiesWhole(std::size_t size) {
  struct Mount {
    const char* name;
    const char* mount;    // makes mnt/view show the file mnt/real/f as view/f
    const char* unmount;  // run on every exit of the script
  } mounts[] = {
      {"overlayfs",
       "mkdir -p mnt/lower mnt/real mnt/work mnt/view; "
       "mount -t overlay overlay -o lowerdir=mnt/lower,upperdir=mnt/real,"
       "workdir=mnt/work mnt/view",
       "umount mnt/view"},
      {"bindfs", "mkdir -p mnt/real mnt/view; bindfs mnt/real mnt/view",
       "umount mnt/view"},
  };
  const std::uint64_t offsets[] = {1, 1048577, size - 5, 0};
  for (const Mount& m : mounts) {
    SCOPED_TRACE(m.name);
    if (std::string(m.name) == "bindfs" && !fs::exists("/usr/bin/bindfs")) {
      std::cout << "[  SKIPPED ] bindfs: /usr/bin/bindfs is not installed\n";
      continue;
    }
    bool mounted = true;
    for (std::uint64_t offset : offsets) {
      if (!mounted) break;
      SCOPED_TRACE(std::to_string(size) + " bytes at " +
                   std::to_string(offset));
      ScratchDir dir;
      const std::string content = Pattern(size, 17);
      WriteWholeFile(dir / "content", content);
      // Written through the view (overlayfs copies it up to the real layer),
      // then patched through each name from the other.
      const std::string at = std::to_string(offset);
      for (const char* way :
           {"view/f /O@ @mnt/real/f", "real/f /O@ @mnt/view/f"}) {
        std::string arguments = std::string(way);
        arguments.replace(arguments.find('@'), 1, at);
        SCOPED_TRACE(arguments);
        const std::string script =
            std::string("set -e; ") + m.mount + " || exit 77; trap '" +
            m.unmount + "' EXIT; cp content mnt/view/f; \"$0\" mnt/" +
            arguments + " 2> boxes >out; cp mnt/view/f after";
        ProcessResult result =
            RunWithPrivateMounts(dir.Path(), script, kProgram);
        if (result.exit_code == 77 || !fs::exists(dir / "boxes")) {
          // The scratch folder's file system may refuse to be a layer (an
          // overlayfs itself), or no mount namespace may be had.
          std::cout << "[  SKIPPED ] " << m.name
                    << ": cannot mount here: " << result.boxes << "\n";
          mounted = false;
          break;
        }
        ASSERT_EQ(result.exit_code, 0) << result.boxes;
        EXPECT_EQ(ReadWholeFile(dir / "boxes"), "");
        EXPECT_EQ(ReadWholeFile(dir / "out"), "");
        EXPECT_TRUE(ReadWholeFile(dir / "after") ==
                    content.substr(0, offset) + content);
        fs::remove_all(dir / "mnt");
      }
    }
  }
}

TEST(PosixRun, SourceThatIsTheTargetUnderAnotherIdentity) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  ExpectAliasedCopiesWhole(3 * 1048576);
}

TEST(LargeFiles, SourceThatIsTheTargetUnderAnotherIdentity) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  ExpectAliasedCopiesWhole(40 * 1048576);
}

// Files dated past 2038 (a board whose clock was never set, an image from a
// file system that keeps such dates) have times that a 32-bit time_t cannot
// hold, and a 32-bit velkor must still take them for what they are: a
// source to read (here the target itself), and a FIFO that cannot be opened
// for one that is there.
TEST(PosixRun, FilesDatedPast2038) {
  ScratchDir dir;
  const std::string big = Pattern(1048576 + 4099, 13);
  WriteWholeFile(dir / "t.bin", big);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ProcessResult touched = RunProgram(
      "/usr/bin/touch", {"-d", "2040-01-01 00:00:00 UTC", "t.bin", "fifo"},
      dir.Path());
  ASSERT_EQ(touched.exit_code, 0) << touched.boxes;
  ProcessResult result = RunProgram(
      kProgram, {"t.bin", "/O3", "@t.bin", "/Ffifo", "X"}, dir.Path());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.boxes,
            Box("Offset bigger then file size!\n1052678") + kUsageBox);
  EXPECT_TRUE(ReadWholeFile(dir / "t.bin") == big.substr(0, 3) + big);
}

// A disk image of `size` bytes of a pattern with two partitions of 5 MiB in
// its MBR, from 1 MiB and from 6 MiB on.
std::string DiskImage(std::size_t size) {
  std::string image = Pattern(size, 51);
  auto put32 = [&image](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
      image[at + i] = static_cast<char>(value >> (8 * i));
  };
  std::fill(image.begin() + 446, image.begin() + 510, '\0');
  const std::uint32_t sectors = 5 * 2048;
  for (std::uint32_t part = 0; part < 2; ++part) {
    const std::size_t entry = 446 + 16 * part;
    image[entry + 4] = '\x83';  // a Linux file system
    put32(entry + 8, 2048 + part * sectors);
    put32(entry + 12, sectors);
  }
  image[510] = '\x55';
  image[511] = '\xaa';
  return image;
}

// A source that keeps its bytes in the target's own storage at shifted
// positions, where Linux can tell (sysfs and stat): a loop device over the
// target at an offset, a partition and its disk, a file in a mounted image
// of the target or on a mounted partition of the disk being patched.  Each
// is refused as a wrong source before any byte is written; two partitions
// of one disk, one device as both at its own positions, a file on another
// partition, and two files of one file system, are copied.  Loop devices are
// the host's own: each script detaches its own on every exit.  Needs root.
TEST(PosixRun, SourceKeptInTheTargetsStorageAtShiftedPositions) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
  const std::string big = Pattern(1536 * 1024, 52);  // two fit a partition
  // Dash leaves a trap at its first failing command under set -e.
  const std::string loop =
      "dev=$(losetup -P --show -f disk.img) || exit 77; "
      "trap 'set +e; umount mnt 2>/dev/null; partx -d $dev 2>/dev/null; "
      "losetup -d $dev' EXIT; ";
  // partx reads the table and adds the partitions itself where the kernel
  // was built without the MBR's parser and found none; they go with the
  // loop device (scanned for partitions, -P).
  const std::string partitioned =
      loop +
      "[ -b ${dev}p2 ] || partx -a $dev || exit 77; "
      "for i in $(seq 50); do [ -b ${dev}p2 ] && break; sleep 0.1; done; ";
  // Read-only where the target is the file system's own device, or holds
  // it: a file system mounted for writing may change its device's bytes
  // at any time.
  const std::string p1_filled =
      "mkfs.ext4 -q ${dev}p1 && mount ${dev}p1 mnt && cp big mnt/f && "
      "cp big mnt/g || exit 77; ";
  const std::string p1_mounted =
      p1_filled + "umount mnt && mount -o ro ${dev}p1 mnt || exit 77; ";
  // S is mnt/f, and P the place 4 KiB past its first byte in its file
  // system's device: a target written from there holds the source's rest
  // at a shift.
  const std::string placed =
      "S=mnt/f; P=$(xfs_io -r -c fiemap mnt/f | "
      "awk 'NR == 2 { split($3, r, \"[.]+\"); print r[1] * 512 + 4096 }'); "
      "[ -n \"$P\" ] || exit 77; ";
  struct Case {
    const char* name;
    std::string setup;  // sets T, the target, S, the source, and O
    bool refused;
  } cases[] = {
      {"a loop device over the target from 4 KiB on",
       "dev=$(losetup -o 4096 --show -f disk.img) || exit 77; "
       "trap 'set +e; losetup -d $dev' EXIT; T=disk.img; S=$dev; O=3145728",
       true},
      {"one device as both, at its own positions", loop + "T=$dev; S=$dev; O=0",
       false},
      {"a partition and its disk",
       partitioned + "T=$dev; S=${dev}p2; O=4194304", true},
      {"two partitions of one disk",
       partitioned + "T=${dev}p1; S=${dev}p2; O=0", false},
      {"the image file and a partition of its loop device",
       partitioned + "T=disk.img; S=${dev}p1; O=4096", true},
      {"a file on a mounted partition, the disk patched",
       partitioned + p1_mounted + placed + "T=$dev; O=$((1048576 + P))", true},
      {"a file on a mounted partition, the partition patched",
       partitioned + p1_mounted + placed + "T=${dev}p1; O=$P", true},
      {"a file on a mounted partition, the image patched",
       partitioned + p1_mounted + placed + "T=disk.img; O=$((1048576 + P))",
       true},
      {"a file in a mounted image, the image patched",
       "mkfs.ext4 -q -F img.ext4 && mount -o loop img.ext4 mnt && "
       "cp big mnt/f && umount mnt && mount -o loop,ro img.ext4 mnt || exit "
       "77; "
       "trap 'set +e; umount mnt' EXIT; " +
           placed + "T=img.ext4; O=$P",
       true},
      {"a file on a mounted partition, the other partition patched",
       partitioned + p1_mounted + "T=${dev}p2; S=mnt/f; O=4096", false},
      {"two files of one mounted file system",
       partitioned + p1_filled + "T=mnt/g; S=mnt/f; O=4096", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteWholeFile(dir / "disk.img", DiskImage(12 * 1048576));
    WriteWholeFile(dir / "big", big);
    {
      std::string image(12 * 1048576, '\0');
      WriteWholeFile(dir / "img.ext4", image);
    }
    const std::string script =
        "set -e; " + c.setup +
        "; echo \"$S\" > source; echo $O > offset; cat $T > before; "
        "cat $S > given; set +e; "
        "\"$0\" /E /F$T /O$O @$S 2> boxes >out; echo $? > code; "
        "cat $T > after";
    ProcessResult result = RunWithPrivateMounts(dir.Path(), script, kProgram);
    if (result.exit_code == 77 || !fs::exists(dir / "code")) {
      std::cout << "[  SKIPPED ] " << c.name
                << ": cannot make it here: " << result.boxes << "\n";
      continue;
    }
    ASSERT_EQ(result.exit_code, 0) << result.boxes;
    std::string source = ReadWholeFile(dir / "source");
    source.pop_back();  // its line feed
    EXPECT_EQ(ReadWholeFile(dir / "out"), "");
    const std::string before = ReadWholeFile(dir / "before");
    const std::string after = ReadWholeFile(dir / "after");
    if (c.refused) {
      EXPECT_EQ(ReadWholeFile(dir / "code"), "2\n");
      EXPECT_EQ(ReadWholeFile(dir / "boxes"),
                Box("Wrong source specified!\n@" + source) + kUsageBox);
      EXPECT_TRUE(after == before);
    } else {
      EXPECT_EQ(ReadWholeFile(dir / "code"), "0\n");
      EXPECT_EQ(ReadWholeFile(dir / "boxes"), "");
      const std::size_t offset = std::stoul(ReadWholeFile(dir / "offset"));
      std::string expected = before;
      expected.replace(offset, std::string::npos, ReadWholeFile(dir / "given"));
      expected += before.substr(std::min(expected.size(), before.size()));
      EXPECT_TRUE(after == expected);
    }
  }
}

// The shell helpers of the storage tests, after which every loop device,
// mount and holder a script made is undone on every exit (`undo`).
const std::string kStorageHelpers =
    "set -e; undo=:; trap 'set +e; eval \"$undo\"' EXIT; "
    // attach VAR ARGS...: a loop device, its name in VAR
    "attach() { v=$1; shift; d=$(losetup --show -f \"$@\") || exit 77; "
    "undo=\"losetup -d $d; $undo\"; eval \"$v=$d\"; }; "
    // mnt DIR ARGS...: a mount on DIR
    "mnt() { m=$1; shift; mount \"$@\" $m || exit 77; "
    "undo=\"umount $m; $undo\"; }; "
    // place FILE: P, 4 KiB past the file's first byte in its device
    "place() { P=$(xfs_io -r -c fiemap $1 | "
    "awk 'NR == 2 { split($3, r, \"[.]+\"); print r[1] * 512 + 4096 }'); "
    "[ -n \"$P\" ] || exit 77; }; "
    // window N START SIZE: partition N of $dev, in sectors of 512 bytes
    "window() { addpart $dev $1 $2 $3 || exit 77; "
    "for i in $(seq 50); do [ -b ${dev}p$1 ] && break; sleep 0.1; done; "
    "[ -b ${dev}p$1 ] || exit 77; }; ";

// Sources that reach the target's storage by ways that no name shows, each
// refused where its rest and the bytes written overlap there at a shift:
// the devices of btrfs (whose files have anonymous device numbers), the
// layer under an overlayfs, a loop device's backing file by its identity
// (its name removed, or the file removed), two loop devices over one file, a
// loop device over a file of a mounted image, a partition window added by
// addpart, a loop device over another device (a loop, a partition, a copy
// of a node made with mknod). And copies that share storage without harm:
// disjoint windows of one disk, two loop devices over one file at one offset
// (a memmove), two files of one file system, a loop device over one image
// into another, a loop over a device into a part of it that it does not
// show, reflinked copies, btrfs snapshots, one mapping by its loop device,
// backing file and a node's mknod copy.  Overlay files whose layer names
// mislead (relative, renamed, a folder renamed in the view, a file whose
// data stayed below) are followed to the file their extents prove, and
// one not proven is refused only into what could hold it.  Every loop
// device and mount is undone on every exit of its script.  Needs root.
TEST(PosixRun, SourceOverlappingTheTargetInOneStorage) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
  const std::string prelude = kStorageHelpers;
  // An image of a file system holding big as f, mounted read-only on mnt.
  auto image = [](const std::string& make, const std::string& size) {
    return "truncate -s " + size + " img; " + make +
           " img >/dev/null || exit 77; mnt mnt -o loop img; "
           "cp big mnt/f; sync; mount -o remount,ro mnt; ";
  };
  const std::string ext4 = image("mkfs.ext4 -q -F", "32M");
  const std::string btrfs =
      "truncate -s 256M img; mkfs.btrfs -q img >/dev/null || exit 77; "
      "mnt mnt -o loop img; ";
  const std::string snapshot =
      "btrfs -q subvolume create mnt/sub; cp big mnt/sub/f; "
      "btrfs -q subvolume snapshot mnt/sub mnt/snap >/dev/null; sync; ";
  const std::string ext4_made =
      "truncate -s 32M img; mkfs.ext4 -q -F img >/dev/null || exit 77; ";
  const std::string ext4_rw =
      ext4_made + "mnt mnt -o loop img; cp big mnt/f; sync; ";
  // Overlays over an ext4 image holding big: S is the file in the view, P
  // the place 4 KiB past its first byte in the image.  Mounted from inside
  // the folder by relative names, which mountinfo shows as they were given.
  const std::string relative =
      "mkdir -p d/lower d/up d/work d/view; " + ext4_made +
      "mnt d/lower -o loop img; cp big d/lower/f; sync; "
      "mount -o remount,ro d/lower; "
      "(cd d && mount -t overlay overlay -o lowerdir=lower,upperdir=up,"
      "workdir=work view) || exit 77; undo=\"umount d/view; $undo\"; "
      "place d/lower/f; S=d/view/f; ";
  // The lower folder renamed after the mount: its old name leads nowhere.
  const std::string renamed =
      ext4_made +
      "mnt mnt -o loop img; mkdir mnt/a up work view; "
      "cp big mnt/a/f; sync; "
      "mnt view -t overlay overlay -o lowerdir=$PWD/mnt/a,upperdir=up,"
      "workdir=work; mv mnt/a mnt/b; sync; mount -o remount,ro mnt; "
      "place mnt/b/f; S=view/f; ";
  // A folder renamed in the view: the upper layer keeps its lower name.
  // R: how the program is run, as another user or in a user namespace.
  const std::string kNobody =
      "R='setpriv --reuid 65534 --regid 65534 --clear-groups'";
  const std::string kUserSpace =
      "R='unshare --user --map-root-user'; "
      "$R true 2>/dev/null || exit 77";
  const std::string redirected =
      ext4_made +
      "mnt mnt -o loop img; mkdir mnt/a up work view; "
      "cp big mnt/a/f; sync; mount -o remount,ro mnt; "
      "mnt view -t overlay overlay -o lowerdir=mnt,upperdir=up,workdir=work,"
      "redirect_dir=on; mv view/a view/b; place mnt/a/f; S=view/b/f; ";
  // A mode changed in the view: the upper file has the inode, the lower
  // one the data.
  const std::string metacopied =
      ext4 +
      "mkdir up work view; "
      "mnt view -t overlay overlay -o lowerdir=mnt,upperdir=up,"
      "workdir=work,metacopy=on; chmod 600 view/f; "
      "[ \"$(xfs_io -r -c fiemap up/f)\" = up/f: ] || exit 77; "
      "place mnt/f; S=view/f; ";
  struct Case {
    const char* name;
    std::string setup;  // sets T, the target, S, the source, and O
    bool refused;
  } cases[] = {
      {"a file of a btrfs image, the image patched",
       btrfs + "cp big mnt/f; sync; mount -o remount,ro mnt; "
               "T=img; S=mnt/f; O=4096",
       true},
      {"a file of a btrfs subvolume, the image patched",
       btrfs + "btrfs -q subvolume create mnt/sub; cp big mnt/sub/f; sync; "
               "mount -o remount,ro mnt; T=img; S=mnt/sub/f; O=4096",
       true},
      {"a btrfs image into a file of its own",
       btrfs + "cp big mnt/f; sync; T=mnt/f; S=img; O=0", true},
      {"a file of an ext4 image at a shift, the image patched",
       ext4 + "place mnt/f; T=img; S=mnt/f; O=$P", true},
      {"a file of an XFS image at a shift, the image patched",
       image("mkfs.xfs -q -f", "300M") + "place mnt/f; T=img; S=mnt/f; O=$P",
       true},
      {"an overlayfs over a mounted image, the image patched",
       ext4 + "mkdir up work view; "
              "mnt view -t overlay overlay -o lowerdir=mnt,upperdir=up,"
              "workdir=work; place mnt/f; T=img; S=view/f; O=$P",
       true},
      {"a loop device over a file whose first name was removed",
       // sysfs names the file "d.img (deleted)": here another file.
       "ln d.img other.img; attach dev -o 4096 d.img; rm d.img; "
       "cp big 'd.img (deleted)'; T=other.img; S=$dev; O=1048576",
       true},
      {"a loop device over a removed file of a mounted image",
       "truncate -s 32M img; mkfs.ext4 -q -F img; mnt mnt -o loop img; "
       // A removal still pending keeps the file system writable: frozen.
       "cp d.img mnt/inner; sync; attach dev -r -o 4096 mnt/inner; "
       "rm mnt/inner; fsfreeze -f mnt; undo=\"fsfreeze -u mnt; $undo\"; "
       "T=img; S=$dev; O=4096",
       true},
      {"two loop devices over one file at different offsets",
       "attach a d.img; attach dev -o 4096 d.img; T=$a; S=$dev; O=8192", true},
      {"a loop device over a file of a mounted image, the image patched",
       "truncate -s 32M img; mkfs.ext4 -q -F img; mnt mnt -o loop img; "
       "cp d.img mnt/inner; sync; mount -o remount,ro mnt; "
       "attach dev -r mnt/inner; place mnt/inner; T=img; S=$dev; O=$P",
       true},
      {"a partition window and its disk at a shift",
       "attach dev -P w.img; window 1 2048 8192; "
       "T=$dev; S=${dev}p1; O=2097152",
       true},
      {"two disjoint partition windows of one disk",
       "attach dev -P w.img; window 1 2048 4096; window 2 6144 4096; "
       "T=${dev}p1; S=${dev}p2; O=0",
       false},
      {"two loop devices over one file at one offset, overlapping",
       "attach a w.img; attach dev --sizelimit 4194304 w.img; "
       "T=$a; S=$dev; O=4096",
       false},
      {"a file of the root file system into another on its disk",
       "[ \"$(stat -c %d .)\" = \"$(stat -c %d /)\" ] || exit 77; "
       "T=w.img; S=big; O=4096",
       false},
      {"a loop device over one image into another image",
       "attach dev d.img; T=w.img; S=$dev; O=4096", false},
      // Devices under devices: the backing file of a loop device is itself
      // a device node, followed as the device it stands for.
      {"a loop at an offset over a loop, into the lower loop at a shift",
       "attach a w.img; attach dev -o 4096 $a; T=$a; S=$dev; O=8192", true},
      {"a loop over a loop, into a part of the lower loop it does not show",
       "attach a w.img; attach dev --sizelimit 2097152 $a; T=$a; S=$dev; "
       "O=4194304",
       false},
      {"a loop over a partition of a loop disk, into the disk at a shift",
       "attach disk -P w.img; dev=$disk; window 1 2048 8192; "
       "attach dev ${disk}p1; T=$disk; S=$dev; O=2097152",
       true},
      {"a loop over a partition of a loop disk, into another partition",
       "attach disk -P w.img; dev=$disk; window 1 2048 4096; "
       "window 2 6144 4096; attach dev ${disk}p1; T=${disk}p2; S=$dev; O=0",
       false},
      {"a loop over a mknod copy of a loop node, into the lower loop",
       "attach a w.img; mknod node b $(stat -c '0x%t 0x%T' $a) || exit 77; "
       "attach dev -o 4096 node; T=$a; S=$dev; O=8192",
       true},
      {"a loop over a mknod copy of a loop node, into another image",
       "attach a w.img; mknod node b $(stat -c '0x%t 0x%T' $a) || exit 77; "
       "attach dev -o 4096 node; T=d.img; S=$dev; O=8192",
       false},
      // Overlay files whose layer names mislead: the real file is the one
      // whose extents the overlay shows, and one not proven may lie in any
      // image or device, so it is refused only into one.
      {"an overlay mounted with relative layers, into the lower's image",
       relative + "T=img; O=$P", true},
      {"an overlay mounted with relative layers, into a plain file",
       relative + "T=w.img; O=4096", false},
      {"an overlay whose lower folder was renamed, into the lower's image",
       renamed + "T=img; O=$P", true},
      {"an overlay whose lower folder was renamed, into a plain file",
       renamed + "T=w.img; O=4096", false},
      {"a file under a folder renamed in the view, into the lower's image",
       redirected + "T=img; O=$P", true},
      {"a file under a folder renamed in the view, into a plain file",
       redirected + "T=w.img; O=4096", false},
      // Where the overlay's attributes cannot be read (trusted.*: not by an
      // ordinary user, nor by root in a user namespace of its own), the
      // layer file cannot be proven: refused where the target could lie
      // under it, copied elsewhere.
      {"as an ordinary user, a renamed folder's file into the lower's image",
       redirected + "T=img; O=$P; chmod 755 .; chmod 666 img; " + kNobody,
       true},
      {"as an ordinary user, a renamed folder's file into a plain file",
       redirected + "T=w.img; O=4096; chmod 755 .; chmod 666 w.img; " + kNobody,
       false},
      {"in a user namespace, a renamed folder's file into the lower's image",
       redirected + "T=img; O=$P; chmod 755 .; chmod 666 img; " + kUserSpace,
       true},
      {"in a user namespace, a renamed folder's file into a plain file",
       redirected + "T=w.img; O=4096; chmod 755 .; chmod 666 w.img; " +
           kUserSpace,
       false},
      {"a file whose mode changed in the view, into the lower's image",
       metacopied + "T=img; O=$P", true},
      {"a file whose mode changed in the view, into a plain file",
       metacopied + "T=w.img; O=4096", false},
      // Into an image a loop device shows, apart from the source: a real
      // file proven by its extents is copied, one not proven is not.
      {"a file under a folder renamed in the view, into another loop's image",
       redirected + "attach other d.img; T=d.img; O=4096", false},
      {"a file whose mode changed in the view, into another loop's image",
       metacopied + "attach other d.img; T=d.img; O=4096", false},
      {"an overlay mounted with relative layers, into another loop's image",
       relative + "attach other d.img; T=d.img; O=4096", true},
      // Storage shared without harm.
      {"a reflinked copy on XFS",
       "truncate -s 300M img; mkfs.xfs -q -f img >/dev/null || exit 77; "
       "mnt mnt -o loop img; cp big mnt/f; "
       "cp --reflink=always mnt/f mnt/g || exit 77; sync; "
       "T=mnt/g; S=mnt/f; O=4096",
       false},
      {"a reflinked copy on btrfs",
       btrfs + "cp big mnt/f; cp --reflink=always mnt/f mnt/g || exit 77; "
               "sync; T=mnt/g; S=mnt/f; O=4096",
       false},
      {"a btrfs snapshot into its subvolume",
       btrfs + snapshot + "T=mnt/sub/f; S=mnt/snap/f; O=4096", false},
      {"a btrfs subvolume into its snapshot",
       btrfs + snapshot + "T=mnt/snap/f; S=mnt/sub/f; O=4096", false},
      {"two files of an ext4 image",
       ext4_rw + "cp big mnt/g; sync; T=mnt/g; S=mnt/f; O=4096", false},
      {"a file of an ext4 image shifted into itself",
       ext4_rw + "T=mnt/f; S=mnt/f; O=4096", false},
      {"two disjoint partition windows of one disk, the other way",
       "attach dev -P w.img; window 1 2048 4096; window 2 6144 4096; "
       "T=${dev}p2; S=${dev}p1; O=0",
       false},
      {"a loop device into its backing file at its own positions",
       "attach dev w.img; T=w.img; S=$dev; O=0", false},
      {"a backing file into its loop device at its own positions",
       "attach dev w.img; T=$dev; S=w.img; O=0", false},
      {"a loop disk with a partition into its backing file at its own "
       "positions",
       "attach dev -P w.img; window 1 2048 4096; T=w.img; S=$dev; O=0", false},
      {"a mknod copy of a loop node into its backing file",
       "attach a w.img; mknod node b $(stat -c '0x%t 0x%T' $a) || exit 77; "
       "T=w.img; S=node; O=0",
       false},
  };
  std::string window_image = Pattern(12 * 1048576, 53);
  window_image[510] = window_image[511] = '\0';  // no partition table
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteWholeFile(dir / "big", Pattern(1536 * 1024, 52));
    WriteWholeFile(dir / "d.img", Pattern(4 * 1048576, 54));
    WriteWholeFile(dir / "w.img", window_image);
    // A large image is compared by its hash.
    const std::string record = c.refused ? "md5sum < $T > " : "cat $T > ";
    const std::string script =
        prelude + c.setup + "; echo \"$S\" > source; echo $O > offset; " +
        record + "before; " + (c.refused ? "" : "cat $S > given; ") +
        "set +e; $R \"$0\" /E /F$T /O$O @$S 2> boxes >out; echo $? > code; " +
        record + "after";
    ProcessResult result = RunWithPrivateMounts(dir.Path(), script, kProgram);
    if (result.exit_code == 77 || !fs::exists(dir / "code")) {
      std::cout << "[  SKIPPED ] " << c.name
                << ": cannot make it here: " << result.boxes << "\n";
      continue;
    }
    ASSERT_EQ(result.exit_code, 0) << result.boxes;
    std::string source = ReadWholeFile(dir / "source");
    source.pop_back();  // its line feed
    EXPECT_EQ(ReadWholeFile(dir / "out"), "");
    const std::string before = ReadWholeFile(dir / "before");
    const std::string after = ReadWholeFile(dir / "after");
    if (c.refused) {
      EXPECT_EQ(ReadWholeFile(dir / "code"), "2\n");
      EXPECT_EQ(ReadWholeFile(dir / "boxes"),
                Box("Wrong source specified!\n@" + source) + kUsageBox);
      EXPECT_EQ(after, before);
    } else {
      EXPECT_EQ(ReadWholeFile(dir / "code"), "0\n");
      EXPECT_EQ(ReadWholeFile(dir / "boxes"), "");
      const std::size_t offset = std::stoul(ReadWholeFile(dir / "offset"));
      std::string expected =
          before.substr(0, offset) + ReadWholeFile(dir / "given");
      expected += before.substr(std::min(expected.size(), before.size()));
      EXPECT_TRUE(after == expected);
    }
  }
}

// A loop device and its backing file keep two caches of one storage.  In
// one plain run, a step writes one of them and a later step reads the
// other as its source, while another program holds the device open (so
// that its last close flushes nothing): the source gives the bytes just
// written, from a cold cache (dropped, no read-ahead) and from a warm one
// (read before the run).  Needs root and a loop device.
TEST(PosixRun, DeviceAndItsBackingFileInConsecutiveSteps) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  const std::string held =
      "attach dev w.img; sleep 600 < $dev > /dev/null 2>&1 & "
      "undo=\"kill $!; $undo\"; ";
  // An emulator's namespace may refuse to set the read-ahead or drop the
  // caches: the cold rows cannot be made there.
  const std::string cold =
      "blockdev --setra 0 $dev || exit 77; sync; "
      "echo 1 > /proc/sys/vm/drop_caches || exit 77; ";
  const std::string warm = "cat $dev w.img > /dev/null; ";
  struct Case {
    const char* name;
    std::string setup;  // sets W, the file written first, and R, read then
  } cases[] = {
      {"the device, then its backing file, cold",
       held + cold + "W=$dev; R=w.img"},
      {"the device, then its backing file, warm",
       held + warm + "W=$dev; R=w.img"},
      {"the backing file, then the device, cold",
       held + cold + "W=w.img; R=$dev"},
      {"the backing file, then the device, warm",
       held + warm + "W=w.img; R=$dev"},
  };
  const std::string image = Pattern(4 * 1048576, 55);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteWholeFile(dir / "w.img", image);
    WriteWholeFile(dir / "out", "");
    const std::string script =
        kStorageHelpers + c.setup +
        "; set +e; \"$0\" /E /F$W /O4096 WXYZ /Fout /O0 @$R 2> boxes "
        ">stdout; echo $? > code; cat w.img > after";
    ProcessResult result = RunWithPrivateMounts(dir.Path(), script, kProgram);
    if (result.exit_code == 77) {
      std::cout << "[  SKIPPED ] " << c.name
                << ": cannot make it here: " << result.boxes << "\n";
      continue;
    }
    ASSERT_EQ(result.exit_code, 0) << result.boxes;
    EXPECT_EQ(ReadWholeFile(dir / "code"), "0\n");
    EXPECT_EQ(ReadWholeFile(dir / "boxes"), "");
    std::string expected = image;
    expected.replace(4096, 4, "WXYZ");
    EXPECT_TRUE(ReadWholeFile(dir / "after") == expected);
    EXPECT_TRUE(ReadWholeFile(dir / "out") == expected);
  }
}

// A device's sync is the write's last step: a loop device over a sparse
// file of a full tmpfs takes the bytes into its cache, and only its sync
// finds no room for them.  The run fails as a failed write.  Needs root.
TEST(PosixRun, DeviceWhoseSyncFailsIsAFailedWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
  ScratchDir dir;
  const std::string script =
      kStorageHelpers +
      "mkdir t; mnt t -t tmpfs -o size=1m tmpfs; truncate -s 4M t/sparse; "
      "head -c 2M /dev/zero > t/fill 2>/dev/null || :; attach dev t/sparse; "
      "set +e; \"$0\" /E /F$dev /O8192 ABCD 2> boxes > out; echo $? > code";
  ProcessResult result = RunWithPrivateMounts(dir.Path(), script, kProgram);
  ASSERT_EQ(result.exit_code, 0) << result.boxes;
  EXPECT_EQ(ReadWholeFile(dir / "code"), "4\n");
  EXPECT_EQ(ReadWholeFile(dir / "boxes"),
            Box("Couldn't write to file!\n8192") + kUsageBox);
  EXPECT_EQ(ReadWholeFile(dir / "out"), "");
}

// A loop device the run reads as a large source can be pointed elsewhere
// while the run holds its target: the storage is asked again just before the
// copy.  Here the device shows the image's first MiB when the plan is made,
// apart from the place written; after the run's first write it is moved to
// another offset of the same image, where the bytes are the same (the image
// repeats every 512 KiB), so that only the storage differs.  Where it then
// lies under the place written at a shift, the source is refused; where it
// lies apart, it is copied.  Needs root and loop devices.
TEST(PosixRun, LoopDevicePointedElsewhereBetweenPlanAndCopy) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  constexpr std::int64_t kMiB = 1 << 20;
  constexpr std::int64_t kPlace = 8 * kMiB;   // where the device is copied
  constexpr std::int64_t kFirst = 15 * kMiB;  // the run's first write
  struct Case {
    const char* name;
    std::int64_t moved_to;  // the device's offset in the image once moved
    int code;
  } cases[] = {
      {"moved under the place at a shift", kPlace - kMiB / 2, 2},
      {"moved apart from the place", 12 * kMiB, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string period = Pattern(kMiB / 2, 9);
    std::string image;
    while (image.size() < 16 * kMiB) image += period;
    WriteWholeFile(dir / "disk.img", image);
    FILE* pipe = popen(("losetup --show -f --sizelimit 2097152 " +
                        (dir / "disk.img").string() + " 2>/dev/null")
                           .c_str(),
                       "r");
    ASSERT_NE(pipe, nullptr);
    char line[64] = {};
    const bool got = fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    std::string device = got ? line : "";
    if (!device.empty() && device.back() == '\n') device.pop_back();
    if (device.empty()) GTEST_SKIP() << "no loop device here";
    struct Detach {
      std::string device;
      ~Detach() {
        if (std::system(("losetup -d " + device).c_str()) != 0) {
          ADD_FAILURE() << "could not detach " << device;
        }
      }
    } detach{device};
    {
      // An emulator's namespace may let a device be made but not moved.
      const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      loop_info64 info{};
      const bool movable = ioctl(fd, LOOP_GET_STATUS64, &info) == 0 &&
                           ioctl(fd, LOOP_SET_STATUS64, &info) == 0;
      close(fd);
      if (!movable) GTEST_SKIP() << "no loop device can be moved here";
    }
    bool moved = false;
    TestPlatform os({"/E", "disk.img", "/O" + std::to_string(kFirst),
                     "/C" + image.substr(kFirst, 3), "ABC",
                     "/O" + std::to_string(kPlace), "@" + device});
    os.after_write = [&] {
      if (moved) return;
      moved = true;
      const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      loop_info64 info{};
      ASSERT_EQ(ioctl(fd, LOOP_GET_STATUS64, &info), 0);
      info.lo_offset = static_cast<std::uint64_t>(c.moved_to);
      ASSERT_EQ(ioctl(fd, LOOP_SET_STATUS64, &info), 0);
      close(fd);
    };
    {
      CurrentDir here(dir.Path());
      RunVelkor(os);
    }
    ASSERT_TRUE(moved);
    EXPECT_EQ(os.exit_code, c.code);
    EXPECT_EQ(os.calls.storage_asked, 2);
    std::string expected = image;
    expected.replace(kFirst, 3, "ABC");
    if (c.code == 0) {
      EXPECT_EQ(os.BoxLog(), "");
      expected.replace(kPlace, 2 * kMiB, image.substr(c.moved_to, 2 * kMiB));
    } else {
      EXPECT_EQ(os.BoxLog(),
                Box("Wrong source specified!\n@" + device) + kUsageBox);
    }
    EXPECT_TRUE(ReadWholeFile(dir / "disk.img") == expected);
  }
}

// A run with checks writes where its plan says, and only there: the plan is
// the argument pass itself, run first without writing, so a first target
// that fails only when opened for writing or written moves the offset
// exactly as the written run does, and a run that leaves its plan (a write
// that fails, which the plan cannot see) writes nothing after that.  In
// each row the second target, ok.bin, is checked and then patched with
// FF FF; the exit status is the last failure (/E).  Needs root (private
// mounts, loop devices, another user).
TEST(PosixRun, ChecksHoldWhereTheBytesLand) {
  if (geteuid() != 0) GTEST_SKIP() << "mounts and another user need root";
  const std::string ok = "0123456789abcdefghij";
  const std::string as_nobody =
      "chmod 777 . && chmod 666 ok.bin && "
      "run() { setpriv --reuid 65534 --regid 65534 --clear-groups \"$@\"; }; ";
  const std::string as_root = "run() { \"$@\"; }; ";
  struct Case {
    const char* name;
    std::string setup;      // defines run, which runs velkor, and its files
    std::string arguments;  // after /S /E
    std::string code;
    std::string ok_after;
    std::string first;        // the first target, read afterwards
    std::string first_after;  // its content then; not read when empty
  } cases[] = {
      {"/dev/full takes no bytes", as_root,
       "/F/dev/full XYZ /Fok.bin /C345 '$FFFF'", "4\n", ok, "", ""},
      {"a write-only first target, as an ordinary user",
       as_nobody + "printf 0123456789 > wo.bin && chmod 222 wo.bin",
       "/Fwo.bin XYZ /Fok.bin /C345 '$FFFF'", "0\n",
       "012\xff\xff"
       "56789abcdefghij",
       "wo.bin", "XYZ3456789"},
      {"a read-only first target, as an ordinary user",
       as_nobody + "printf 0123456789 > ro.bin && chmod 444 ro.bin",
       "/Fro.bin XYZ /Fok.bin /C012 '$FFFF'", "5\n",
       "\xff\xff"
       "23456789abcdefghij",
       "ro.bin", "0123456789"},
      {"an immutable first target",
       as_root + "mount -t tmpfs none mnt && printf 0123456789 > mnt/im.bin && "
                 "{ chattr +i mnt/im.bin || exit 77; }",
       "/Fmnt/im.bin XYZ /Fok.bin /C012 '$FFFF'", "5\n",
       "\xff\xff"
       "23456789abcdefghij",
       "mnt/im.bin", "0123456789"},
      {"a full file system part way",
       as_root + "mount -t tmpfs -o size=128k none mnt && "
                 "printf 0123456789 > mnt/t.bin && "
                 "head -c 262144 /dev/zero | tr '\\000' B > big",
       "/Fmnt/t.bin /O4 @big /Fok.bin /O0 /C012 '$FFFF'", "4\n", ok, "", ""},
      {"a file-size limit",
       as_root + "head -c 4096 /dev/zero > t4k.bin && ulimit -f 4",
       "/Ft4k.bin /O4096 ABC /Fok.bin /O0 /C012 '$FFFF'", "4\n", ok, "", ""},
      {"one file under two names", as_root + "printf 0123456789 > t.bin",
       "/Ft.bin /O10 XYZ /F./t.bin /O12 Q /Fok.bin /Cd '$FFFF'", "0\n",
       "0123456789abc\xff\xff"
       "fghij",
       "t.bin", "0123456789XYQ"},
      // A check through the copy, then a write through the device over
      // the checked bytes, then one through the copy again: the run's own
      // write is no change by another program.
      {"a device and a copy of its node made with mknod",
       as_root + "head -c 8192 /dev/zero | tr '\\000' D > disk.img && "
                 "dev=$(losetup --show -f disk.img) || exit 77; "
                 "trap 'losetup -d $dev' EXIT; "
                 "{ mknod copy b 0x$(stat -c %t $dev) 0x$(stat -c %T $dev) || "
                 "exit 77; }",
       "/Fcopy /O0 /CDDDD /F$dev ABCE /Fcopy /O3 Q /Fok.bin /O0 /C012 '$FFFF'",
       "0\n",
       "\xff\xff"
       "23456789abcdefghij",
       "$dev", "ABCQ" + std::string(8188, 'D')},
      // The device's own cache holds the write until it goes down: the
      // backing file read as a later source has it, and so is not the
      // bytes the plan read (which knows no device's writes to land in the
      // file): the source is refused, never copied stale.
      {"a device, then the file under it as a source",
       as_root + "head -c 8192 /dev/zero | tr '\\000' D > disk.img && "
                 "printf 0123456789 > out.bin && "
                 "dev=$(losetup --show -f disk.img) || exit 77; "
                 "trap 'losetup -d $dev' EXIT",
       "/F$dev /O0 /CDDD XYZ /Fout.bin /O0 @disk.img /Fok.bin /O0 /C012 "
       "'$FFFF'",
       "2\n", ok, "out.bin", "0123456789"},
      {"a source refused as kept in the target's storage at a shift",
       as_root + "head -c 3145728 /dev/zero | tr '\\000' D > disk.img && "
                 "dev=$(losetup -o 4096 --show -f disk.img) || exit 77; "
                 "trap 'losetup -d $dev' EXIT; ",
       "/F$dev @disk.img /Fok.bin /C012 '$FFFF'", "2\n",
       "\xff\xff"
       "23456789abcdefghij",
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteWholeFile(dir / "ok.bin", ok);
    const std::string script =
        "set -e\n" + c.setup + "\nset +e\nrun \"$0\" /S /E " + c.arguments +
        " >out 2>&1; echo $? > code; " +
        (c.first.empty() ? "" : "cat " + c.first + " > first");
    ProcessResult result = RunWithPrivateMounts(dir.Path(), script, kProgram);
    if (result.exit_code == 77) {
      std::cout << "[  SKIPPED ] " << c.name
                << ": cannot make it here: " << result.boxes << "\n";
      continue;
    }
    ASSERT_EQ(result.exit_code, 0) << result.boxes;
    EXPECT_EQ(ReadWholeFile(dir / "code"), c.code);
    EXPECT_EQ(ReadWholeFile(dir / "out"), "");
    EXPECT_TRUE(ReadWholeFile(dir / "ok.bin") == c.ok_after)
        << ReadWholeFile(dir / "ok.bin");
    if (!c.first.empty()) {
      EXPECT_EQ(ReadWholeFile(dir / "first"), c.first_after);
    }
  }
}

}  // namespace
}  // namespace velkor
