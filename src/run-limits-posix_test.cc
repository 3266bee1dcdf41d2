// Whole runs started the way an unhealthy machine starts them: signals
// ignored, a small memory limit, a program file deleted while it runs.  A
// program or a shell sets the condition up and then becomes velkor.
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "test_process.h"
#include "test_util.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = VELKOR_EXE;
const std::string kUsageBox = "velkor: " + kExpectedUsage + "\n\n";

// True when velkor runs under a user-mode emulator (the ARM builds' tests,
// started by scripts/test-arm.sh).  The emulator takes more address space
// than any small limit allows, and it shows the program's own file under
// /proc/self/exe as the name the program was started by.
bool Emulated() { return std::getenv("VELKOR_TEST_EMULATED") != nullptr; }

// True when the program at `path` is a 64-bit ELF file with no program
// interpreter: linked statically, so that it starts within a few hundred KiB
// of address space.  The sanitizer and valgrind builds link velkor
// dynamically, and its libraries alone take more than a small memory limit.
bool IsStatic(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr header;
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64) {
    return false;
  }
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    in.seekg(
        static_cast<std::streamoff>(header.e_phoff + i * sizeof(Elf64_Phdr)));
    if (!in.read(reinterpret_cast<char*>(&segment), sizeof segment)) {
      return false;
    }
    if (segment.p_type == PT_INTERP) return false;
  }
  return true;
}

// Runs `script` in `dir` with sh, velkor as "$0" and `arguments` after it.
ProcessResult RunThroughShell(const ScratchDir& dir, const std::string& script,
                              std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"-c", script, kProgram});
  return RunProgram("/bin/sh", arguments, dir.Path());
}

// A velkor started with SIGCHLD ignored (by some daemons and launchers; here
// by env) still learns that its helper showed the
// box: each message is shown once, in its box, and none goes to standard error
// as well.  A stand-in helper logs its start (and the signals it starts with
// ignored) and reports the box shown.
TEST(LimitsRun, IgnoredChildSignalShowsEachBoxOnce) {
  ScratchDir dir;
  fs::copy_file(kProgram, dir / "velkor");
  WriteStandInDialog(dir.Path(),
                     "grep '^SigIgn:' /proc/$$/status >> helper-signals\n"
                     "exit 0\n");
  WriteWholeFile(dir / "t.bin", "0123456789");
  ProcessResult result = RunProgram(
      "/usr/bin/env",
      {"--ignore-signal=CHLD", (dir / "velkor").string(), "t.bin", "$zz", "AB"},
      dir.Path(), 30, ":0");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.boxes, "");
  EXPECT_EQ(result.stray_output, "");
  EXPECT_EQ(ReadWholeFile(dir / "t.bin"), "AB23456789");
  const std::string lines = ReadWholeFile(dir / "helper-signals");
  // One start for the failure, one for the usage text.
  ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  for (std::size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1) {
    const unsigned long long ignored =
        std::stoull(lines.substr(at + 7, 16), nullptr, 16);
    EXPECT_EQ(ignored >> (SIGCHLD - 1) & 1, 0u) << lines;
  }
}

