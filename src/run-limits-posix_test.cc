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
#include <iostream>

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

// Runs `script` in `dir` with sh, velkor as "$0".
ProcessResult RunThroughShell(const ScratchDir& dir,
                              const std::string& script) {
  return RunProgram("/bin/sh", {"-c", script, kProgram}, dir.Path());
}

// The box helper starts with the default action of every signal velkor
// ignores for itself (SIGPIPE, SIGXFSZ) and of SIGCHLD, whatever velkor was
// started with; a velkor started with SIGCHLD ignored (by some daemons and
// launchers; here by env) still learns that its helper showed the box, so
// each message is shown once, in its box, and none goes to standard error as
// well.  A stand-in helper logs the signals it starts with ignored and plays
// a box shown.
TEST(LimitsRun, BoxHelperStartsWithDefaultSignalActions) {
  const std::vector<std::string> cases[] = {
      {},
      {"--ignore-signal=CHLD"},
      {"--ignore-signal=PIPE", "--ignore-signal=XFSZ", "--ignore-signal=CHLD"},
  };
  for (const std::vector<std::string>& ignored_at_start : cases) {
    std::string name = "started with";
    for (const std::string& option : ignored_at_start) name += " " + option;
    SCOPED_TRACE(name);
    ScratchDir dir;
    fs::copy_file(kProgram, dir / "velkor");
    WriteStandInDialog(dir.Path(),
                       kStandInShowsBox +
                           "grep '^SigIgn:' /proc/$$/status >> helper-signals\n"
                           "exit 0\n");
    WriteWholeFile(dir / "t.bin", "0123456789");
    std::vector<std::string> arguments = ignored_at_start;
    arguments.insert(arguments.end(),
                     {(dir / "velkor").string(), "t.bin", "$zz", "AB"});
    ProcessResult result =
        RunProgram("/usr/bin/env", arguments, dir.Path(), 30, ":0");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.boxes, "");
    EXPECT_EQ(result.stray_output, "");
    EXPECT_EQ(ReadWholeFile(dir / "t.bin"), "AB23456789");
    const std::string lines = ReadWholeFile(dir / "helper-signals");
    // One start for the failure, one for the usage text.
    ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
    for (std::size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1) {
      const unsigned long long mask =
          std::stoull(lines.substr(at + 7, 16), nullptr, 16);
      for (int number : {SIGPIPE, SIGXFSZ, SIGCHLD}) {
        EXPECT_EQ(mask >> (number - 1) & 1, 0u)
            << "signal " << number << " ignored: " << lines;
      }
    }
  }
}

// What velkor makes of each way a box helper can end, played by stand-in
// helpers that log each start: only a box whose helper sent the shown byte
// and then exited 0 keeps its text off standard error; a helper that exits 0
// without the byte never had its box on the screen.  A display that cannot
// be opened is tried once in a run: each later message goes straight to
// standard error instead of costing another start (a quarter of a second
// each, with the helper's tries at the display).
TEST(LimitsRun, BoxHelperOutcomes) {
  const std::string failure = "velkor: Wrong source specified!\n$zz\n";
  const std::string missing = "velkor: Wrong source specified!\n@none\n";
  struct Case {
    const char* name;
    std::string helper;  // after the line that logs the start
    std::string boxes;   // standard error
    int starts;
  } cases[] = {
      {"shown and closed", kStandInShowsBox + "exit 0\n", "", 3},
      {"exit 0 without the byte", "cat >/dev/null\nexit 0\n",
       failure + missing + kUsageBox, 3},
      {"ends 0 without reading", "exit 0\n", failure + missing + kUsageBox, 3},
      {"shown, then a crash", kStandInShowsBox + "kill -SEGV $$\n",
       failure + missing + kUsageBox, 3},
      {"bad call", "exit 2\n", failure + missing + kUsageBox, 3},
      {"no display", "exit 3\n", failure + missing + kUsageBox, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    fs::copy_file(kProgram, dir / "velkor");
    WriteStandInDialog(dir.Path(), "echo start >> starts\n" + c.helper);
    WriteWholeFile(dir / "t.bin", "0123456789");
    ProcessResult result =
        RunProgram((dir / "velkor").string(), {"t.bin", "$zz", "@none", "A"},
                   dir.Path(), 30, ":97");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.boxes, c.boxes);
    EXPECT_EQ(result.stray_output, "");
    std::string starts;
    for (int i = 0; i < c.starts; ++i) starts += "start\n";
    EXPECT_EQ(ReadWholeFile(dir / "starts"), starts);
    EXPECT_EQ(ReadWholeFile(dir / "t.bin"), "A123456789");
  }
}

// A run with a check holds each of its targets open to its end.  A soft
// limit of open files below what that needs is raised to the hard one; a
// hard limit below it fails the run before any write, naming the first
// target it could not hold.
TEST(LimitsRun, OpenFileLimitAndTheTargetsHeld) {
  struct Case {
    const char* name;
    const char* limit;  // ulimit's options
    std::string boxes;
    int exit_code;
  } cases[] = {
      {"a low soft limit", "-Sn 40", "", 0},
      {"a low hard limit", "-n 40",
       "velkor: Wrong file specified!\nt24\n" + kUsageBox, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string script = "ulimit ";
    script += c.limit;
    script += " && exec \"$0\" /E";
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) {
      names.push_back(std::to_string(i));
      names.back().insert(0, 1, 't');
      WriteWholeFile(dir / names.back(), "0123");
      script += " /F";
      script += names.back();
      script += " /O0 /C0 A";
    }
    const ProcessResult result = RunThroughShell(dir, script);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.boxes, c.boxes);
    for (const std::string& name : names) {
      EXPECT_EQ(ReadWholeFile(dir / name), c.exit_code == 0 ? "A123" : "0123")
          << name;
    }
  }
}