// A memory limit too small for the 1 MiB block of a copy fails that source's
// write, with its message, and the run goes on: the later source is written
// and the usage text ends the run.  The target is its own source, so the copy
// runs through memory; 3 MiB is what the static program and its data buffer
// take, with less than another MiB to spare.
TEST(LimitsRun, MemoryLimitFailsTheCopyNotTheRun) {
  if (!IsStatic(kProgram)) GTEST_SKIP() << "velkor is not linked statically";
  if (Emulated()) GTEST_SKIP() << "velkor runs under an emulator";
  ScratchDir dir;
  const std::string big = Pattern(3 * 1048576, 5);
  WriteWholeFile(dir / "big.bin", big);
  ProcessResult result =
      RunThroughShell(dir, "exec prlimit --as=3145728 \"$0\" \"$@\"",
                      {"big.bin", "/O1", "@big.bin", "/O0", "A"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.boxes, "velkor: Couldn't write to file!\n1\n" + kUsageBox);
  EXPECT_EQ(result.stray_output, "");
  // The copy failed before its first byte; A landed at offset 0.
  std::string expected = big;
  expected[0] = 'A';
  EXPECT_TRUE(ReadWholeFile(dir / "big.bin") == expected);
}

// The same limit on a copy the kernel refuses to make (from a tmpfs of its
// own to the scratch folder's disk), which then goes through a 1 MiB block:
// the block cannot be had, so nothing of the source lands (its rest goes
// first, as it lands on the source's own bytes by position); END lands where
// the source began.  Needs root for the mount.
TEST(LimitsRun, MemoryLimitFailsTheCopyAcrossFileSystems) {
  if (!IsStatic(kProgram)) GTEST_SKIP() << "velkor is not linked statically";
  if (Emulated()) GTEST_SKIP() << "velkor runs under an emulator";
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  ScratchDir dir;
  const std::string big = Pattern(3 * 1048576, 7);
  WriteWholeFile(dir / "big", big);
  WriteWholeFile(dir / "t.bin", "0123456789");
  fs::create_directory(dir / "mnt");
  ProcessResult result = RunProgram(
      "/usr/bin/unshare",
      {"-m", "--propagation", "private", "sh", "-c",
       "set -e; mount -t tmpfs -o size=8m none mnt; cp big mnt/big; "
       "test \"$(stat -f -c %T mnt)\" != \"$(stat -f -c %T .)\"; "
       "set +e; prlimit --as=3145728 \"$0\" t.bin /O3 @mnt/big /O3 END "
       "2> boxes >out; echo $? > code",
       kProgram},
      dir.Path());
  if (result.exit_code != 0) {
    GTEST_SKIP() << "no private tmpfs of another type here: " << result.boxes;
  }
  EXPECT_EQ(ReadWholeFile(dir / "code"), "0\n");
  EXPECT_EQ(ReadWholeFile(dir / "boxes"),
            "velkor: Couldn't write to file!\n3\n" + kUsageBox);
  EXPECT_EQ(ReadWholeFile(dir / "out"), "");
  EXPECT_EQ(ReadWholeFile(dir / "t.bin"), "012END6789");
}

// A display that cannot be opened is tried once in a run: each later
// message goes straight to standard error instead of costing another start
// (a quarter of a second each, with the helper's tries at the display).  A
// stand-in helper logs each start and fails as the real one does there.
TEST(LimitsRun, DisplayThatCannotBeOpenedIsTriedOnce) {
  ScratchDir dir;
  fs::copy_file(kProgram, dir / "velkor");
  WriteStandInDialog(dir.Path(), "echo start >> starts\nexit 3\n");
  WriteWholeFile(dir / "t.bin", "0123456789");
  ProcessResult result =
      RunProgram((dir / "velkor").string(), {"t.bin", "$zz", "@none", "A"},
                 dir.Path(), 30, ":97");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.boxes,
            "velkor: Wrong source specified!\n$zz\n"
            "velkor: Wrong source specified!\n@none\n" +
                kUsageBox);
  EXPECT_EQ(ReadWholeFile(dir / "starts"), "start\n");
  EXPECT_EQ(ReadWholeFile(dir / "t.bin"), "A123456789");
}

// A program whose file is deleted while it runs (a package upgrade during a
// long copy) still captions its messages with its name: the kernel's
// " (deleted)" mark on /proc/self/exe is not part of it.  The shell opens
// velkor, removes it and runs it through the open descriptor.
TEST(LimitsRun, DeletedProgramKeepsItsCaption) {
  if (Emulated()) GTEST_SKIP() << "velkor runs under an emulator";
  ScratchDir dir;
  fs::copy_file(kProgram, dir / "velkor");
  WriteWholeFile(dir / "t.bin", "0123456789");
  ProcessResult result = RunProgram(
      "/bin/sh",
      {"-c", "exec 3<velkor; rm velkor; exec /proc/self/fd/3 t.bin '$zz' X"},
      dir.Path());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.boxes, "velkor: Wrong source specified!\n$zz\n" + kUsageBox);
  EXPECT_EQ(ReadWholeFile(dir / "t.bin"), "X123456789");
  EXPECT_FALSE(fs::exists(dir / "velkor"));
}

}  // namespace
}  // namespace velkor