// A memory limit too small for the 1 MiB block of a copy fails that source's
// write, with its message, and the run goes on: the later source is written
// and the usage text ends the run.  3 MiB is what the static program and its
// data buffer take, with less than another MiB to spare.  The copy runs
// through memory where the target is its own source, and where the kernel
// refuses to copy between file systems (a tmpfs of its own, which needs root,
// to the scratch folder's disk).
TEST(LimitsRun, MemoryLimitFailsTheCopyNotTheRun) {
  if (!IsStatic(kProgram)) {
    GTEST_SKIP() << "velkor is not a static 64-bit program";
  }
  if (Emulated()) GTEST_SKIP() << "velkor runs under an emulator";
  const std::string big = Pattern(3 * 1048576, 7);
  struct Case {
    const char* name;
    bool private_tmpfs;
    std::string setup;  // shell lines before velkor runs
    std::string arguments;
    std::string boxes;
    std::string expected;  // t.bin after the run
  } cases[] = {
      // The copy failed before its first byte; A landed at offset 0.
      {"its own source", false, "cp big t.bin", "t.bin /O1 @t.bin /O0 A",
       "velkor: Couldn't write to file!\n1\n",
       std::string("A") + big.substr(1)},
      // Forward from offset 0, the copy the kernel refuses goes through a
      // 1 MiB block that cannot be had: the first MiB landed, nothing of
      // the rest; END lands where the source began.
      {"across file systems", true,
       "mount -t tmpfs -o size=8m none mnt; cp big mnt/big; "
       "test \"$(stat -f -c %T mnt)\" != \"$(stat -f -c %T .)\"",
       "t.bin @mnt/big /O0 END", "velkor: Couldn't write to file!\n0\n",
       "END" + big.substr(3, 1048573)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteWholeFile(dir / "big", big);
    WriteWholeFile(dir / "t.bin", "0123456789");
    const std::string script = "set -e; " + c.setup +
                               "; set +e; prlimit --as=3145728 \"$0\" " +
                               c.arguments + " 2> boxes >out; echo $? > code";
    ProcessResult result;
    if (c.private_tmpfs) {
      if (geteuid() != 0) {
        std::cout << c.name << ": skipped, mounting a tmpfs needs root\n";
        continue;
      }
      result = RunWithPrivateMounts(dir.Path(), script, kProgram);
    } else {
      result = RunThroughShell(dir, script);
    }
    if (c.private_tmpfs && result.exit_code != 0) {
      std::cout << c.name << ": skipped, no private tmpfs of another type: "
                << result.boxes << "\n";
      continue;
    }
    ASSERT_EQ(result.exit_code, 0) << result.boxes;
    EXPECT_EQ(ReadWholeFile(dir / "code"), "0\n");
    EXPECT_EQ(ReadWholeFile(dir / "boxes"), c.boxes + kUsageBox);
    EXPECT_EQ(ReadWholeFile(dir / "out"), "");
    EXPECT_TRUE(ReadWholeFile(dir / "t.bin") == c.expected);
  }
}

// A check compares a file source of any size in pieces: under the same
// 3 MiB address-space limit, a 3 MiB file source that cannot be held whole
// is compared with the target, and the patch after it lands only where it
// holds.
TEST(LimitsRun, MemoryLimitChecksALargeFileSource) {
  if (!IsStatic(kProgram)) {
    GTEST_SKIP() << "velkor is not a static 64-bit program";
  }
  if (Emulated()) GTEST_SKIP() << "velkor runs under an emulator";
  const std::string big = Pattern(3 * 1048576, 9);
  std::string other = big;
  other[3000000] ^= 1;
  std::string patched = big;
  patched.replace(5, 2, "XY");
  struct Case {
    const char* name;
    std::string target;  // before the run
    std::string boxes;
    std::string code;
    std::string expected;  // the target after the run
  } cases[] = {
      {"the same bytes", big, "", "0\n", patched},
      {"one byte differs", other,
       "velkor: Unexpected bytes in file!\n3000000\n" + kUsageBox, "6\n",
       other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteWholeFile(dir / "big", big);
    WriteWholeFile(dir / "t.bin", c.target);
    ProcessResult result = RunThroughShell(
        dir,
        "prlimit --as=3145728 \"$0\" /E t.bin /C@big /O5 XY 2> boxes >out; "
        "echo $? > code");
    ASSERT_EQ(result.exit_code, 0) << result.boxes;
    EXPECT_EQ(ReadWholeFile(dir / "code"), c.code);
    EXPECT_EQ(ReadWholeFile(dir / "boxes"), c.boxes);
    EXPECT_EQ(ReadWholeFile(dir / "out"), "");
    EXPECT_TRUE(ReadWholeFile(dir / "t.bin") == c.expected);
  }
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
